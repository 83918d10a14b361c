#!/usr/bin/python3
"""Simulated local weighing server: takes the passages of an entry terminal
over HTTP with JSON bodies and answers each with its passage record.

  POST <base>/api/Passages   {"licensePlate", "cardId", "scaleId"}
       -> 200 {"id", "licensePlate", "cardId", "scaleId", "status", "weightKg",
               "createdAt", "weightAssociatedAt", "sentToEsbAt", "retryCount",
               "lastErrorMessage"}

<base> is any path in front (the terminal's local/url may carry one). A new
passage has the id "passage-<n>", the status "Pending", no weight yet (0 kg, no
weighing time), and echoes the plate, card id and scale id it was given. A body
that is not a JSON object is answered 400. With --auth every request needs
those HTTP Basic credentials; they are asked for with a 401 and
"WWW-Authenticate: Basic realm=...", as a real server does, so a client
answers the challenge and sends the request again.

The passages are answered in a mode:
  normal     200 with the record (or with the body set by "answer")
  error      the status (500 unless given) with {"error": <text>}
  hold       no answer: the request is held until the client hangs up
  not-json   200 with a text that is not JSON

Driven through the MQTT topic "sim/weighing/control" with JSON objects:
  {"cmd": "answer", "body": {...}}   this body, as it is, for every passage from now
                                     on (any JSON value); without "body" the
                                     built record again
  {"cmd": "mode", "mode": "error", "status": 503, "error": "Scale offline"}
  {"cmd": "reset"}                   built records, mode normal, count from 1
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
import datetime
import http.server
import sys
import threading

import simlib

PASSAGES = "/api/Passages"
MODES = ("normal", "error", "hold", "not-json")
REALM = "weighing"


def log(text):
    print("[sim/weighing] " + text, file=sys.stderr, flush=True)


def now_text():
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds").replace(
        "+00:00", "Z")


class Scale:
    """What the server answers, changed through the control topic."""

    def __init__(self, mode):
        self.lock = threading.Lock()
        self.start_mode = mode
        self.reset()

    def reset(self):
        with self.lock:
            self.mode = {"mode": self.start_mode}
            self.body = None
            self.passages = 0

    def control(self, cmd, command):
        """Applies one command; ValueError when it is refused."""
        if cmd == "reset":
            self.reset()
        elif cmd == "answer":
            with self.lock:
                self.body = command.get("body")
        elif cmd == "mode":
            if command.get("mode") not in MODES:
                raise ValueError("unknown mode %r" % command.get("mode"))
            with self.lock:
                self.mode = {key: command[key] for key in ("mode", "status", "error") if key in command}
        else:
            raise ValueError("unknown command %r" % cmd)

    def answer(self, passage):
        """(mode, status, body) of the answer to one posted passage."""
        with self.lock:
            mode = dict(self.mode)
            body = self.body
            if mode["mode"] == "normal" and body is None:
                self.passages += 1
                body = {
                    "id": "passage-%d" % self.passages,
                    "licensePlate": passage.get("licensePlate"),
                    "cardId": passage.get("cardId"),
                    "scaleId": passage.get("scaleId"),
                    "status": "Pending",
                    "weightKg": 0.0,
                    "createdAt": now_text(),
                    "weightAssociatedAt": None,
                    "sentToEsbAt": None,
                    "retryCount": 0,
                    "lastErrorMessage": None,
                }
        if mode["mode"] == "error":
            return "error", mode.get("status", 500), {"error": mode.get("error", "Internal error")}
        return mode["mode"], 200, body


class Handler(simlib.JsonHandler):
    def handle_request(self, method, parts, raw):
        self.server.requests.http(self, raw, user=self.basic_user())
        body = simlib.http_body(raw)

        if self.server.auth and self.headers.get("Authorization", "") != simlib.basic(self.server.auth):
            self.send_json(401, {"error": "Unauthorized"},
                           {"WWW-Authenticate": "Basic realm=\"%s\"" % REALM})
            return
        if not parts.path.endswith(PASSAGES):
            self.send_json(404, {"error": "Not found"})
            return
        if method != "POST":
            self.send_json(405, {"error": "Method not allowed"})
            return
        if not isinstance(body, dict):
            self.send_json(400, {"error": "The passage is not a JSON object"})
            return

        mode, status, answer = self.server.scale.answer(body)
        log("%s %s: %s" % (method, parts.path, mode))
        if mode == "hold":
            self.hold()
        elif mode == "not-json":
            self.send_body(200, b"<html><body>Weighing server</body></html>", "text/html")
        else:
            self.send_json(status, answer)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, args):
        super().__init__(address, Handler)
        self.scale = Scale(args.mode)
        self.auth = args.auth
        self.requests = simlib.RequestLog(args.log)


def main():
    parser = argparse.ArgumentParser(description="Simulated local weighing server.")
    simlib.add_common_arguments(parser, broker_optional=True)
    parser.add_argument("--listen", type=simlib.listen_address, default=("127.0.0.1", 0), metavar="HOST:PORT",
                        help="HTTP address (default 127.0.0.1:0, port 0 picks a free one)")
    parser.add_argument("--auth", default="", metavar="USER:PASSWORD",
                        help="HTTP Basic credentials every request needs")
    parser.add_argument("--mode", choices=MODES, default="normal", help="mode at start")
    args = parser.parse_args()

    simlib.stop_on_signals(log)
    try:
        server = Server(args.listen, args)
    except OSError as error:
        log("cannot listen on %s:%d: %s" % (args.listen[0], args.listen[1], error))
        sys.exit(1)
    simlib.serve_http(server, "weighing server", log)
    simlib.follow_control("weighing", args, server.scale.control, log)


if __name__ == "__main__":
    main()
