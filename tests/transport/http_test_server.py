#!/usr/bin/python3
"""HTTP(S) server for the HTTP client tests, on 127.0.0.1 only.

Prints "PORT <n>" once it listens. Routes (any method):
  /object /array /empty /text /invalid /nul   fixed answer bodies, status 200
  /status?code=N&body=object|text|array|empty  answer N with that body
  /echo                  the request as JSON: method, path, headers, body (hex)
  /redirect?to=URL&code=N  redirect to URL (code 302 by default)
  /loop                  redirects to itself
  /chain?n=N             N redirects, then {"done": true}
  /bytes?n=N[&unsized=1][&slow=1]  N bytes; unsized: no Content-Length, closed at
                         the end; slow: each half 0.2 s after what went before
  /auth                  Basic authentication as user "gate", password "secret"
  /peer                  the CN of the client certificate, if any
  /silent                reads the request and never answers
  /endless[?chunked=1]   200 with bytes without end (closed or chunked framing),
                         25 MB/s at most
  /announce?n=N          announces N bytes, sends a few and holds the connection
"""

import argparse
import base64
import json
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

FIXED = {
    "/object": b'{"a":1,"b":"x"}',
    "/array": b'[1,"two",{"three":3}]',
    "/empty": b"",
    "/text": "hello w\u00f6rld".encode("utf-8"),
    "/invalid": b"{not json",
    "/nul": b"abc\x00def",
}

BODIES = {
    "object": b'{"error":"bad thing","code":7}',
    "text": b"plain failure text",
    "array": b'["an","array"]',
    "empty": b"",
}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        # The TLS handshake runs in this connection's thread, so a client that
        # never completes it holds up nobody else.
        if self.server.tls_context is not None:
            self.request = self.server.tls_context.wrap_socket(self.request, server_side=True)
        super().setup()

    def log_message(self, fmt, *args):
        pass

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def answer(self, code, body=b"", headers=None, sized=True, slow=False):
        self.send_response(code)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if sized:
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if slow:
            # Apart by more than the client's progress signal interval (100 ms).
            half = len(body) // 2
            for part in (body[:half], body[half:]):
                self.wfile.flush()
                time.sleep(0.2)
                self.wfile.write(part)
            return
        self.wfile.write(body)

    def handle_any(self):
        url = urlsplit(self.path)
        query = {k: v[0] for k, v in parse_qs(url.query).items()}
        body = self.read_body()
        path = url.path

        if path in FIXED:
            return self.answer(200, FIXED[path])
        if path == "/status":
            return self.answer(int(query.get("code", "200")), BODIES[query.get("body", "empty")])
        if path == "/echo":
            echo = {
                "method": self.command,
                "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.hex(),
            }
            return self.answer(200, json.dumps(echo).encode())
        if path == "/redirect":
            code = int(query.get("code", "302"))
            return self.answer(code, b"", {"Location": query["to"]})
        if path == "/loop":
            return self.answer(302, b"", {"Location": "/loop"})
        if path == "/chain":
            n = int(query.get("n", "0"))
            if n > 0:
                return self.answer(302, b"", {"Location": "/chain?n=%d" % (n - 1)})
            return self.answer(200, b'{"done":true}')
        if path == "/bytes":
            return self.answer(200, b"x" * int(query["n"]), sized=query.get("unsized") != "1",
                               slow=query.get("slow") == "1")
        if path == "/auth":
            expected = "Basic " + base64.b64encode(b"gate:secret").decode()
            if self.headers.get("Authorization") == expected:
                return self.answer(200, b'{"authorized":true}')
            return self.answer(401, b"", {"WWW-Authenticate": 'Basic realm="gate"'})
        if path == "/peer":
            cert = self.request.getpeercert() if self.server.tls_context is not None else None
            cn = ""
            for rdn in (cert or {}).get("subject", ()):
                for key, value in rdn:
                    if key == "commonName":
                        cn = value
            return self.answer(200, json.dumps({"cn": cn}).encode())
        if path == "/endless":
            return self.endless(query.get("chunked") == "1")
        if path == "/announce":
            self.send_response(200)
            self.send_header("Content-Length", query["n"])
            self.end_headers()
            self.wfile.write(b"x" * 1024)
            self.wfile.flush()
            return self.hold()
        if path == "/silent":
            # Hold the connection until the client gives up.
            while self.rfile.read(1):
                pass
            self.close_connection = True
            return None
        return self.answer(404, b'{"error":"no such path"}')

    def hold(self):
        # Until the client gives up.
        while self.rfile.read(1):
            pass
        self.close_connection = True

    def endless(self, chunked):
        self.send_response(200)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        block = b"x" * 256 * 1024
        if chunked:
            block = b"%x\r\n%s\r\n" % (len(block), block)
        try:
            while True:
                self.wfile.write(block)
                # Paced, so that a client without a bound grows slowly enough
                # not to harm the machine before its time-out.
                time.sleep(0.01)
        except OSError:
            pass

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True
    tls_context = None

    def handle_error(self, request, client_address):
        # Refused handshakes are part of the tests; one line is enough.
        print("connection error: %s" % sys.exc_info()[1], file=sys.stderr, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", help="server certificate: serve HTTPS")
    parser.add_argument("--key")
    parser.add_argument("--ca", help="CA that signs client certificates")
    parser.add_argument("--require-client-cert", action="store_true")
    args = parser.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        if args.ca:
            context.load_verify_locations(args.ca)
            context.verify_mode = ssl.CERT_REQUIRED if args.require_client_cert else ssl.CERT_OPTIONAL
        server.tls_context = context
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
