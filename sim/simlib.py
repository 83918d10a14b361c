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
"""

import json
import sys
import threading

CONTROL_KEY = "cmd"

# Standard output is written from more than one thread in some simulators.
_output_lock = threading.Lock()


def add_common_arguments(parser):
    parser.add_argument("--host", default="127.0.0.1", help="broker address (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=1883, help="broker port (default 1883)")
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
