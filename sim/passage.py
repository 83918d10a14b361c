#!/usr/bin/python3
"""One truck through the terminal, played step by step against the simulators.

The driver acts where a real one would and waits for the terminal where a real
one would, seeing only what the simulators show on the broker:

  entry (--road entry)
    cameras    the cameras are told the truck's plate and container code
    arrive     the truck stands on the loop (GPIO pin file --loop-pin)
    button     the driver presses the push button (GPIO pin file --button-pin)
    offered    a card shows in the dispenser's mouth (its status "cardInMouth")
    take       the driver takes it (sim/cards/control)
    open       the boom is open (sim/barrier/boom, published by barrier.py)
    drive-off  the truck crosses the barrier's loop A and leaves the loop
    closed     the boom is down again
  exit (--road exit)
    cameras, arrive as above, then
    insert     the driver inserts the card (given, the one a driver took last,
               or a blank one; tried again while the dispenser refuses it)
    then, with --expect open: a card offered back written anew (the bus
    lets the driver keep it) is taken, and open, drive-off and closed follow
    as above; a card offered back as it went in is a refusal: it is taken and
    the passage fails at once. With --expect refused: the card is offered
    back and taken, then
    turned-away  the truck leaves the loop, the boom still down

Every step is printed as it happens, as a short line for a person to read
("passage: the truck stands on the loop"); the last line says done or failed
and why, and the exit code is 0 or 1. With --json (for scripts and tests) each
step is one JSON object per line instead ({"step": name, ...}), after the
"ready" line the simulators print once subscribed; the last is {"step": "done",
"road", "expect"} or {"step": "failed", "error"}. --log FILE appends the JSON
lines to FILE in either case. The broker options are those of the simulators
(simlib.py).

When the terminal fails the passage it says why in the ERROR_REPORT it sends
the card back office; with cardbo.py on the broker (which publishes every
transaction it gets), the driver stops waiting at once and the passage fails
with the terminal's reason ("the terminal failed the passage (Card search
failed : Timeout) while waiting for a card in the mouth"), not at the end of
--wait-s. A refusal expected with --expect refused is no failure.

A truck left standing would hold the lane: when the passage fails, or is
stopped with Ctrl-C (exit code 130, no last line), the driver first takes its
truck off the terminal's loop and the barrier's loop A and lets go of the
button. A Ctrl-C once the driver has reached for the offered card (entry) or
put the card in (exit) lets the truck finish its passage first, as far as the
terminal lets it (through the boom, or away with its card handed back): the
terminal then ends the passage, and its boom is down, instead of waiting for a
truck that left it open. A second Ctrl-C takes the truck off the loop at once.
"""

import argparse
import datetime
import json
import os
import sys
import threading
import time

import paho.mqtt.client as mqtt

import simlib

CARDS_CONTROL = simlib.control_topic("cards")
CAMERAS_CONTROL = simlib.control_topic("cameras")
CAMERAS_REPORT = "sim/cameras/report"
BARRIER_CONTROL = simlib.control_topic("barrier")
BOOM_TOPIC = "sim/barrier/boom"
OPENED = ("opening", "open")
# What the terminal reported to the card back office (cardbo.py publishes it).
TRANSACTION_TOPIC = "sim/cardbo/transaction"


class Failed(Exception):
    pass


# The short line each step prints for a person.
def readable(name, details):
    if name == "cameras":
        readings = details.get("readings") or {}
        told = ", ".join("%s reads %s" % item for item in sorted(readings.items()))
        return "cameras told what to read: " + (told or "nothing")
    if name == "take":
        return "the driver takes the card %s" % (details.get("uid") or "(no uid)")
    if name == "insert":
        return "the driver inserts the card %s" % (details.get("uid") or "(a blank one)")
    if name == "done":
        return "done: %s passage, %s as expected" % (details.get("road"), details.get("expect"))
    if name == "failed":
        return "FAILED: %s" % details.get("error")
    return {
        "arrive": "the truck stands on the loop",
        "button": "the driver pressed the button",
        "offered": "a card shows in the dispenser's mouth",
        "open": "the boom is open",
        "drive-off": "the truck drove through and left the loop",
        "closed": "the boom is down again",
        "turned-away": "the truck left the loop, the boom still down",
        "left": "the truck was taken off the loop",
    }.get(name, name)


