#!/usr/bin/python3
"""Simulated card dispenser and RFID reader/writer services.

One process serves both device services on an MQTT broker and shares one card
model between them: blank cards in the cartridge, at most one card at the reader
position and one in the mouth, cards dropped into the storage box (listed
under "bin" in the dump) and cards that drivers took away.

How the two services behave towards the terminal:
- "<base>/info" and "<base>/status" are retained; the status is published again
  on every change.
- A request on "<base>/<cmd>/request/<id>" is answered on
  "<base>/<cmd>/response/<id>" with {"completed": true[, "data": card]} or
  {"completed": false, "error": ...}: {"code", "description"} for the dispenser,
  {"what"} for the reader.
- A dispenser command answers first; its sensors show the move SENSOR_DELAY
  later, together with "/card/disposed" or "/card/removed".
- "enable" answers first; a card at the reader position is reported on
  "/card/found" SEARCH_DELAY later, also when the reader already held it.

The simulator is driven through "sim/cards/control" (fire and forget) or
"sim/cards/control/request/<id>" (answered on ".../response/<id>"), with JSON
commands:
  {"cmd": "take"}                        the driver takes the card from the mouth
  {"cmd": "insert"[, "uid": u | "card": {...}]}
                                         a driver inserts a card (the given one,
                                         a card a driver took, or a blank one)
  {"cmd": "leave", "where": "rfid" | "mouth"[, "uid": u | "card": {...}]}
                                         a card is left at the reader position or
                                         in the mouth, as a crash of the terminal
                                         leaves it (the card as for "insert")
  {"cmd": "jam", "on": true}             the dispenser jams / is cleared
  {"cmd": "door", "open": true}          the cartridge door opens / closes
  {"cmd": "cartridge", "count": 0}       cards left in the cartridge (0: empty)
  {"cmd": "mouth-sensor", "broken": true}
                                         the mouth sensor stops reporting cards
  {"cmd": "offline", "service": s, "on": true}
  {"cmd": "silent", "service": s, "on": true}
                                         s is "dispenser", "rfid" or "all"
  {"cmd": "lose-event", "event": "/card/disposed", "on": true}
                                         the dispenser's reports of that event are
                                         lost (the move itself still happens)
  {"cmd": "fail", "service": s, "command": c, "code": 7, "description": d,
   "what": w, "times": 1}                the next requests of that command fail
  {"cmd": "model", "model": "ELG0909"}   the dispenser reports another model
  {"cmd": "dump"}                        the card model (also on "sim/cards/dump")

The broker options, the "ready" line and --log are those of every simulator
here (simlib.py).
"""

import argparse
import heapq
import itertools
import json
import random
import signal
import sys
import time

import paho.mqtt.client as mqtt

import simlib

CONTROL_TOPIC = simlib.control_topic("cards")
DUMP_TOPIC = "sim/cards/dump"

# Reader states, numbered as the reader service numbers them.
INIT, IDLE, SEARCHING, CARD_FOUND, UPDATING, ERROR = range(6)

CARD_TYPE = 256  # MIFARE DESFire
TEMPLATES = ("ORVAv1",)


def log(text):
    print("[sim] " + text, file=sys.stderr, flush=True)


def new_card():
    return {"uid": "04%012X" % random.getrandbits(48), "type": CARD_TYPE, "template": "", "data": {}}


def blank_content():
    return {"info": {"version": 0, "customsId": 0, "status": "available"}, "usageCounter": 0, "usageLog": []}


class Scheduler:
    """Calls functions later, from the one loop that also runs the MQTT client."""

    def __init__(self):
        self.queue = []
        self.order = itertools.count()

    def later(self, delay, fn):
        heapq.heappush(self.queue, (time.monotonic() + delay, next(self.order), fn))

    def timeout(self):
        if not self.queue:
            return 0.1
        return max(0.0, min(0.1, self.queue[0][0] - time.monotonic()))

    def run_due(self):
        while self.queue and self.queue[0][0] <= time.monotonic():
            heapq.heappop(self.queue)[2]()


def is_reader_uid(uid):
    """A uid as the reader writes it: 1 to 32 hexadecimal digits."""
    return isinstance(uid, str) and 0 < len(uid) <= 32 and all(c in "0123456789abcdefABCDEF" for c in uid)


class Failure(Exception):
    def __init__(self, code, text):
        super().__init__(text)
        self.code = code
        self.text = text


