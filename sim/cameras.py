#!/usr/bin/python3
"""Simulated recognition cameras: plate readers and container-code readers.

Each camera of the command line serves the camera application's HTTP calls on
its own address (a loopback address such as 127.0.0.2 needs no set-up on Linux)
and posts its heartbeats and readings from that same address, as a camera on
the lane network would:

  POST /axis-cgi/basicdeviceinfo.cgi  status: {"data": {"propertyList":
                                      {"ProdFullName", "Version", "SerialNumber"}}}
  GET  <prefix>trigger.cgi?id=<id>    answers 200, then posts one reading
  GET  <prefix>alpr.cgi               the camera's XML configuration
  POST <prefix>alpr.cgi               replaces the XML configuration

The prefix is "/local/Vaxreader/" for a plate camera and "/local/Vaxcontainer/"
for a container camera; any other path gets 404. With --auth every call needs
those HTTP Basic credentials (401 otherwise).

Where a camera posts comes from its XML configuration: the "url" attribute of
<heartbeat> for heartbeats and of <result> for readings. The first <vezar>
element carries the camera's id in "camera_id". Until a configuration is
uploaded the urls point at --server (empty without it, so nothing is posted).
A reading is posted --post-delay-ms after the trigger's answer; heartbeats go
every --heartbeat-ms (0: only on request).

Modes of a camera:
  normal         the trigger is answered 200 and a reading follows
  trigger-fails  the trigger is answered 500 and nothing follows
  silent         the trigger is answered 200 and nothing follows
  bad-json       the trigger is answered 200 and the reading is not JSON
  no-plate       the trigger is answered 200 and the reading has the plate
                 (or container code) "NONE" and confidence 0

Driven through the MQTT topic "sim/cameras/control" with JSON objects; "camera"
names one camera, and without it the command applies to all:
  {"cmd": "mode", "camera": "alpr1", "mode": "trigger-fails"[, "times": 1]}
                                     with "times", back to normal after that
                                     many triggers
  {"cmd": "reading", "camera": "alpr1", "values": {"plate": "XYZ987"}}
                                     members merged into every later reading;
                                     "values": null forgets those given, and
                                     the camera reads as it started again
  {"cmd": "heartbeat", "camera": "alpr1"}   post a heartbeat now
  {"cmd": "post", "camera": "alpr1"}        post a reading now, without a trigger
  {"cmd": "report"}                  the cameras' state on "sim/cameras/report"
A command may carry an "id", echoed in its acknowledgement.

Standard output carries one JSON object per line for the tests:
{"event": "listening", "camera", "address", "port"} per camera, {"event": "request",
"camera", "method", "path", "query", "contentType", "body"} per call, {"event":
"post", "camera", "kind", "url", "status"|"error"} per post and {"event":
"control", "cmd", "id"} per applied command (or "error" when refused). A human
log goes to standard error. The broker options, the "ready" line (once the
control topic is subscribed) and --log are those of every simulator here
(simlib.py); the log has one line per call ("camera", "method", "path",
"query", "contentType", "body").
"""

import argparse
import base64
import datetime
import http.client
import http.server
import json
import signal
import socket
import sys
import threading
import urllib.parse
import xml.etree.ElementTree as ElementTree

import paho.mqtt.client as mqtt

import simlib

CONTROL_TOPIC = simlib.control_topic("cameras")
REPORT_TOPIC = "sim/cameras/report"
STATUS_PATH = "/axis-cgi/basicdeviceinfo.cgi"
PREFIXES = {"plate": "/local/Vaxreader/", "container": "/local/Vaxcontainer/"}
MODES = ("normal", "trigger-fails", "silent", "bad-json", "no-plate")
# Where the cameras post by default, below --server.
DEFAULT_PATHS = {"plate": ("/alpr/heartbeat", "/alpr/plate"), "container": ("/ccr/heartbeat", "/ccr/container")}

def log(text):
    print("[sim] " + text, file=sys.stderr, flush=True)


def now():
    return datetime.datetime.now().astimezone()


