#!/usr/bin/python3
"""Simulator of the terminal's system services behind the local MQTT broker.

One process plays four services, each under its own base topic:

  network manager  (--network, "deva/network")
      retained "/info" and "/status"; the wired interface below "/ethernet":
      "/ethernet/state" and "/ethernet/config" (retained, and again on
      "/ethernet/state/get" and "/ethernet/config/get"); "/ethernet/config/set"
      applies a method ("auto" or "manual") and, for "manual", the addresses.
  software update  (--update, "deva/update")
      "/status" on "/status/get"; "/check" downloads the version made available
      through the control topic, "/trigger" downloads the given one, "/install"
      installs the downloaded one; both report "/progress" step by step and end
      in success or, when asked to, in failure.
  device supervisor  (--inspector, "deva/inspector")
      retained "/info" and "/status"; "/status" reads offline once the
      simulator is gone, as a real service's does: its will when it dies, its
      own goodbye when it stops; "/audio" on "/audio/get" and "/audio/set";
      "/stats/cpu|memory|disk" on their "/get"; records "/audio/play" and the
      power requests "/power/reboot/request/+" and "/power/shutdown/request/+".
  GPS  (--gps, "deva/gps")
      retained "/info", "/status" and "/data" (numbers written as texts);
      "/enable" and "/disable" switch the receiver.

Driven through "sim/services/control" with JSON objects:
  {"cmd": "network", "status": {...}}      merge into the network status
  {"cmd": "ethernet", "state": {...}}      merge into the interface state
  {"cmd": "update", "available": {"version", "uri", "md5"} | null,
                    "fail": "" | "download" | "verify" | "install",
                    "running": true | false}
  {"cmd": "supervisor", "online": bool, "volume": int}
  {"cmd": "gps", "status": {...}, "data": {...}}
  {"cmd": "report"}   publishes what was requested on "sim/services/report"

The broker options, the "ready" line (once it is subscribed and has
published) and --log are those of every simulator here (simlib.py).
"""

import argparse
import heapq
import ipaddress
import itertools
import json
import signal
import socket
import sys
import time

import paho.mqtt.client as mqtt

import simlib

CONTROL = simlib.control_topic("services")
REPORT = "sim/services/report"

# Progress codes of the update service: 102..104 failures, 204 installed.
DOWNLOADING, DOWNLOAD_FAILED, VERIFY_FAILED, INSTALL_FAILED = 100, 102, 103, 104
INSTALLING, INSTALLED = 200, 204
ADDRESS_KEYS = ("address", "netmask", "gateway", "dns0", "dns1")


def valid_addresses(addresses):
    """Address and mask are required; a link without a gateway (a closed
    network) and the name servers may be left empty."""
    try:
        for key in ADDRESS_KEYS:
            if addresses[key] or key in ("address", "netmask"):
                ipaddress.IPv4Address(addresses[key])
        ipaddress.IPv4Network("0.0.0.0/" + addresses["netmask"])
    except (ValueError, TypeError):
        return False
    return True


def log(text):
    print("sim/services: " + text, file=sys.stderr, flush=True)


