"""What every simulator here shares, so that tests and the demo drive them alike.

- The broker is given with --host and --port (127.0.0.1:1883 by default).
- The control topic "sim/<peer>/control" takes JSON objects whose "cmd" names
  the command; a message without "cmd" is refused with a logged error.
- The line "ready" on standard output says the simulator serves and follows its
  control topic. Other standard output lines, where a simulator prints any, are
  JSON objects.
- With --log FILE, one JSON object per line is appended to FILE for every
  request the simulator received from the program ("kind" is "mqtt", "modbus"
  or "http"), so that a test can check what the peer really got.
- A simulator that follows its control topic with follow_control acknowledges
  every command with the event {"event": "control", "cmd", "id"} ("error" added
  when refused), and may run without a broker (--port 0).
"""

import argparse
import base64
import http.server
import json
import os
import select
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse

import paho.mqtt.client as mqtt

CONTROL_KEY = "cmd"
# The broker port that means "no broker": ready at once, driven by nothing.
NO_BROKER = 0

# A held HTTP request is let go after this long even if the client never hangs up.
HOLD_LIMIT_SEC = 120

# Standard output is written from more than one thread in some simulators.
_output_lock = threading.Lock()


def add_common_arguments(parser, broker_optional=False):
    """--host, --port and --log; broker_optional for a simulator that uses follow_control."""
    parser.add_argument("--host", default="127.0.0.1", help="broker address (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=1883,
                        help="broker port (default 1883%s)" % ("; 0: no broker" if broker_optional else ""))
    parser.add_argument("--log", metavar="FILE", help="append one JSON line per request received to FILE")


def control_topic(peer):
    return "sim/%s/control" % peer


def parse_control(payload):
    """The command name and the whole message of a control payload; ValueError when it has none."""
    if isinstance(payload, bytes):
        payload = payload.decode("utf-8", "replace")
    message = json.loads(payload)
    if not isinstance(message, dict):
        raise ValueError("not a JSON object")
    name = message.get(CONTROL_KEY)
    if not isinstance(name, str) or not name:
        raise ValueError('no "%s" naming the command' % CONTROL_KEY)
    return name, message


def print_line(text):
    with _output_lock:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


def print_event(**event):
    print_line(json.dumps(event))


def announce_ready():
    print_line("ready")


def control_client(peer):
    """The MQTT client follow_control() uses, made beforehand by a simulator
    that also publishes through it (from any thread)."""
    return mqtt.Client(client_id="sim-%s-%d" % (peer, os.getpid()), clean_session=True)


def follow_control(peer, args, apply, log, client=None):
    """Follows the peer's control topic on the broker of args; never returns.

    "ready" is announced once the topic is subscribed. Each command is applied
    with apply(name, message), which raises ValueError, KeyError or TypeError to
    refuse it, and acknowledged with a "control" event once applied, so that a
    test that gave it an "id" knows when it took effect. With --port 0 there is
    no broker: the simulator is ready at once and keeps its start-up state.
    """
    if args.port == NO_BROKER:
        log("no broker: no control topic")
        announce_ready()
        while True:
            signal.pause()

    topic = control_topic(peer)
    client = client or control_client(peer)
    state = {"subscription": None, "announced": False}

    def on_connect(client, userdata, flags, rc):
        if rc != 0:
            log("broker refused the connection: %s" % mqtt.connack_string(rc))
            return
        state["subscription"] = client.subscribe(topic, qos=1)[1]

    def on_subscribe(client, userdata, mid, granted_qos):
        if mid == state["subscription"] and not state["announced"]:
            state["announced"] = True
            announce_ready()

    def on_message(client, userdata, message):
        if message.retain:  # a command left retained would replay at every start
            return
        try:
            name, command = parse_control(message.payload)
        except ValueError as error:
            log("control message ignored: %s" % error)
            print_event(event="control", cmd="", id=None, error=str(error))
            return
        try:
            apply(name, command)
        except (KeyError, TypeError, ValueError) as error:
            # Only the name: a command may carry keys or passwords to hand out.
            log("control %s refused: %s" % (name, error))
            print_event(event="control", cmd=name, id=command.get("id"), error=str(error))
            return
        log("control %s applied" % name)
        print_event(event="control", cmd=name, id=command.get("id"))

    client.on_connect = on_connect
    client.on_subscribe = on_subscribe
    client.on_message = on_message
    log("control on %s at %s:%d" % (topic, args.host, args.port))
    client.connect_async(args.host, args.port, keepalive=30)
    client.loop_forever(retry_first_connection=True)


