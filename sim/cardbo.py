#!/usr/bin/python3
"""Simulated card back office: registration, heartbeat, reference data,
blacklist, operation progress, command status and transactions, over HTTPS
with a client certificate (plain HTTP without --cert).

  POST   /api/v1/device/register          {"id", "apiKey"}
  POST   /api/v1/device/heartbeat         {"blacklistVersion", "softwareVersion", "softwareUrl",
                                           "softwareMd5", "configUpdatedAt", "config", "commands"}
  GET    /api/v1/device/updateData        {"customs": [...], "locations": [...]}
  GET    /api/v1/device/blacklist[?after=v]  {"added": [...], "removed": [...]}
  PUT    /api/v1/device/operation/status?progress=P&operation=O   {}
  DELETE /api/v1/device/operation/status  {}
  POST   /api/v1/device/command/status    {}
  POST   /api/v1/device/transaction       {"transactionUid", "status"} with status 201

With --cert, --key and --ca the server speaks TLS and refuses a client without
a certificate signed by the CA. Registration hands out a new API key (or the one
of --api-key); every other call needs it in "X-API-Key" and is answered 401
{"errorCode": "UNAUTHORIZED"} without it or while the device is not registered.
--registered starts registered (with --api-key). A heartbeat answer carries the
commands given since the last one, then forgets them.

The calls are named register, heartbeat, updateData, blacklist, progress,
command and transaction. Each answers in its mode:
  normal       its answer (a transaction with the status set by "transaction")
  disabled     403 {"errorCode": "DEVICE_DISABLED"}
  unauthorized 401 {"errorCode": "UNAUTHORIZED"}
  error        the status (500 unless given) with {"error": <text>}
  hold         no answer: the request is held until the client hangs up
  drop         the connection is closed without an answer
A mode with "times" applies to that many requests, then the call is normal again.

Driven through the MQTT topic "sim/cardbo/control" with JSON objects:
  {"cmd": "mode", "mode": "error", "status": 503[, "call": "heartbeat"][, "times": 3]}
  {"cmd": "registered", "on": false}          forget (or take back) the registration
  {"cmd": "heartbeat", "answer": {...}}       keys merged into every heartbeat answer
                                              (blacklistVersion is the blacklist's own)
  {"cmd": "commands", "commands": [{"id": "1", "command": "resetBox"}]}
                                              delivered with the next heartbeat answer
  {"cmd": "blacklist", "version": "v2", "added": [...], "removed": [...]}
  {"cmd": "data", "customs": [...], "locations": [...]}
  {"cmd": "answer", "call": "register", "body": {"id": "7"}}
                                              the call answers 200 with this body from now on
  {"cmd": "transaction", "status": 500[, "body": {...}]}
                                              the answer of every transaction from now on
  {"cmd": "reset"}                            everything back to the start
A command may carry an "id"; every command is acknowledged on standard output
with {"event": "control", "cmd", "id"} once applied, with "error" added when it
was refused.

Every transaction posted to it is published as it arrived (its JSON body) on
"sim/cardbo/transaction", whatever the answer: what the terminal reported,
for a driver who waits at the lane (sim/passage.py reads a failed passage's
ERROR_REPORT there) or a person watching.

--host, --port, --log, the control messages and standard output are those of
every simulator here (simlib.py). Standard output: {"event": "listening",
"address", "port", "scheme"}, then "ready" once the control topic is subscribed
(at once with --port 0: no broker), then one event per command. --log FILE
appends one JSON object per request received: kind "http", method, path, query,
headers (without Authorization), body (parsed JSON, else text, null when empty)
and client (the subject of the client certificate, "CN=..." joined by ",";
null without TLS). A human log goes to standard error; it never shows the API
key.
"""

import argparse
import copy
import http.server
import json
import secrets
import socket
import ssl
import sys
import threading
import urllib.parse

import simlib

PREFIX = "/api/v1/device/"
TRANSACTION_TOPIC = "sim/cardbo/transaction"
# Path below the prefix and method of each call.
CALLS = {
    ("POST", "register"): "register",
    ("POST", "heartbeat"): "heartbeat",
    ("GET", "updateData"): "updateData",
    ("GET", "blacklist"): "blacklist",
    ("PUT", "operation/status"): "progress",
    ("DELETE", "operation/status"): "progress",
    ("POST", "command/status"): "command",
    ("POST", "transaction"): "transaction",
}
CALL_NAMES = sorted(set(CALLS.values()))
MODES = ("normal", "disabled", "unauthorized", "error", "hold", "drop")