class Camera:
    """One camera: its mode, its XML configuration and its posts."""

    def __init__(self, name, kind, address, args, index):
        self.name = name
        self.kind = kind
        self.address = address
        self.args = args
        self.lock = threading.Lock()
        self.mode = "normal"
        self.mode_times = None
        self.triggers = 0
        self.readings = 0
        self.values = {}
        self.serial = "SIM-%s-%04d" % (name.upper(), index)
        heartbeat_path, result_path = DEFAULT_PATHS[kind]
        base = "http://%s" % args.server if args.server else ""
        self.config = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<config>\n"
                       " <vezar camera_id=\"%d\" name=\"%s\"/>\n"
                       " <heartbeat url=\"%s\" interval=\"30\" enabled=\"true\"/>\n"
                       " <result url=\"%s\" enabled=\"true\"/>\n"
                       "</config>\n") % (100 + index, name, base + heartbeat_path if base else "",
                                         base + result_path if base else "")
        self.server = None

    # --- Calls of the terminal ------------------------------------------------

    def status(self):
        product = "Sim plate camera" if self.kind == "plate" else "Sim container camera"
        return {"apiVersion": "1.3",
                "data": {"propertyList": {"ProdFullName": product, "Version": self.args.firmware,
                                          "SerialNumber": self.serial}}}

    def trigger(self, trigger_id):
        """The trigger's HTTP status and what follows its answer."""
        with self.lock:
            self.triggers += 1
            mode = self.mode
            if self.mode_times is not None:
                self.mode_times -= 1
                if self.mode_times <= 0:
                    self.mode, self.mode_times = "normal", None
        log("%s triggered (id %s, mode %s)" % (self.name, trigger_id, mode))
        if mode == "trigger-fails":
            return 500, None
        if mode == "silent":
            return 200, None
        return 200, lambda: self.post_reading(mode, trigger_id)

    def store_config(self, text):
        ElementTree.fromstring(text)  # refuses what does not parse
        with self.lock:
            self.config = text

    # --- Posts of the camera --------------------------------------------------

    def destination(self, tag):
        with self.lock:
            root = ElementTree.fromstring(self.config)
        element = root.find(".//" + tag)
        return element.get("url", "") if element is not None else ""

    def post(self, kind, tag, body):
        url = self.destination(tag)
        parts = urllib.parse.urlsplit(url)
        if not parts.hostname:
            log("%s cannot post its %s: no address in <%s url=%r>" % (self.name, kind, tag, url))
            simlib.print_event(event="post", camera=self.name, kind=kind, url=url, error="no address")
            return
        try:
            # From the camera's own address: the terminal knows its cameras by it.
            connection = http.client.HTTPConnection(parts.hostname, parts.port or 80, timeout=5,
                                                    source_address=(self.address, 0))
            path = parts.path or "/"
            if parts.query:
                path += "?" + parts.query
            connection.request("POST", path, body=body, headers={"Content-Type": "application/json"})
            status = connection.getresponse().status
            connection.close()
        except OSError as error:
            log("%s post of its %s to %s failed: %s" % (self.name, kind, url, error))
            simlib.print_event(event="post", camera=self.name, kind=kind, url=url, error=str(error))
            return
        log("%s posted its %s to %s: %d" % (self.name, kind, url, status))
        simlib.print_event(event="post", camera=self.name, kind=kind, url=url, status=status)

    def post_heartbeat(self):
        body = {"SerialNumber": self.serial, "FirmwareVersion": self.args.firmware,
                "Date": now().isoformat(timespec="seconds")}
        self.post("heartbeat", "heartbeat", json.dumps(body).encode())

    def post_reading(self, mode="normal", trigger_id=""):
        if mode == "bad-json":
            self.post("reading", "result", b"{\"plate\": \"IKA")
            return
        with self.lock:
            self.readings += 1
            reading = self.reading(trigger_id)
            reading.update(self.values)
        if mode == "no-plate":
            reading.update({"plate" if self.kind == "plate" else "containercode": "NONE", "confidence": 0})
        self.post("reading", "result", json.dumps(reading).encode())

    def reading(self, trigger_id):
        stamp = now()
        image = base64.b64encode(("%s scene %d" % (self.name, self.readings)).encode()).decode()
        if self.kind == "plate":
            return {"timestamp": stamp.isoformat(timespec="seconds"), "confidence": 0.93,
                    "processingtime": 84.5, "direction": 1, "directionstr": "approaching", "signaled": 1,
                    "tag": 0, "speed": 11, "category": "truck", "country": "Greece", "countrycode": "GR",
                    "id": "%s-%d" % (self.name, self.readings), "imageid": "img-%d" % self.readings,
                    "ip": self.address, "plate": "IKA%04d" % (1233 + self.readings), "state": "",
                    "class": "truck", "color": "white", "make": "Volvo", "model": "FH16", "image": image,
                    "plateImage": base64.b64encode(b"plate crop").decode(),
                    "localtime": stamp.strftime("%H:%M:%S"), "triggerid": trigger_id}
        return {"containercode": "MSCU%07d" % (1234564 + self.readings),
                "timestamp": stamp.isoformat(timespec="seconds"), "confidence": 0.88,
                "processingtime": 312.0, "confidencecode": 3, "controldigit": 5, "numdigits": 11,
                "ip": self.address, "ownercity": "Geneva", "ownercode": "MSC",
                "ownercompany": "Mediterranean Shipping Company", "serialcode": "123456", "sizecode": "45",
                "sizetypecode": "45G1", "image": image, "patch": base64.b64encode(b"code crop").decode(),
                "triggerid": trigger_id}

    def report(self):
        with self.lock:
            return {"kind": self.kind, "address": self.address,
                    "port": self.server.server_address[1] if self.server else 0, "mode": self.mode,
                    "triggers": self.triggers, "readings": self.readings, "values": self.values,
                    "config": self.config}


