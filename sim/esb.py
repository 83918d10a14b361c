#!/usr/bin/python3
"""Simulated service bus: the terminal's version check, exit permission, camera
data and weighing equipment lookup, over HTTP with JSON bodies.

  GET  <base>/app/version                                 {"Deployed Version": "1.0.0"}
  POST <base>/integration/internal/cardReader/request     {"code", "descr", "cardReturn"}
  POST <base>/integration/internal/cardReader/truckAlprFront  {"eventId"}
  POST <base>/integration/internal/cardReader/truckAlprBack   {"eventId"}
  GET  /cmnreferencedata/equipment-lookup/alpr/<id>/weighing  {"weighingId", "localServerIp"}

<base> is any path in front (the terminal's esb/url may carry one); the lookup
lives at the root. The lookup always needs HTTP Basic credentials of the
reference-data API user; with --auth the other calls need those. Credentials
are asked for with a 401 and "WWW-Authenticate: Basic realm=...", as a real
server does, so a client answers the challenge and sends the request again.

The calls are named version, permission, front, back and lookup. Each answers
its body (the defaults above; front and back count their event ids) in its
mode:
  normal       200 with the body
  error        the status (500 unless given) with {"error": <text>}
  hold         no answer: the request is held until the client hangs up
  not-json     200 with a text that is not JSON
  empty        200 with no body at all
  wrong-types  200 with the body's keys holding values of the wrong JSON type
               (a number for a text, a text for a boolean)
  endless      200 with text that never ends (no length, 25 MB/s at most) until
               the client hangs up
  huge         200 announcing a 256 MiB body, of which it sends a little, then
               holds the request until the client hangs up

Driven through the MQTT topic "sim/esb/control" with JSON objects:
  {"cmd": "answer", "call": "permission", "body": {"code": "REFUSED", "descr": "No booking",
                                                   "cardReturn": true}}
                                   the call's body from now on (any JSON value)
  {"cmd": "mode", "mode": "error", "status": 503, "error": "Down"[, "call": "front"]}
                                   without "call" the mode applies to every call
  {"cmd": "reset"}                 every body and mode back to the start
A command may carry an "id"; every command is acknowledged on standard output
with {"event": "control", "cmd", "id"} once applied, with "error" added when it
was refused.

--host, --port, --log, the control messages and standard output are those of
every simulator here (simlib.py). Standard output: {"event": "listening",
"address", "port"}, then "ready" once the control topic is subscribed (at once
with --port 0: no broker), then one event per command. --log FILE appends one
JSON object per request received: kind "http", method, path, query, headers
(without Authorization), the Basic user name (or null) and the body (parsed
JSON, else text, null when empty). A human log goes to standard error.
"""

import argparse
import http.server
import sys
import threading
import time

import simlib

LOOKUP_PREFIX = "/cmnreferencedata/equipment-lookup/alpr/"
LOOKUP_SUFFIX = "/weighing"
LOOKUP_USER = "cmnreferencedataapiuser"
LOOKUP_PASSWORD = "tralvimoquesperdanoxiulbert"
# Path endings of the calls below the base path, with their method.
CALLS = {
    "/app/version": ("GET", "version"),
    "/integration/internal/cardReader/request": ("POST", "permission"),
    "/integration/internal/cardReader/truckAlprFront": ("POST", "front"),
    "/integration/internal/cardReader/truckAlprBack": ("POST", "back"),
}
CALL_NAMES = ("version", "permission", "front", "back", "lookup")
MODES = ("normal", "error", "hold", "not-json", "empty", "wrong-types", "endless", "huge")
HUGE_LENGTH = 256 * 1024 * 1024
# The body of the camera-data calls until a test gives one: a new event id each time.
COUNTED_EVENT_IDS = object()


def log(text):
    print("[sim/esb] " + text, file=sys.stderr, flush=True)


def default_bodies():
    return {
        "version": {"Deployed Version": "1.0.0"},
        "permission": {"code": "OPEN", "descr": "Exit granted", "cardReturn": False},
        "front": COUNTED_EVENT_IDS,
        "back": COUNTED_EVENT_IDS,
        "lookup": {"weighingId": "SCALE-01", "localServerIp": "127.0.0.1"},
    }


def wrong_types(body):
    if not isinstance(body, dict):
        return 7
    return {key: "true" if isinstance(value, bool) else 7 for key, value in body.items()}