class CardSim:
    def __init__(self, args):
        self.args = args
        self.sensor_delay = args.sensor_delay_ms / 1000.0
        self.search_delay = args.search_delay_ms / 1000.0
        self.later = Scheduler()
        self.requests = simlib.RequestLog(args.log)

        # The card model.
        self.capacity = args.capacity
        self.cartridge = args.cartridge
        self.rfid_card = None
        self.mouth_card = None
        self.bin = []  # the storage box
        self.driver = []

        # The dispenser.
        self.jammed = False
        self.door_open = False
        self.accepting = False
        self.mouth_sensor_broken = False

        # The reader.
        self.enabled = False
        self.reader_state = IDLE
        self.search_pending = False

        self.online = {"dispenser": True, "rfid": True}
        self.silent = {"dispenser": False, "rfid": False}
        self.failures = []
        self.lost_events = set()

        self.client = mqtt.Client(client_id="sim-cards-%d" % random.getrandbits(24))
        self.client.on_connect = self.on_connect
        self.client.on_subscribe = self.on_subscribe
        self.client.on_message = self.on_message
        self.ready = False

    # --- MQTT ---------------------------------------------------------------

    def run(self):
        self.client.connect(self.args.host, self.args.port, keepalive=30)
        while True:
            if self.client.loop(timeout=self.later.timeout()) != mqtt.MQTT_ERR_SUCCESS:
                log("connection lost, reconnecting")
                time.sleep(1)
                try:
                    self.client.reconnect()
                except OSError as error:
                    log("reconnect failed: %s" % error)
            self.later.run_due()

    def on_connect(self, client, userdata, flags, rc):
        if rc != 0:
            log("broker refused the connection: %d" % rc)
            return
        self.publish_info()
        self.publish_dispenser_status()
        self.publish_rfid_status()
        client.subscribe([(self.args.dispenser + "/#", 1), (self.args.rfid + "/#", 1),
                          (CONTROL_TOPIC, 1), (CONTROL_TOPIC + "/request/+", 1)])

    def on_subscribe(self, client, userdata, mid, granted_qos):
        if not self.ready:
            self.ready = True
            simlib.announce_ready()

    def publish(self, topic, payload, retain=False, qos=0):
        self.client.publish(topic, json.dumps(payload, separators=(",", ":")), qos=qos, retain=retain)

    def on_message(self, client, userdata, message):
        topic = message.topic
        if topic == CONTROL_TOPIC or topic.startswith(CONTROL_TOPIC + "/request/"):
            self.on_control(topic, message.payload)
            return
        for service, base in (("dispenser", self.args.dispenser), ("rfid", self.args.rfid)):
            if topic.startswith(base + "/") and "/request/" in topic:
                command, request_id = topic[len(base) + 1:].rsplit("/request/", 1)
                self.on_request(service, base, command, request_id, message.payload)
                return

    # --- Requests -----------------------------------------------------------

    def on_request(self, service, base, command, request_id, payload):
        self.requests.mqtt("%s/%s/request/%s" % (base, command, request_id), payload)
        log("%s request %s #%s %s" % (service, command, request_id, payload.decode("utf-8", "replace")))
        if self.silent[service]:
            log("%s stays silent" % service)
            return
        try:
            try:
                params = json.loads(payload.decode("utf-8") or "{}")
            except ValueError:
                raise Failure(2, "Invalid request")
            if not isinstance(params, dict):
                raise Failure(2, "Invalid request")
            self.take_failure(service, command)
            if not self.online[service]:
                raise Failure(1, "Device offline")
            handler = (self.dispenser_commands if service == "dispenser" else self.rfid_commands).get(command)
            if handler is None:
                raise Failure(2, "Unknown command")
            try:
                data = handler(self, params)
            except (ValueError, TypeError, KeyError, AttributeError) as error:
                raise Failure(2, "Invalid request: %s" % error)
            answer = {"completed": True}
            if data is not None:
                answer["data"] = data
        except Failure as failure:
            if service == "dispenser":
                answer = {"completed": False, "error": {"code": failure.code, "description": failure.text}}
            else:
                answer = {"completed": False, "error": {"what": failure.text}}
        log("%s answer %s #%s %s" % (service, command, request_id, json.dumps(answer)))
        self.publish("%s/%s/response/%s" % (base, command, request_id), answer, qos=1)

    def take_failure(self, service, command):
        for failure in self.failures:
            if failure["service"] == service and failure.get("command") in (None, command):
                failure["times"] -= 1
                if failure["times"] <= 0:
                    self.failures.remove(failure)
                raise Failure(failure.get("code", 99), failure.get("description", failure.get("what", "Failed")))

    # --- Dispenser ------------------------------------------------------------

    def check_dispenser(self):
        if self.jammed:
            raise Failure(3, "Card jammed")
        if self.door_open:
            raise Failure(5, "Cartridge door open")

    def issue(self, params):
        self.check_dispenser()
        if self.rfid_card is not None:
            raise Failure(14, "Card already in read position")
        if self.cartridge <= 0:
            raise Failure(8, "Cartridge empty")
        self.cartridge -= 1
        self.card_to_rfid(new_card())
        self.sensors_changed()

    def accept(self, params):
        self.check_dispenser()
        if self.mouth_card is None:
            raise Failure(7, "No card in mouth")
        if self.rfid_card is not None:
            raise Failure(6, "Read position occupied")
        card, self.mouth_card = self.mouth_card, None
        self.card_to_rfid(card)
        self.sensors_changed()

    def eject(self, params):
        self.check_dispenser()
        if self.rfid_card is None:
            raise Failure(4, "No card in read position")
        if self.mouth_card is not None:
            raise Failure(6, "Mouth occupied")
        self.mouth_card = self.card_from_rfid()
        self.sensors_changed()

    def dispose(self, params):
        self.check_dispenser()
        if self.rfid_card is None:
            raise Failure(4, "No card in read position")
        self.bin.append(self.card_from_rfid())
        self.sensors_changed("/card/disposed")

    def collect(self, params):
        self.check_dispenser()
        if self.mouth_card is None:
            raise Failure(7, "No card in mouth")
        self.bin.append(self.mouth_card)
        self.mouth_card = None
        self.sensors_changed("/card/disposed")

    def accept_enable(self, params):
        self.accepting = True

    def accept_disable(self, params):
        self.accepting = False

    dispenser_commands = {
        "issue": issue, "accept": accept, "eject": eject, "dispose": dispose, "collect": collect,
        "accept/enable": accept_enable, "accept/disable": accept_disable,
    }

    def sensors_changed(self, event=None):
        """The answer goes out first; the sensors follow a moment later."""
        def publish():
            self.publish_dispenser_status()
            if event and event not in self.lost_events:
                self.publish(self.args.dispenser + event, {})
        self.later.later(self.sensor_delay, publish)

    # --- Reader ---------------------------------------------------------------

    def card_to_rfid(self, card):
        self.rfid_card = card
        self.schedule_search()

    def card_from_rfid(self):
        card, self.rfid_card = self.rfid_card, None
        if self.reader_state == CARD_FOUND:
            self.publish(self.args.rfid + "/card/removed", {"uid": card["uid"], "type": card["type"]})
            self.set_reader_state(SEARCHING)
        return card

    def schedule_search(self):
        if self.enabled and not self.search_pending:
            self.search_pending = True
            self.later.later(self.search_delay, self.search)

    def search(self):
        self.search_pending = False
        if not self.enabled or self.rfid_card is None or not self.online["rfid"]:
            return
        card = self.rfid_card
        self.publish(self.args.rfid + "/card/found", {"uid": card["uid"], "type": card["type"]})
        self.set_reader_state(CARD_FOUND)

    def set_reader_state(self, state):
        if self.reader_state != state:
            self.reader_state = state
            self.publish_rfid_status()

    def held_card(self):
        if not self.enabled:
            raise Failure(0, "RF is disabled")
        if self.reader_state != CARD_FOUND or self.rfid_card is None:
            raise Failure(0, "No card found")
        return self.rfid_card

    def enable(self, params):
        self.enabled = True
        if self.reader_state != CARD_FOUND:
            self.set_reader_state(SEARCHING)
        # A switched-on field finds the card at the reader again, after the answer.
        self.schedule_search()

    def disable(self, params):
        self.enabled = False

        def switched_off():
            if not self.enabled:
                self.set_reader_state(IDLE)
        self.later.later(0, switched_off)

    def card_create(self, params):
        card = self.held_card()
        if params.get("template") not in TEMPLATES:
            raise Failure(0, "Unknown template")
        card["template"] = params["template"]
        card["data"] = blank_content()
        return card

    def card_write(self, params):
        card = self.held_card()
        if params.get("uid") and params["uid"] != card["uid"]:
            raise Failure(0, "Card not found")
        if not card["template"] or params.get("template") != card["template"]:
            raise Failure(0, "Template mismatch")
        data = params.get("data")
        if not isinstance(data, dict) or not isinstance(data.get("info"), dict):
            raise Failure(0, "Invalid card data")
        content = card["data"]
        content["info"] = {"version": 0, "customsId": data["info"].get("customsId", 0),
                           "status": data["info"].get("status", "")}
        content["usageCounter"] = data.get("usageCounter", 0)
        # The card keeps its log: the terminal sends only the records it added.
        content["usageLog"] = content.get("usageLog", []) + list(data.get("usageLog", []))
        return card

    def card_read(self, params):
        card = self.held_card()
        wanted = params.get("template", "auto")
        if wanted != "auto" and wanted != card["template"]:
            raise Failure(0, "Template mismatch")
        answer = json.loads(json.dumps(card))
        logs = int(params.get("usageLogs", 0) or 0)
        if logs > 0 and "usageLog" in answer["data"]:
            answer["data"]["usageLog"] = answer["data"]["usageLog"][-logs:]
        return answer

    rfid_commands = {
        "enable": enable, "disable": disable,
        "card/create": card_create, "card/write": card_write, "card/read": card_read,
    }

    # --- Status ---------------------------------------------------------------

    def publish_info(self):
        self.publish(self.args.dispenser + "/info", {
            "device": {"manufacturer": "Sim Dispensers", "model": self.args.model, "firmware": "1.0.0"},
            "service": {"version": "sim-1.0"}}, retain=True)
        self.publish(self.args.rfid + "/info", {
            "device": {"uid": "SIMRFID0001", "manufacturer": "Sim Readers", "model": "SIM-RW1",
                       "firmware": "2.0.0"},
            "service": {"version": "sim-1.0"}}, retain=True)

    def cartridge_text(self):
        if self.cartridge <= 0:
            return "empty"
        return "low" if self.cartridge * 100 < self.capacity * 20 else "ok"

    def publish_dispenser_status(self):
        device = {
            "active": True,
            "isJammed": self.jammed,
            "isCartridgeDoorOpen": self.door_open,
            "cardInMouth": self.mouth_card is not None and not self.mouth_sensor_broken,
            "cardInRfid": self.rfid_card is not None,
            "cartridge": self.cartridge_text(),
            "cartridgePercent": min(100, round(self.cartridge * 100 / max(1, self.capacity))),
        }
        self.publish(self.args.dispenser + "/status", {"service": self.online["dispenser"], "device": device},
                     retain=True)

    def publish_rfid_status(self):
        self.publish(self.args.rfid + "/status", {"service": self.online["rfid"],
                                                  "device": {"state": self.reader_state, "error": None}},
                     retain=True)

    # --- Control --------------------------------------------------------------

    def on_control(self, topic, payload):
        try:
            name, command = simlib.parse_control(payload)
            data = self.control(name, command)
            answer = {"completed": True}
            if data is not None:
                answer["data"] = data
        except (ValueError, KeyError, TypeError, Failure) as error:
            log("control failed: %s" % error)
            answer = {"completed": False, "error": {"what": str(error)}}
        if "/request/" in topic:
            self.publish(topic.replace("/request/", "/response/"), answer, qos=1)

    def services(self, command):
        name = command.get("service", "all")
        if name == "all":
            return ["dispenser", "rfid"]
        if name not in ("dispenser", "rfid"):
            raise ValueError("unknown service %s" % name)
        return [name]

    def control(self, name, command):
        log("control %s" % json.dumps(command))
        if name == "take":
            if self.mouth_card is None:
                raise Failure(0, "No card in mouth")
            self.driver.append(self.mouth_card)
            self.mouth_card = None
            self.publish_dispenser_status()
            self.publish(self.args.dispenser + "/card/removed", {})
        elif name == "insert":
            self.insert(command)
        elif name == "leave":
            self.leave(command)
        elif name == "jam":
            self.jammed = bool(command.get("on", True))
            self.publish_dispenser_status()
        elif name == "door":
            self.door_open = bool(command.get("open", True))
            self.publish_dispenser_status()
        elif name == "cartridge":
            self.cartridge = int(command["count"])
            self.publish_dispenser_status()
        elif name == "mouth-sensor":
            self.mouth_sensor_broken = bool(command.get("broken", True))
            self.publish_dispenser_status()
        elif name == "offline":
            for service in self.services(command):
                self.online[service] = not command.get("on", True)
            self.publish_dispenser_status()
            self.publish_rfid_status()
        elif name == "silent":
            for service in self.services(command):
                self.silent[service] = bool(command.get("on", True))
        elif name == "lose-event":
            if command.get("on", True):
                self.lost_events.add(command["event"])
            else:
                self.lost_events.discard(command["event"])
        elif name == "fail":
            for service in self.services(command):
                failure = dict(command, service=service, times=int(command.get("times", 1)))
                self.failures.append(failure)
        elif name == "model":
            if not isinstance(command["model"], str):
                raise ValueError("model is no text")
            self.args.model = command["model"]
            self.publish_info()
        elif name == "dump":
            dump = self.dump()
            self.publish(DUMP_TOPIC, dump)
            return dump
        else:
            raise ValueError("unknown command %s" % name)
        return None

    def insert(self, command):
        if not self.accepting:
            raise Failure(0, "Card acceptance is off")
        if self.mouth_card is not None or self.rfid_card is not None:
            raise Failure(0, "Card path occupied")
        # The dispenser draws an inserted card in to the reader position at once.
        self.card_to_rfid(self.given_card(command))
        self.publish_dispenser_status()
        self.publish(self.args.dispenser + "/card/inserted", {})

    def leave(self, command):
        where = command.get("where", "rfid")
        if where not in ("rfid", "mouth"):
            raise ValueError("unknown place %s" % where)
        if (self.rfid_card if where == "rfid" else self.mouth_card) is not None:
            raise Failure(0, "Place occupied")
        card = self.given_card(command)
        if where == "rfid":
            self.card_to_rfid(card)
        else:
            self.mouth_card = card
        self.publish_dispenser_status()

    def given_card(self, command):
        """The given card, the one a driver holds with that uid, the last one a driver took, or a blank one."""
        if "card" in command:
            card = dict(command["card"])
            card.setdefault("uid", new_card()["uid"])
            if not is_reader_uid(card["uid"]):
                raise Failure(0, "Invalid card uid")
            card.setdefault("type", CARD_TYPE)
            card.setdefault("template", "")
            card.setdefault("data", {})
        elif "uid" in command:
            matches = [c for c in self.driver if c["uid"] == command["uid"]]
            if not matches:
                raise Failure(0, "No driver holds card %s" % command["uid"])
            card = matches[0]
            self.driver.remove(card)
        elif self.driver:
            card = self.driver.pop()
        else:
            card = new_card()
        return card

    def dump(self):
        return {
            "cartridge": self.cartridge,
            "rfid": self.rfid_card,
            "mouth": self.mouth_card,
            "bin": self.bin,
            "driver": self.driver,
            "accepting": self.accepting,
            "enabled": self.enabled,
            "readerState": self.reader_state,
        }

    def go_offline(self):
        self.online = {"dispenser": False, "rfid": False}
        self.publish_dispenser_status()
        self.publish_rfid_status()
        self.client.loop(timeout=0.1)
        self.client.disconnect()