class Services:
    def __init__(self, args):
        self.args = args
        self.step = args.step_ms / 1000.0
        self.jobs = []  # (due time, sequence, function): the progress steps
        self.sequence = itertools.count()
        self.requests = {"power": [], "audio": [], "ethernet": [], "update": [], "gps": []}
        self.request_log = simlib.RequestLog(args.log)

        # What the DHCP server hands out, taken with the method "auto".
        self.lease = lease = {"address": "192.168.10.20", "netmask": "255.255.255.0", "gateway": "192.168.10.1",
                              "dns0": "192.168.10.1", "dns1": "9.9.9.9"}
        self.ethernet_config = {"interface": "eth0", "method": "auto", **{k: "" for k in ADDRESS_KEYS}}
        self.ethernet_state = {"interface": "eth0", "typeStr": "ethernet", "stateStr": "Connected",
                               "reasonStr": "None", "mac": "02:00:5e:10:00:01", "ipv4": dict(lease)}
        self.network_status = {"stateStr": "Connected", "connectivityStr": "Full", "hostname": "gate-sim",
                               "primaryConnection": {"interface": "eth0", "stateStr": "Activated",
                                                     "typeStr": "802-3-ethernet", "ipv4": dict(lease)}}

        self.update = {"version": "1.0.0", "pending": "", "state": "Idle"}
        self.update_running = True
        self.available = None
        self.fail = ""
        self.busy = False

        self.supervisor_online = True
        self.volume = 50

        self.gps_status = {"service": True, "simulation": True, "device": {"fix": 3, "state": 1, "error": ""}}
        self.gps_data = {"latitude": "37.942", "longitude": "23.646", "altitude": "12.5", "direction": "90.0",
                         "groundSpeed": "0.0", "verticalSpeed": "0.0", "verticalAccuracy": "3.0",
                         "horizontalAccuracy": "2.5", "magneticVariation": "4.6"}

        n, u, i, g = args.network, args.update, args.inspector, args.gps
        self.handlers = {
            n + "/ethernet/state/get": lambda m: self.publish_ethernet_state(),
            n + "/ethernet/config/get": lambda m: self.publish_ethernet_config(),
            n + "/ethernet/config/set": self.on_ethernet_config_set,
            u + "/status/get": lambda m: self.publish_update_status(),
            u + "/check": self.on_update_check,
            u + "/trigger": self.on_update_trigger,
            u + "/install": self.on_update_install,
            i + "/audio/get": lambda m: self.publish_audio(),
            i + "/audio/set": self.on_audio_set,
            i + "/audio/play": self.on_audio_play,
            i + "/stats/cpu/get": lambda m: self.publish(i + "/stats/cpu", {"load": [0.2, 0.1, 0.1], "cores": 4}),
            i + "/stats/memory/get": lambda m: self.publish(i + "/stats/memory", {"total": 2048, "free": 1024}),
            i + "/stats/disk/get": lambda m: self.publish(i + "/stats/disk", {"/": {"total": 8192, "free": 4096}}),
            g + "/enable": lambda m: self.on_gps_switch(True),
            g + "/disable": lambda m: self.on_gps_switch(False),
        }
        # Power requests carry a request id at the end of the topic.
        self.power_filters = [i + "/power/reboot/request/+", i + "/power/shutdown/request/+"]

        self.client = mqtt.Client(client_id=args.client_id, clean_session=True)
        # The broker says it for a simulator killed or cut off; it keeps no will
        # for one that disconnects cleanly, which says it itself (goodbye).
        self.client.will_set(args.inspector + "/status", self.supervisor_status(False), qos=0, retain=True)
        self.client.on_connect = self.on_connect
        self.client.on_subscribe = self.on_subscribe
        self.client.on_message = self.on_message
        self.last_subscription = None
        self.announced = False

    # --- MQTT plumbing -------------------------------------------------------

    def run(self):
        while True:
            try:
                self.client.connect(self.args.host, self.args.port, keepalive=30)
                break
            except OSError as error:
                log("cannot reach the broker yet: %s" % error)
                time.sleep(1)
        while True:
            timeout = 0.5
            if self.jobs:
                timeout = max(0.0, min(timeout, self.jobs[0][0] - time.monotonic()))
            if self.client.loop(timeout=timeout) != mqtt.MQTT_ERR_SUCCESS:
                time.sleep(1)
                try:
                    self.client.reconnect()
                except OSError as error:
                    log("reconnect failed: %s" % error)
            while self.jobs and self.jobs[0][0] <= time.monotonic():
                heapq.heappop(self.jobs)[2]()

    def goodbye(self):
        """A clean stop leaves the supervisor's status offline, as the will does for a kill."""
        if not self.client.is_connected():
            return
        self.client.publish(self.args.inspector + "/status", self.supervisor_status(False), qos=0, retain=True)
        self.client.disconnect()
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline and self.client.loop(timeout=0.1) == mqtt.MQTT_ERR_SUCCESS:
            pass

    def later(self, delay, function):
        heapq.heappush(self.jobs, (time.monotonic() + delay, next(self.sequence), function))

    def on_connect(self, client, userdata, flags, rc):
        if rc != 0:
            log("connection refused: %s" % mqtt.connack_string(rc))
            return
        client.socket().setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        topics = list(self.handlers) + self.power_filters + [CONTROL]
        _, self.last_subscription = client.subscribe([(t, 0) for t in topics])

    def on_subscribe(self, client, userdata, mid, granted_qos):
        if mid != self.last_subscription:
            return
        self.publish_all()
        if not self.announced:
            self.announced = True
            simlib.announce_ready()

    def publish(self, topic, message, retain=False):
        self.client.publish(topic, json.dumps(message), qos=0, retain=retain)

    def publish_all(self):
        n, i, g = self.args.network, self.args.inspector, self.args.gps
        self.publish(n + "/info", {"service": {"version": "1.2.0", "name": "network-manager"}}, retain=True)
        self.publish_network_status()
        self.publish_ethernet_state()
        self.publish_ethernet_config()
        self.publish_update_status()
        self.publish(i + "/info", {"service": {"version": "2.3.1", "name": "inspector"}}, retain=True)
        self.publish_supervisor_status()
        self.publish(g + "/info", {"device": {"firmware": "4.1.2", "manufacturer": "Sim", "model": "GNSS-1",
                                              "imei": "356938035643809", "assisted": True},
                                   "service": {"version": "0.9.0", "type": "gnss"}}, retain=True)
        self.publish(g + "/status", self.gps_status, retain=True)
        self.publish(g + "/data", self.gps_data, retain=True)

    def on_message(self, client, userdata, message):
        if message.retain:  # a request left retained would replay at every reconnection
            return
        if message.topic == CONTROL:
            self.on_control(message.payload)
            return
        self.request_log.mqtt(message.topic, message.payload)
        try:
            payload = json.loads(message.payload) if message.payload else {}
        except ValueError:
            log("ignoring %s: not JSON" % message.topic)
            return
        if not isinstance(payload, dict):
            log("ignoring %s: not a JSON object" % message.topic)
            return
        handler = self.handlers.get(message.topic)
        if handler:
            try:
                handler(payload)
            except (AttributeError, KeyError, TypeError, ValueError) as error:
                log("ignoring %s: %s: %s" % (message.topic, type(error).__name__, error))
        elif message.topic.startswith(self.args.inspector + "/power/"):
            what = message.topic.split("/")[-3]
            log("%s requested" % what)
            self.requests["power"].append(what)

    # --- network manager -----------------------------------------------------

    def publish_network_status(self):
        self.publish(self.args.network + "/status", self.network_status, retain=True)

    def publish_ethernet_state(self):
        self.publish(self.args.network + "/ethernet/state", self.ethernet_state, retain=True)

    def publish_ethernet_config(self):
        self.publish(self.args.network + "/ethernet/config", self.ethernet_config, retain=True)

    def on_ethernet_config_set(self, message):
        self.requests["ethernet"].append(message)
        method = message.get("method")
        if method == "manual":
            addresses = {k: message.get(k, "") for k in ADDRESS_KEYS}
            if not valid_addresses(addresses):
                log("refusing manual settings with a bad address: %s" % json.dumps(message))
                self.publish_ethernet_config()
                return
            self.ethernet_config.update(addresses)
        elif method == "auto":
            addresses = dict(self.lease)
            self.ethernet_config.update({k: "" for k in ADDRESS_KEYS})
        else:
            log("refusing unknown method: %r" % method)
            self.publish_ethernet_config()
            return
        self.ethernet_config["method"] = method
        self.ethernet_state["ipv4"] = addresses
        self.network_status["primaryConnection"]["ipv4"] = dict(addresses)
        self.publish_ethernet_config()
        self.publish_ethernet_state()
        self.publish_network_status()

    # --- software update -----------------------------------------------------

    def publish_update_status(self):
        self.publish(self.args.update + "/status",
                     {"updateman": True, "service": self.update_running, **self.update}, retain=True)

    def set_update_state(self, state):
        self.update["state"] = state
        self.publish_update_status()

    def progress(self, description, percent, code):
        self.publish(self.args.update + "/progress",
                     {"description": description, "percent": percent, "progress": code})

    def on_update_check(self, message):
        self.requests["update"].append("check")
        offer = self.available
        if self.busy or not offer or offer["version"] in (self.update["version"], self.update["pending"]):
            self.publish_update_status()  # nothing new: the terminal's own time-out settles its status
            return
        self.download(offer["version"], offer.get("uri", ""), offer.get("md5", ""))

    def on_update_trigger(self, message):
        version = message.get("v")
        self.requests["update"].append({"trigger": message})
        if not isinstance(version, str) or not version:
            log("ignoring a trigger without a version")
            return
        if not self.busy:
            self.download(version, message.get("uri", ""), message.get("md5", ""))

    def on_update_install(self, message):
        self.requests["update"].append("install")
        if self.busy or not self.update["pending"]:
            self.publish_update_status()
            return
        self.install(self.update["pending"])

    def steps(self, description, code, finish):
        """Reports 0..100 % in five steps, one step every --step-ms, then calls finish."""
        self.busy = True
        for n, percent in enumerate(range(0, 101, 25)):
            self.later(n * self.step, lambda p=percent: self.progress(description, p, code))
        self.later(5 * self.step, finish)

    def download(self, version, uri, md5):
        log("downloading %s from %s" % (version, uri))
        self.set_update_state("Downloading")

        def finish():
            self.busy = False
            if self.fail in ("download", "verify"):
                code = DOWNLOAD_FAILED if self.fail == "download" else VERIFY_FAILED
                self.progress("Download of %s failed" % version, 0, code)
                self.set_update_state("Download failed")
                return
            self.update["pending"] = version
            self.set_update_state("Ready to install")

        self.steps("Downloading %s" % version, DOWNLOADING, finish)

    def install(self, version):
        log("installing %s" % version)
        self.set_update_state("Installing")

        def finish():
            self.busy = False
            if self.fail == "install":
                self.progress("Installation of %s failed" % version, 0, INSTALL_FAILED)
                self.set_update_state("Installation failed")
                return
            self.progress("Installed %s" % version, 100, INSTALLED)
            self.update["version"], self.update["pending"] = version, ""
            self.set_update_state("Installation success")

        self.steps("Installing %s" % version, INSTALLING, finish)

    # --- device supervisor ---------------------------------------------------

    @staticmethod
    def supervisor_status(online):
        return json.dumps({"service": online})

    def publish_supervisor_status(self):
        self.client.publish(self.args.inspector + "/status", self.supervisor_status(self.supervisor_online), qos=0,
                            retain=True)

    def publish_audio(self):
        self.publish(self.args.inspector + "/audio", {"internal": {"volume": self.volume}})

    def on_audio_set(self, message):
        volume = message.get("internal", {}).get("volume") if isinstance(message.get("internal"), dict) else None
        if not isinstance(volume, int) or isinstance(volume, bool) or not 0 <= volume <= 100:
            log("refusing volume: %s" % json.dumps(message))
            return
        self.volume = volume
        self.publish_audio()

    def on_audio_play(self, message):
        log("playing %s on %s" % (message.get("filepath"), message.get("device")))
        self.requests["audio"].append(message)

    # --- GPS -----------------------------------------------------------------

    def on_gps_switch(self, on):
        self.requests["gps"].append("enable" if on else "disable")
        self.gps_status["device"].update({"state": 1, "fix": 3} if on else {"state": 0, "fix": 0})
        self.publish(self.args.gps + "/status", self.gps_status, retain=True)

    # --- control -------------------------------------------------------------

    def on_control(self, payload):
        try:
            command, message = simlib.parse_control(payload)
            self.control(command, message)
        except (AttributeError, KeyError, TypeError, ValueError) as error:
            log("control message refused: %s: %s" % (type(error).__name__, error))

    def control(self, command, message):
        if command == "network":
            self.network_status.update(message.get("status", {}))
            self.publish_network_status()
        elif command == "ethernet":
            self.ethernet_state.update(message.get("state", {}))
            self.publish_ethernet_state()
        elif command == "update":
            if "available" in message:
                self.available = message["available"]
            self.fail = message.get("fail", self.fail) or ""
            if "running" in message:
                self.update_running = bool(message["running"])
                self.publish_update_status()
        elif command == "supervisor":
            if "online" in message:
                self.supervisor_online = bool(message["online"])
                self.publish_supervisor_status()
            if "volume" in message:
                self.on_audio_set({"internal": {"volume": message["volume"]}})
        elif command == "gps":
            self.gps_status.update(message.get("status", {}))
            self.gps_data.update(message.get("data", {}))
            self.publish(self.args.gps + "/status", self.gps_status, retain=True)
            self.publish(self.args.gps + "/data", self.gps_data, retain=True)
        elif command == "report":
            self.publish(REPORT, self.requests)
        else:
            raise ValueError("unknown command %r" % command)


def main():
    parser = argparse.ArgumentParser(description="Simulated network, update, supervisor and GPS services.")
    simlib.add_common_arguments(parser)
    parser.add_argument("--network", default="deva/network", help="network manager base topic")
    parser.add_argument("--update", default="deva/update", help="software-update base topic")
    parser.add_argument("--inspector", default="deva/inspector", help="device supervisor base topic")
    parser.add_argument("--gps", default="deva/gps", help="GPS base topic")
    parser.add_argument("--step-ms", type=int, default=500, help="time between two update progress reports")
    parser.add_argument("--client-id", default="sim-services")
    args = parser.parse_args()

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    services = Services(args)
    try:
        services.run()
    except KeyboardInterrupt:
        pass
    finally:
        services.goodbye()


if __name__ == "__main__":
    main()