class Bus:
    """What the bus answers, changed through the control topic."""

    def __init__(self, mode):
        self.lock = threading.Lock()
        self.start_mode = mode
        self.reset()

    def reset(self):
        with self.lock:
            self.bodies = default_bodies()
            self.modes = {call: {"mode": self.start_mode} for call in CALL_NAMES}
            self.events = 0

    def control(self, cmd, command):
        """Applies one command; ValueError when it is refused."""
        call = command.get("call")
        if call is not None and call not in CALL_NAMES:
            raise ValueError("unknown call %r" % call)
        if cmd == "reset":
            self.reset()
        elif cmd == "answer":
            if call is None or "body" not in command:
                raise ValueError("answer needs a call and a body")
            with self.lock:
                self.bodies[call] = command["body"]
        elif cmd == "mode":
            if command.get("mode") not in MODES:
                raise ValueError("unknown mode %r" % command.get("mode"))
            mode = {key: command[key] for key in ("mode", "status", "error") if key in command}
            with self.lock:
                for name in [call] if call else CALL_NAMES:
                    self.modes[name] = mode
        else:
            raise ValueError("unknown command %r" % cmd)

    def answer(self, call):
        """(mode, status, body) of the next answer of the call."""
        with self.lock:
            mode = dict(self.modes[call])
            body = self.bodies[call]
            if body is COUNTED_EVENT_IDS:
                self.events += 1
                body = {"eventId": "%s-%d" % (call, self.events)}
        name = mode["mode"]
        if name == "error":
            return name, mode.get("status", 500), {"error": mode.get("error", "Internal error")}
        if name == "wrong-types":
            return name, 200, wrong_types(body)
        return name, 200, body


class Handler(simlib.JsonHandler):
    def handle_request(self, method, parts, raw):
        self.server.requests.http(self, raw, user=self.basic_user())

        call, needed = self.route(parts.path)
        if call is None:
            self.send_json(404, {"error": "Not found"})
            return
        if needed is not None and self.headers.get("Authorization", "") != needed[1]:
            realm = needed[0]
            self.send_json(401, {"error": "Unauthorized"},
                           {"WWW-Authenticate": "Basic realm=\"%s\"" % realm})
            return
        if method != ("GET" if call in ("version", "lookup") else "POST"):
            self.send_json(405, {"error": "Method not allowed"})
            return

        mode, status, body = self.server.bus.answer(call)
        log("%s %s: %s" % (method, parts.path, mode))
        if mode == "hold":
            self.hold()
        elif mode == "not-json":
            self.send_body(200, b"<html><body>Service bus</body></html>", "text/html")
        elif mode == "empty":
            self.send_body(200, b"", "application/json")
        elif mode == "endless":
            self.send_endless()
        elif mode == "huge":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(HUGE_LENGTH))
            self.end_headers()
            self.wfile.write(b'{"padding":"' + b"x" * 1024)
            self.wfile.flush()
            self.hold()
        else:
            self.send_json(status, body)

    def send_endless(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        block = b"x" * 256 * 1024
        deadline = time.monotonic() + simlib.HOLD_LIMIT_SEC
        try:
            while time.monotonic() < deadline:
                self.wfile.write(block)
                time.sleep(0.01)
        except OSError:
            log("endless answer ended: the client hung up")

    def route(self, path):
        """The call of a path and the credentials it needs (realm, header), or None."""
        if path.startswith(LOOKUP_PREFIX) and path.endswith(LOOKUP_SUFFIX) and \
                len(path) > len(LOOKUP_PREFIX) + len(LOOKUP_SUFFIX):
            return "lookup", ("cmnreferencedata", simlib.basic(LOOKUP_USER + ":" + LOOKUP_PASSWORD))
        for ending, (_, call) in CALLS.items():
            if path.endswith(ending):
                auth = self.server.auth
                return call, ("esb", simlib.basic(auth)) if auth else None
        return None, None


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, args):
        super().__init__(address, Handler)
        self.bus = Bus(args.mode)
        self.auth = args.auth
        self.requests = simlib.RequestLog(args.log)


def main():
    parser = argparse.ArgumentParser(description="Simulated service bus.")
    simlib.add_common_arguments(parser, broker_optional=True)
    parser.add_argument("--listen", type=simlib.listen_address, default=None, metavar="HOST:PORT",
                        help="HTTP address (default 127.0.0.1:0, port 0 picks a free one)")
    parser.add_argument("--http-host", default="127.0.0.1", help="HTTP host, when --listen is not given")
    parser.add_argument("--http-port", type=int, default=0, help="HTTP port, when --listen is not given")
    parser.add_argument("--auth", default="", metavar="USER:PASSWORD",
                        help="HTTP Basic credentials the calls but the lookup need")
    parser.add_argument("--mode", choices=MODES, default="normal", help="mode of every call at start")
    args = parser.parse_args()
    address = args.listen or (args.http_host, args.http_port)

    simlib.stop_on_signals(log)
    try:
        server = Server(address, args)
    except OSError as error:
        log("cannot listen on %s:%d: %s" % (address[0], address[1], error))
        sys.exit(1)
    simlib.serve_http(server, "service bus", log)
    simlib.follow_control("esb", args, server.bus.control, log)


if __name__ == "__main__":
    main()