def log(text):
    print("[sim/cardbo] " + text, file=sys.stderr, flush=True)


def default_data():
    return {
        "customs": [{"id": 1, "name": "Customs Office 1", "uuid": "c-0001"},
                    {"id": 2, "name": "Customs Office 2", "uuid": "c-0002"}],
        "locations": [{"id": 10, "name": "Gate A", "uuid": "l-0010"}],
    }


class BackOffice:
    """What the back office knows and answers, changed through the control topic."""

    def __init__(self, args):
        self.lock = threading.Lock()
        self.args = args
        self._reset()

    def _reset(self):
        self.registered = self.args.registered
        self.api_key = self.args.api_key or None
        self.devices = 0
        self.modes = {}
        self.answers = {}
        self.heartbeat = {}
        self.commands = []
        self.blacklist = {"version": "", "added": [], "removed": []}
        self.data = default_data()
        self.transaction = {"status": 201, "body": None}

    def control(self, cmd, command):
        """Applies one command; ValueError (or TypeError for a value of the wrong type) when it is refused."""
        call = command.get("call")
        if call is not None and call not in CALL_NAMES:
            raise ValueError("unknown call %r" % call)
        with self.lock:
            if cmd == "reset":
                self._reset()
            elif cmd == "mode":
                if command.get("mode") not in MODES:
                    raise ValueError("unknown mode %r" % command.get("mode"))
                mode = {key: command[key] for key in ("mode", "status", "error", "times") if key in command}
                for name in [call] if call else CALL_NAMES:
                    self.modes[name] = dict(mode)
            elif cmd == "registered":
                self.registered = bool(command.get("on", True))
                if self.registered and not self.api_key:
                    self.api_key = secrets.token_hex(16)
            elif cmd == "heartbeat":
                answer = command.get("answer")
                if not isinstance(answer, dict):
                    raise ValueError("heartbeat needs an answer object")
                self.heartbeat = answer
            elif cmd == "commands":
                commands = command.get("commands")
                if not isinstance(commands, list):
                    raise ValueError("commands needs a list")
                self.commands.extend(commands)
            elif cmd == "blacklist":
                self.blacklist = {"version": str(command.get("version", "")),
                                  "added": command.get("added", []), "removed": command.get("removed", [])}
            elif cmd == "data":
                for key in ("customs", "locations"):
                    if key in command:
                        self.data[key] = command[key]
            elif cmd == "answer":
                if call is None or "body" not in command:
                    raise ValueError("answer needs a call and a body")
                self.answers[call] = command["body"]
            elif cmd == "transaction":
                self.transaction = {"status": int(command.get("status", 201)), "body": command.get("body")}
            else:
                raise ValueError("unknown command %r" % cmd)

    def mode(self, call):
        """The mode of the next answer of the call, counting down a limited one."""
        with self.lock:
            mode = self.modes.get(call)
            if not mode:
                return {"mode": "normal"}
            if "times" in mode:
                mode["times"] -= 1
                if mode["times"] <= 0:
                    del self.modes[call]
            return dict(mode)

    def authorized(self, key):
        with self.lock:
            return self.registered and self.api_key is not None and key == self.api_key

    def answer(self, call, query, body):
        """(status, body) of a call answered normally."""
        with self.lock:
            if call in self.answers:
                return 200, copy.deepcopy(self.answers[call])
            if call == "register":
                if not self.api_key:
                    self.api_key = secrets.token_hex(16)
                self.registered = True
                self.devices += 1
                return 200, {"id": str(self.devices), "apiKey": self.api_key}
            if call == "heartbeat":
                answer = {"blacklistVersion": self.blacklist["version"]}
                answer.update(copy.deepcopy(self.heartbeat))
                if self.commands:
                    answer["commands"] = self.commands
                    self.commands = []
                return 200, answer
            if call == "updateData":
                return 200, copy.deepcopy(self.data)
            if call == "blacklist":
                return 200, {"added": self.blacklist["added"], "removed": self.blacklist["removed"]}
            if call == "transaction":
                status = self.transaction["status"]
                answer = self.transaction["body"]
                if answer is None:
                    uid = body.get("transactionUid") if isinstance(body, dict) else None
                    answer = {"transactionUid": uid, "status": "ACCEPTED" if status < 300 else "REFUSED"}
                return status, answer
            return 200, {}