class Handler(http.server.BaseHTTPRequestHandler):
    """The camera application's calls; one connection per call (HTTP/1.0)."""

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self.handle_call("GET")

    def do_POST(self):
        self.handle_call("POST")

    def handle_call(self, method):
        camera = self.server.camera
        parts = urllib.parse.urlsplit(self.path)
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            self.answer(400, b"Bad Content-Length")
            return
        body = self.rfile.read(length) if length > 0 else b""
        call = dict(camera=camera.name, method=method, path=parts.path, query=parts.query,
                    contentType=self.headers.get("Content-Type", ""), body=body.decode("utf-8", "replace"))
        self.server.requests.record("http", **call)
        simlib.print_event(event="request", **call)
        if not self.authorised():
            self.answer(401, b"Unauthorized", headers={"WWW-Authenticate": "Basic realm=\"camera\""})
            return

        prefix = PREFIXES[camera.kind]
        after = None
        if method == "POST" and parts.path == STATUS_PATH:
            self.answer(200, json.dumps(camera.status()).encode(), "application/json")
        elif method == "GET" and parts.path == prefix + "trigger.cgi":
            trigger_id = urllib.parse.parse_qs(parts.query).get("id", [""])[0]
            status, after = camera.trigger(trigger_id)
            self.answer(status, b"OK" if status == 200 else b"Trigger failed")
        elif method == "GET" and parts.path == prefix + "alpr.cgi":
            with camera.lock:
                config = camera.config
            self.answer(200, config.encode(), "application/xml")
        elif method == "POST" and parts.path == prefix + "alpr.cgi":
            try:
                camera.store_config(body.decode("utf-8"))
            except (ElementTree.ParseError, UnicodeDecodeError) as error:
                log("%s refused a configuration: %s" % (camera.name, error))
                self.answer(400, b"Bad configuration")
                return
            log("%s took a new configuration" % camera.name)
            self.answer(200, b"OK")
        else:
            self.answer(404, b"Not found")
        if after:
            # The reading follows the trigger's answer, as on the camera.
            timer = threading.Timer(camera.args.post_delay_ms / 1000, after)
            timer.daemon = True
            timer.start()

    def authorised(self):
        if not self.server.camera.args.auth:
            return True
        expected = "Basic " + base64.b64encode(self.server.camera.args.auth.encode()).decode()
        return self.headers.get("Authorization", "") == expected

    def answer(self, status, body, content_type="text/plain", headers=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()


class CameraSim:
    def __init__(self, args):
        self.args = args
        self.cameras = {}
        requests = simlib.RequestLog(args.log)
        for index, text in enumerate(args.camera):
            name, kind, address, port = parse_camera(text)
            camera = Camera(name, kind, address, args, index + 1)
            camera.server = http.server.HTTPServer((address, port), Handler)
            camera.server.camera = camera
            camera.server.requests = requests
            self.cameras[name] = camera
        self.client = mqtt.Client(client_id="sim-cameras-%d" % id(self), clean_session=True)
        self.client.on_connect = self.on_connect
        self.client.on_subscribe = self.on_subscribe
        self.client.on_message = self.on_message
        self.announced = False
        self.subscription = None

    def run(self):
        for camera in self.cameras.values():
            threading.Thread(target=camera.server.serve_forever, daemon=True).start()
            host, port = camera.server.server_address
            log("%s (%s camera) on http://%s:%d" % (camera.name, camera.kind, host, port))
            simlib.print_event(event="listening", camera=camera.name, address=host, port=port)
        if self.args.heartbeat_ms > 0:
            self.heartbeat()
        self.client.connect_async(self.args.host, self.args.port, keepalive=30)
        self.client.loop_forever(retry_first_connection=True)

    def heartbeat(self):
        for camera in self.cameras.values():
            threading.Thread(target=camera.post_heartbeat, daemon=True).start()
        timer = threading.Timer(self.args.heartbeat_ms / 1000, self.heartbeat)
        timer.daemon = True
        timer.start()

    def on_connect(self, client, userdata, flags, rc):
        if rc != 0:
            log("connection refused: %s" % mqtt.connack_string(rc))
            return
        client.socket().setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        _, self.subscription = client.subscribe(CONTROL_TOPIC, 1)

    def on_subscribe(self, client, userdata, mid, granted_qos):
        if mid == self.subscription and not self.announced:
            self.announced = True
            simlib.announce_ready()

    def on_message(self, client, userdata, message):
        if message.retain:  # a command left retained would replay at every start
            return
        try:
            name, command = simlib.parse_control(message.payload)
        except ValueError as error:
            log("control message ignored: %s" % error)
            simlib.print_event(event="control", cmd="", id=None, error=str(error))
            return
        try:
            self.control(name, command)
        except (KeyError, ValueError, TypeError) as error:
            log("control command %r refused: %s" % (command, error))
            simlib.print_event(event="control", cmd=command.get("cmd", ""), id=command.get("id"), error=str(error))
            return
        simlib.print_event(event="control", cmd=command.get("cmd"), id=command.get("id"))

    def targets(self, command):
        if "camera" not in command:
            return list(self.cameras.values())
        if command["camera"] not in self.cameras:
            raise KeyError("no camera %s" % command["camera"])
        return [self.cameras[command["camera"]]]

    def control(self, name, command):
        cameras = self.targets(command)
        if name == "mode":
            mode = command.get("mode")
            if mode not in MODES:
                raise ValueError("unknown mode %r" % mode)
            times = command.get("times")
            for camera in cameras:
                with camera.lock:
                    camera.mode = mode
                    camera.mode_times = int(times) if times is not None else None
                log("%s mode %s%s" % (camera.name, mode, "" if times is None else " for %s triggers" % times))
        elif name == "reading":
            values = command.get("values", {})
            if values is not None and not isinstance(values, dict):
                raise ValueError("values is not an object")
            for camera in cameras:
                with camera.lock:
                    if values is None:
                        camera.values = {}
                    else:
                        camera.values.update(values)
                if values is None:
                    log("%s reads as it started again" % camera.name)
        elif name == "heartbeat":
            for camera in cameras:
                threading.Thread(target=camera.post_heartbeat, daemon=True).start()
        elif name == "post":
            for camera in cameras:
                threading.Thread(target=camera.post_reading, daemon=True).start()
        elif name == "report":
            report = {camera.name: camera.report() for camera in cameras}
            self.client.publish(REPORT_TOPIC, json.dumps(report), qos=0)
        else:
            raise ValueError("unknown command %r" % name)


def parse_camera(text):
    """NAME=KIND@ADDRESS[:PORT], e.g. alpr1=plate@127.0.0.2:8081 (port 0 or none: a free one)."""
    try:
        name, rest = text.split("=", 1)
        kind, where = rest.split("@", 1)
    except ValueError:
        raise argparse.ArgumentTypeError("camera %r is not NAME=KIND@ADDRESS[:PORT]" % text)
    if kind not in PREFIXES:
        raise argparse.ArgumentTypeError("camera kind %r is not plate or container" % kind)
    address, _, port = where.partition(":")
    return name, kind, address, int(port or 0)


def main():
    parser = argparse.ArgumentParser(description="Simulated plate and container-code cameras.")
    simlib.add_common_arguments(parser)
    parser.add_argument("--camera", action="append", required=True, metavar="NAME=KIND@ADDRESS[:PORT]",
                        help="a camera, e.g. alpr1=plate@127.0.0.2:8081 or ccr1=container@127.0.0.3")
    parser.add_argument("--server", default="", metavar="HOST:PORT",
                        help="the terminal's listener until a configuration says otherwise")
    parser.add_argument("--auth", default="", metavar="USER:PASSWORD", help="require HTTP Basic credentials")
    parser.add_argument("--post-delay-ms", type=int, default=100,
                        help="a reading follows the trigger's answer this much later (default 100)")
    parser.add_argument("--heartbeat-ms", type=int, default=0, help="heartbeat period (default 0: none)")
    parser.add_argument("--firmware", default="1.4.2", help="firmware version the cameras report")
    args = parser.parse_args()
    for text in args.camera:
        try:
            parse_camera(text)
        except argparse.ArgumentTypeError as error:
            parser.error(str(error))

    def stop(signum, frame):
        log("stopping")
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        sim = CameraSim(args)
    except OSError as error:
        log("cannot listen: %s" % error)
        sys.exit(1)
    log("control on %s at %s:%d" % (CONTROL_TOPIC, args.host, args.port))
    sim.run()


if __name__ == "__main__":
    main()