def http_body(raw):
    """A request body as logged: the JSON value it holds, else its text; None when empty."""
    if not raw:
        return None
    text = raw.decode("utf-8", "replace")
    try:
        return json.loads(text)
    except ValueError:
        return text


class RequestLog:
    """The requests the program sent, as --log asked; records nothing without a file."""

    def __init__(self, path):
        self.file = open(path, "a", encoding="utf-8") if path else None
        self.lock = threading.Lock()

    def record(self, kind, **fields):
        if self.file is None:
            return
        line = json.dumps(dict(kind=kind, **fields))
        with self.lock:
            self.file.write(line + "\n")
            self.file.flush()

    def mqtt(self, topic, payload):
        self.record("mqtt", topic=topic, payload=payload.decode("utf-8", "replace"))

    def http(self, handler, raw, **fields):
        """A request an http.server handler received, with raw its body as read, and
        fields of the simulator's own: method, path, query, headers and body
        (http_body). The Authorization header is left out, so that no password
        is written down."""
        parts = urllib.parse.urlsplit(handler.path)
        headers = {name: value for name, value in handler.headers.items() if name.lower() != "authorization"}
        self.record("http", method=handler.command, path=parts.path, query=parts.query, headers=headers,
                    body=http_body(raw), **fields)


def stop_on_signals(log):
    """Ends the simulator quietly on SIGTERM and SIGINT (Ctrl-C)."""
    def stop(signum, frame):
        log("stopping")
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)


def listen_address(text):
    """An argparse type for HOST:PORT (HOST may be left out: 127.0.0.1)."""
    host, _, port = text.rpartition(":")
    try:
        return host or "127.0.0.1", int(port)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not HOST:PORT" % text)


def basic(credentials):
    """The Authorization header of HTTP Basic for "user:password"."""
    return "Basic " + base64.b64encode(credentials.encode()).decode()


class JsonHandler(http.server.BaseHTTPRequestHandler):
    """The HTTP side the JSON simulators share: a request's body read by its
    Content-Length (a bad one answered 400 and the connection closed), JSON and
    other answers, and holding a request unanswered. A subclass answers in
    handle_request(method, parts, raw), parts being the split path."""

    protocol_version = "HTTP/1.1"  # keep-alive, as the terminal's client expects of a real server

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self.read_request("GET")

    def do_POST(self):
        self.read_request("POST")

    def do_PUT(self):
        self.read_request("PUT")

    def do_DELETE(self):
        self.read_request("DELETE")

    def read_request(self, method):
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            length = -1
        if length < 0:
            self.close_connection = True
            self.send_json(400, {"error": "Bad Content-Length"})
            return
        raw = self.rfile.read(length) if length else b""
        self.handle_request(method, urllib.parse.urlsplit(self.path), raw)

    def handle_request(self, method, parts, raw):
        raise NotImplementedError

    def basic_user(self):
        """The user name of the request's HTTP Basic credentials, or None."""
        header = self.headers.get("Authorization", "")
        if not header.startswith("Basic "):
            return None
        try:
            return base64.b64decode(header[6:]).decode("utf-8").partition(":")[0]
        except ValueError:
            return None

    def hold(self):
        """Answers nothing until the client hangs up."""
        # A TLS socket cannot peek: what the client sends meanwhile is read and dropped.
        peek = 0 if isinstance(self.connection, ssl.SSLSocket) else socket.MSG_PEEK
        deadline = time.monotonic() + HOLD_LIMIT_SEC
        while time.monotonic() < deadline:
            readable, _, _ = select.select([self.connection], [], [], 0.2)
            if not readable:
                continue
            try:
                if not self.connection.recv(1, peek):
                    break
            except OSError:
                break
            if peek:
                time.sleep(0.05)  # the client sent more (a pipelined request): keep holding
        self.close_connection = True

    def send_json(self, status, body, headers=None):
        # These statuses carry no body at all.
        data = b"" if status in (204, 304) or 100 <= status < 200 else json.dumps(body).encode()
        self.send_body(status, data, "application/json", headers)

    def send_body(self, status, data, content_type, headers=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(data)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()


def serve_http(server, what, log, **event):
    """Serves server on a thread of its own and announces where: a log line
    naming what it is and the event {"event": "listening", "address", "port"}
    with the given fields added."""
    threading.Thread(target=server.serve_forever, daemon=True).start()
    host, port = server.server_address[:2]
    log("%s on %s://%s:%d" % (what, event.get("scheme", "http"), host, port))
    print_event(event="listening", address=host, port=port, **event)