class Lane:
    """What the driver sees of the lane on the broker, and what it does there."""

    def __init__(self, args, output):
        self.args = args
        self.output = output
        # What the truck holds down, to be let go when the passage ends early.
        self.on_loop = False
        self.on_loop_a = False
        self.button_down = False
        # The driver has reached for the card offered (entry) or put the card
        # in (exit): from then on the terminal goes on with the passage, and a
        # truck that left would leave it waiting with the boom open.
        self.committed = False
        self.changed = threading.Condition()
        self.dispenser = {}
        self.boom = {}
        self.boom_opened = False
        # The content of the card the driver inserted, to tell a card handed
        # back unwritten (refused) from one the terminal wrote for its return.
        self.inserted = None
        self.report = None
        self.responses = {}
        self.request_id = 0
        self.subscribed = False
        # The connection to the broker went after it was made: the lane is gone
        # (or its broker), and nothing the driver waits for can come any more.
        self.lost = False
        # The terminal's own word that this passage failed: the error of the
        # ERROR_REPORT it sent the card back office since the truck came. What
        # the driver waits for will not come then, and the terminal said why.
        self.started = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        self.terminal_failure = None
        self.client = mqtt.Client(client_id="sim-passage-%d" % os.getpid(), clean_session=True)
        self.client.on_connect = self.on_connect
        self.client.on_subscribe = self.on_subscribe
        self.client.on_message = self.on_message
        self.client.on_disconnect = self.on_disconnect

    # --- Broker -------------------------------------------------------------

    def connect(self):
        self.client.connect_async(self.args.host, self.args.port, keepalive=30)
        self.client.loop_start()
        self.wait(lambda: self.subscribed, "the broker")

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()

    def on_connect(self, client, userdata, flags, rc):
        if rc != 0:
            return
        client.subscribe([(self.args.dispenser + "/status", 1), (BOOM_TOPIC, 1), (CAMERAS_REPORT, 1),
                          (CARDS_CONTROL + "/response/+", 1), (TRANSACTION_TOPIC, 1)])

    def on_subscribe(self, client, userdata, mid, granted_qos):
        with self.changed:
            self.subscribed = True
            self.changed.notify_all()

    def on_disconnect(self, client, userdata, rc):
        with self.changed:
            if self.subscribed and rc != mqtt.MQTT_ERR_SUCCESS:
                self.lost = True
            self.changed.notify_all()

    def on_message(self, client, userdata, message):
        try:
            payload = json.loads(message.payload.decode("utf-8") or "null")
        except ValueError:
            return
        with self.changed:
            if message.topic == self.args.dispenser + "/status":
                self.dispenser = (payload or {}).get("device") or {}
            elif message.topic == BOOM_TOPIC:
                self.boom = payload or {}
                self.boom_opened = self.boom_opened or self.boom.get("motion") in OPENED
            elif message.topic == CAMERAS_REPORT:
                self.report = payload or {}
            elif message.topic.startswith(CARDS_CONTROL + "/response/"):
                self.responses[message.topic.rsplit("/", 1)[1]] = payload or {}
            elif message.topic == TRANSACTION_TOPIC:
                self.terminal_failure = self.terminal_failure or self.failure_reported(payload)
            self.changed.notify_all()

    def failure_reported(self, transaction):
        """The error of an ERROR_REPORT made since this truck came, else None.

        A refusal the driver was told to expect is no failure, and a report
        made before the truck came (one sent late, after an outage) is another
        passage's."""
        if not isinstance(transaction, dict) or transaction.get("type") != "ERROR_REPORT":
            return None
        if self.args.expect == "refused":
            return None
        try:
            made = datetime.datetime.strptime(str(transaction.get("timestamp")), "%Y-%m-%dT%H:%M:%SZ")
        except ValueError:
            return None
        if made.replace(tzinfo=datetime.timezone.utc) < self.started:
            return None
        return str(transaction.get("errorDetails") or "no reason given")

    def wait(self, predicate, what, seconds=None, terminal=True):
        """Waits for predicate; a wait for the terminal (not for a simulator's
        own answer) also ends once the terminal has failed the passage."""
        with self.changed:
            failed = (lambda: self.terminal_failure) if terminal else (lambda: None)
            done = self.changed.wait_for(lambda: self.lost or failed() or predicate(),
                                         seconds if seconds is not None else self.args.wait_s)
            if self.lost:
                raise Failed("lost the broker while waiting for %s" % what)
            if done and predicate():
                return
            if failed():
                raise Failed("the terminal failed the passage (%s) while waiting for %s"
                             % (self.terminal_failure, what))
            raise Failed("timed out waiting for %s" % what)

    def publish(self, topic, payload):
        return self.client.publish(topic, json.dumps(payload), qos=1)

    def cards(self, command):
        """A command to cards.py, answered: its data, or Failed with its error."""
        with self.changed:
            self.request_id += 1
            request_id = "passage-%d-%d" % (os.getpid(), self.request_id)
        self.publish("%s/request/%s" % (CARDS_CONTROL, request_id), command)
        self.wait(lambda: request_id in self.responses, "cards.py to answer %s" % command["cmd"],
                  terminal=False)
        with self.changed:
            answer = self.responses.pop(request_id)
        if not answer.get("completed"):
            raise Failed((answer.get("error") or {}).get("what", "refused"))
        return answer.get("data")

    # --- The driver's hands -------------------------------------------------

    def step(self, name, **details):
        line = json.dumps(dict(step=name, **details))
        simlib.print_line(line if self.args.json else "passage: " + readable(name, details))
        if self.output:
            self.output.write(line + "\n")
            self.output.flush()

    def pause(self):
        time.sleep(self.args.step_ms / 1000.0)

    def set_pin(self, pin, level):
        # Renamed into place: the board's poll never reads a half-written file.
        folder = os.path.join(self.args.gpio, "gpio%d" % pin)
        os.makedirs(folder, exist_ok=True)
        scratch = os.path.join(folder, ".level.%d" % os.getpid())
        with open(scratch, "w") as file:
            file.write("%d\n" % level)
        os.replace(scratch, os.path.join(folder, "level"))

    def tell_cameras(self):
        if self.args.plate is None and self.args.container is None:
            return
        with self.changed:
            self.report = None
        self.publish(CAMERAS_CONTROL, {"cmd": "report"})
        self.wait(lambda: self.report is not None, "cameras.py to report", terminal=False)
        values = {"plate": ("plate", self.args.plate), "container": ("containercode", self.args.container)}
        told = {}
        for name, camera in sorted(self.report.items()):
            key, value = values.get(camera.get("kind"), (None, None))
            if value is not None:
                self.publish(CAMERAS_CONTROL, {"cmd": "reading", "camera": name, "values": {key: value}})
                told[name] = value
        # Commands are applied in order: the next report shows them applied.
        with self.changed:
            self.report = None
        self.publish(CAMERAS_CONTROL, {"cmd": "report"})
        self.wait(lambda: self.report is not None, "cameras.py to report", terminal=False)
        self.step("cameras", readings=told)

    def arrive(self):
        self.on_loop = True
        self.set_pin(self.args.loop_pin, 1)
        self.step("arrive")

    def press(self):
        self.button_down = True
        self.set_pin(self.args.button_pin, 1)
        self.pause()
        self.set_pin(self.args.button_pin, 0)
        self.button_down = False
        self.step("button")

    def leave(self):
        """Whatever the truck still holds is let go: the lane is free for the next one."""
        if not (self.on_loop or self.on_loop_a or self.button_down):
            return
        if self.button_down:
            self.set_pin(self.args.button_pin, 0)
            self.button_down = False
        if self.on_loop:
            self.set_pin(self.args.loop_pin, 0)
            self.on_loop = False
        if self.on_loop_a:
            self.on_loop_a = False
            if self.lost:
                raise OSError("the broker is lost: the barrier's loop A could not be freed")
            # Sent before the lane closes the connection.
            try:
                self.publish(BARRIER_CONTROL, {"cmd": "loop", "loop": "A", "vehicle": False}).wait_for_publish(5)
            except (RuntimeError, ValueError) as error:
                raise OSError("the barrier's loop A could not be freed: %s" % error)
        self.step("left")

    def take(self):
        self.wait(lambda: self.dispenser.get("cardInMouth"), "a card in the mouth")
        self.step("offered")
        self.pause()
        if self.args.road == "entry":
            self.committed = True
        self.cards({"cmd": "take"})
        driver = (self.cards({"cmd": "dump"}) or {}).get("driver") or [{}]
        card = driver[-1]
        self.step("take", uid=card.get("uid"), data=card.get("data"))
        return card

    def insert(self):
        command = {"cmd": "insert"}
        if self.args.card is not None:
            command["card"] = self.args.card
        elif self.args.card_uid:
            command["uid"] = self.args.card_uid
        deadline = time.monotonic() + self.args.wait_s
        while True:
            try:
                self.committed = True
                self.cards(command)
                break
            except Failed as error:
                self.committed = False
                # The terminal switches acceptance on once it waits for a truck.
                if str(error) != "Card acceptance is off" or time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        # The dispenser draws the card in to the reader at once; the terminal
        # reads it there long before it could hand it back.
        dump = self.cards({"cmd": "dump"}) or {}
        self.inserted = (dump.get("rfid") or dump.get("mouth") or {}).get("data")
        self.step("insert", uid=self.args.card_uid or (self.args.card or {}).get("uid"))

    def wait_open(self):
        """The boom opens; a card offered on the way (exit, card returned) is taken first.

        A card handed back as it went in was not written for its return: the
        terminal refused the passage, and the boom will not open."""
        taken = False
        while True:
            self.wait(lambda: self.boom.get("motion") in OPENED or
                      (not taken and self.dispenser.get("cardInMouth")), "the barrier to open")
            if self.boom.get("motion") in OPENED:
                break
            card = self.take()
            taken = True
            if self.inserted is not None and card.get("data") == self.inserted:
                raise Failed("the card was handed back (refused)")
        self.wait(lambda: self.boom.get("motion") == "open", "the barrier to open")
        self.step("open")

    def drive_off(self):
        self.pause()
        self.on_loop_a = True
        self.publish(BARRIER_CONTROL, {"cmd": "loop", "loop": "A", "vehicle": True})
        self.pause()
        self.set_pin(self.args.loop_pin, 0)
        self.on_loop = False
        self.pause()
        self.publish(BARRIER_CONTROL, {"cmd": "loop", "loop": "A", "vehicle": False})
        self.on_loop_a = False
        self.step("drive-off")
        self.wait(lambda: self.boom.get("motion") == "closed", "the barrier to close")
        self.step("closed")

    def turned_away(self):
        # A boom that opens instead is the answer: no card will come back.
        self.wait(lambda: self.boom_opened or self.dispenser.get("cardInMouth"), "a card in the mouth")
        if self.boom_opened:
            raise Failed("the barrier opened")
        self.take()
        if self.boom_opened:
            raise Failed("the barrier opened")
        self.pause()
        self.set_pin(self.args.loop_pin, 0)
        self.on_loop = False
        self.step("turned-away")

    # --- Roads ----------------------------------------------------------------

    def run(self):
        self.connect()
        self.wait(lambda: self.boom, "barrier.py's boom", seconds=min(5, self.args.wait_s))
        if self.boom.get("motion") != "closed":
            raise Failed("the barrier is %s" % self.boom.get("motion"))
        with self.changed:
            self.boom_opened = False
        if self.args.json:
            simlib.announce_ready()
        self.tell_cameras()
        self.pause()
        self.arrive()
        self.pause()
        if self.args.road == "entry":
            self.press()
            self.take()
        else:
            self.insert()
        self.through()

    def through(self):
        """What follows the hand-over: through the boom, or away refused."""
        if self.args.road == "exit" and self.args.expect == "refused":
            self.turned_away()
            return
        self.wait_open()
        self.drive_off()