def main():
    parser = argparse.ArgumentParser(description="Simulated card dispenser and RFID reader/writer services.")
    simlib.add_common_arguments(parser)
    parser.add_argument("--model", default="ELR19093", choices=["ELR19093", "ELG0909"],
                        help="dispenser model: ELR19093 entry (default), ELG0909 exit")
    parser.add_argument("--dispenser", default="deva/dispenser", help="dispenser base topic")
    parser.add_argument("--rfid", default="deva/rfid", help="RFID reader base topic")
    parser.add_argument("--cartridge", type=int, default=50, help="cards in the cartridge at start (default 50)")
    parser.add_argument("--capacity", type=int, default=100, help="cartridge capacity (default 100)")
    parser.add_argument("--sensor-delay-ms", type=int, default=150,
                        help="sensors show a move this long after the answer (default 150)")
    parser.add_argument("--search-delay-ms", type=int, default=200,
                        help="the reader finds a card this long after it is enabled (default 200)")
    args = parser.parse_args()

    sim = CardSim(args)

    def stop(signum, frame):
        log("stopping")
        sim.go_offline()
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    log("%s dispenser on %s, reader on %s, broker %s:%d" % (args.model, args.dispenser, args.rfid,
                                                             args.host, args.port))
    try:
        sim.run()
    except (ConnectionError, OSError) as error:
        log("cannot reach the broker: %s" % error)
        sys.exit(1)


if __name__ == "__main__":
    main()