class Handler(simlib.JsonHandler):
    def handle_request(self, method, parts, raw):
        self.server.requests.http(self, raw, client=self.client_subject())
        body = simlib.http_body(raw)

        call = None
        if parts.path.startswith(PREFIX):
            call = CALLS.get((method, parts.path[len(PREFIX):]))
        if call is None:
            self.send_json(404, {"error": "Not found"})
            return

        if call == "transaction" and isinstance(body, dict):
            self.server.announce(TRANSACTION_TOPIC, body)

        office = self.server.office
        mode = office.mode(call)
        name = mode["mode"]
        log("%s %s: %s" % (method, parts.path, name))
        if name == "hold":
            self.hold()
        elif name == "drop":
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        elif name == "disabled":
            self.send_json(403, {"errorCode": "DEVICE_DISABLED", "message": "Device disabled"})
        elif name == "unauthorized":
            self.send_json(401, {"errorCode": "UNAUTHORIZED"})
        elif name == "error":
            self.send_json(mode.get("status", 500), {"error": mode.get("error", "Internal error")})
        elif call != "register" and not office.authorized(self.headers.get("X-API-Key")):
            self.send_json(401, {"errorCode": "UNAUTHORIZED"})
        else:
            status, answer = office.answer(call, parse_qs(parts.query), body)
            self.send_json(status, answer)

    def client_subject(self):
        if not isinstance(self.connection, ssl.SSLSocket):
            return None
        cert = self.connection.getpeercert() or {}
        names = []
        for rdn in cert.get("subject", ()):
            for key, value in rdn:
                names.append("%s=%s" % ({"commonName": "CN", "organizationName": "O"}.get(key, key), value))
        return ",".join(names)


def parse_qs(query):
    return dict(urllib.parse.parse_qsl(query, keep_blank_values=True))


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, args, client):
        super().__init__(address, Handler)
        self.client = client
        self.office = BackOffice(args)
        self.requests = simlib.RequestLog(args.log)
        self.tls = None
        if args.cert:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.minimum_version = ssl.TLSVersion.TLSv1_2
            self.tls.load_cert_chain(args.cert, args.key)
            self.tls.load_verify_locations(args.ca)
            self.tls.verify_mode = ssl.CERT_REQUIRED

    def finish_request(self, request, client_address):
        # The handshake runs in the request's own thread, so a client that never
        # completes it holds up nobody else.
        if self.tls is not None:
            request.settimeout(10)
            request = self.tls.wrap_socket(request, server_side=True)
            request.settimeout(None)
        super().finish_request(request, client_address)

    def announce(self, topic, body):
        """Publishes what the terminal sent on the broker; nowhere without one."""
        if self.client is not None:
            self.client.publish(topic, json.dumps(body), qos=1)

    def handle_error(self, request, client_address):
        log("connection from %s:%d failed: %s" % (client_address[0], client_address[1], sys.exc_info()[1]))


def main():
    parser = argparse.ArgumentParser(description="Simulated card back office.")
    simlib.add_common_arguments(parser, broker_optional=True)
    parser.add_argument("--listen", type=simlib.listen_address, default=("127.0.0.1", 0), metavar="HOST:PORT",
                        help="HTTP(S) address (default 127.0.0.1:0, port 0 picks a free one)")
    parser.add_argument("--cert", default="", help="server certificate (PEM): serve HTTPS")
    parser.add_argument("--key", default="", help="its private key")
    parser.add_argument("--ca", default="", help="CA that must sign the client's certificate")
    parser.add_argument("--registered", action="store_true", help="the device starts registered")
    parser.add_argument("--api-key", default="", help="the API key registration hands out")
    args = parser.parse_args()
    if args.cert and not (args.key and args.ca):
        parser.error("--cert needs --key and --ca")

    simlib.stop_on_signals(log)
    client = None if args.port == simlib.NO_BROKER else simlib.control_client("cardbo")
    try:
        server = Server(args.listen, args, client)
    except (OSError, ssl.SSLError) as error:
        log("cannot serve on %s:%d: %s" % (args.listen[0], args.listen[1], error))
        sys.exit(1)
    simlib.serve_http(server, "card back office", log, scheme="https" if server.tls else "http")
    simlib.follow_control("cardbo", args, server.office.control, log, client)


if __name__ == "__main__":
    main()