def finish(lane):
    """On Ctrl-C: a truck the terminal is serving drives on, any other leaves."""
    if lane.committed:
        sys.stderr.write("passage: Ctrl-C: the truck finishes its passage first (Ctrl-C again to leave at once)\n")
        sys.stderr.flush()
        try:
            lane.through()
            return
        except (Failed, OSError) as error:
            sys.stderr.write("passage: the passage could not be finished: %s\n" % error)
        except KeyboardInterrupt:
            pass
    lane.leave()


def main():
    parser = argparse.ArgumentParser(description="Plays one truck through the terminal against the simulators.")
    simlib.add_common_arguments(parser)
    parser.add_argument("--gpio", required=True, help="the GPIO stand-in's directory (GATE_GPIO_DIR)")
    parser.add_argument("--road", required=True, choices=["entry", "exit"], help="entry or exit terminal")
    parser.add_argument("--expect", default="open", choices=["open", "refused"],
                        help="open: the truck passes (default); refused: the exit hands the card back "
                             "and the truck leaves without the barrier opening")
    parser.add_argument("--plate", help="the plate the plate cameras read")
    parser.add_argument("--container", help="the container code the container cameras read")
    parser.add_argument("--card-uid", help="exit: insert the card with this uid that a driver took")
    parser.add_argument("--card", type=json.loads, help="exit: insert this card (a JSON object)")
    parser.add_argument("--dispenser", default="deva/dispenser", help="dispenser base topic")
    parser.add_argument("--loop-pin", type=int, default=1, help="GPIO pin of the loop detector (default 1)")
    parser.add_argument("--button-pin", type=int, default=0, help="GPIO pin of the push button (default 0)")
    parser.add_argument("--step-ms", type=int, default=500, help="the driver's pause between steps (default 500)")
    parser.add_argument("--wait-s", type=float, default=30, help="longest wait for the terminal (default 30)")
    parser.add_argument("--json", action="store_true",
                        help="print each step as a JSON line (for scripts and tests), after a \"ready\" line")
    args = parser.parse_args()
    if args.road == "entry" and args.expect == "refused":
        parser.error("--expect refused is for the exit road: a refused entry shows nothing to wait for")
    if args.card is not None and not isinstance(args.card, dict):
        parser.error("--card takes a JSON object")

    output = open(args.log, "a", encoding="utf-8") if args.log else None
    lane = Lane(args, output)
    try:
        lane.run()
    except (Failed, OSError) as error:
        try:
            lane.leave()
        except OSError as cleanup:
            error = Failed("%s; the truck could not be taken off the loop: %s" % (error, cleanup))
        lane.step("failed", error=str(error))
        return 1
    except KeyboardInterrupt:
        finish(lane)
        raise
    finally:
        lane.close()
    lane.step("done", road=args.road, expect=args.expect)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        # Ctrl-C is how a developer ends a passage played by hand: the truck is
        # off the loop and the lane closed on the way out of main(), nothing is
        # left to report.
        sys.stderr.write("passage: stopped (Ctrl-C)\n")
        sys.exit(130)
