#!/usr/bin/python3
"""Barrier controller simulator: a Modbus TCP server that behaves like the lane's
barrier controller, for the tests and the demo.

Holding registers of the unit (default 1; other units get no answer):
  0     command: 1 open, 4 priority open, 2 close, 0 delete the active command
  1, 2  status word, high and low half:
          bit 0 ready (no error), 1 error present, 2 homing not performed,
          4 control temperature exceeded, 13 priority command active,
          20 boom closed, 21 closing, 22 opening, 23 open,
          24-31 boom angle in degrees
  3, 4  unused (0)
  5, 6  loop A and loop B words: bit 0 vehicle, 12 short-circuit,
        13 inactive, 15 error

The boom swings between 0 and 90 degrees in --move-ms. A priority command
holds the boom: a close is ignored until the command is deleted. A vehicle
leaving loop A closes an open boom, as the controller's loop logic does.

The controller listens on --listen-host and --listen-port (0 picks a free
port). Control messages are JSON objects on the MQTT topic sim/barrier/control
of the broker given with --host and --port:
  {"cmd": "errors", "mask": 6}           error bits 1, 2 and 4 of the status
  {"cmd": "priority", "on": true}        priority mode from the controller's key switch
  {"cmd": "loop", "loop": "A", "vehicle": true, "short": false,
   "error": false, "inactive": false}    a loop's state, or "word": 4097
  {"cmd": "status", "word": 1073741825}  a fixed status word; without "word" the model again
  {"cmd": "silent", "on": true}          read requests and drop them unanswered
  {"cmd": "delay", "ms": 1500}           answer every request late
  {"cmd": "reply", "mode": "exception"}  "exception" to every request, "short" read
                                         replies (two registers), or "normal"
  {"cmd": "drop"}                        close every client connection
  {"cmd": "restart", "downMs": 2000}     stop listening, listen again later
A message that is no such object is logged and ignored.

The boom's motion ("closed", "opening", "open" or "closing"), its angle and
the priority flag are published retained on sim/barrier/boom at start and on
every change, so that a driver (sim/passage.py) can wait for the boom.

Standard output carries {"event": "listening", "address", "port"} whenever the
controller (again) listens, and "ready" once it listens and follows its control
topic. The "ready" line and --log are those of every simulator here
(simlib.py); the log has one line per Modbus request ("unit", "function",
"address" and "count", "value" or "values").
"""

import argparse
import asyncio
import json
import logging
import sys

import paho.mqtt.client as mqtt
from pymodbus.datastore import ModbusServerContext, ModbusSlaveContext
from pymodbus.exceptions import NoSuchSlaveException
from pymodbus.pdu import ModbusExceptions
from pymodbus.register_read_message import ReadHoldingRegistersResponse
from pymodbus.server.async_io import ModbusConnectedRequestHandler, ModbusTcpServer

import simlib

CONTROL_TOPIC = simlib.control_topic("barrier")
BOOM_TOPIC = "sim/barrier/boom"
REGISTER_COUNT = 16
STEP_MS = 100
FULL_ANGLE = 90

READY = 1 << 0
ERROR_BITS = (1 << 1) | (1 << 2) | (1 << 4)
PRIORITY = 1 << 13
CLOSED, CLOSING, OPENING, OPEN = (1 << 4), (1 << 5), (1 << 6), (1 << 7)  # of register 1

LOOP_VEHICLE = 1 << 0
LOOP_SHORT = 1 << 12
LOOP_INACTIVE = 1 << 13
LOOP_ERROR = 1 << 15

log = logging.getLogger("barrier-sim")


class Controller:
    """The controller's registers and its boom."""

    def __init__(self, move_ms):
        self.command = 0
        self.motion = "closed"
        self.angle = 0
        self.priority = False
        self.errors = 0
        self.loops = {"A": 0, "B": 0}
        self.raw_status = None
        self.step = FULL_ANGLE * STEP_MS / max(move_ms, STEP_MS)
        # Called with the motion whenever it (or the priority) changes.
        self.on_change = lambda: None

    def status(self):
        if self.raw_status is not None:
            return self.raw_status
        low = self.errors | (READY if not self.errors else 0) | (PRIORITY if self.priority else 0)
        high = {"closed": CLOSED, "closing": CLOSING, "opening": OPENING, "open": OPEN}[self.motion]
        high |= int(self.angle) << 8
        return (high << 16) | low

    def register(self, address):
        status = self.status()
        return {
            0: self.command,
            1: status >> 16,
            2: status & 0xFFFF,
            5: self.loops["A"],
            6: self.loops["B"],
        }.get(address, 0)

    def write(self, address, value):
        if address != 0:
            log.warning("write of %d to read-only register %d ignored", value, address)
            return
        self.command = value
        if value == 1:
            log.info("command open")
            self.move("opening")
        elif value == 4:
            log.info("command priority open")
            self.priority = True
            self.move("opening")
            self.on_change()
        elif value == 2:
            if self.priority:
                log.info("command close ignored: a priority command is active")
            else:
                log.info("command close")
                self.move("closing")
        elif value == 0:
            log.info("command deleted")
            self.priority = False
            self.on_change()
        else:
            log.warning("unknown command %d ignored", value)

    def move(self, direction):
        if direction == "opening" and self.motion not in ("open", "opening"):
            self.motion = "opening"
            self.on_change()
        elif direction == "closing" and self.motion not in ("closed", "closing"):
            self.motion = "closing"
            self.on_change()

    def tick(self):
        if self.motion == "opening":
            self.angle = min(FULL_ANGLE, self.angle + self.step)
            if self.angle >= FULL_ANGLE:
                self.motion = "open"
                log.info("boom open")
                self.on_change()
        elif self.motion == "closing":
            self.angle = max(0, self.angle - self.step)
            if self.angle <= 0:
                self.motion = "closed"
                log.info("boom closed")
                self.on_change()

    def boom(self):
        return {"motion": self.motion, "angle": int(self.angle), "priority": self.priority}

    def set_loop(self, name, word):
        left = self.loops[name] & LOOP_VEHICLE and not word & LOOP_VEHICLE
        self.loops[name] = word
        if name == "A" and left and not self.priority:
            self.move("closing")


class Registers(ModbusSlaveContext):
    """Holding registers read from and written to the controller model."""

    def __init__(self, controller):
        super().__init__(zero_mode=True)
        self.controller = controller

    def validate(self, fc_as_hex, address, count=1):
        return fc_as_hex in (3, 6, 16) and 0 <= address and address + count <= REGISTER_COUNT

    def getValues(self, fc_as_hex, address, count=1):
        return [self.controller.register(a) for a in range(address, address + count)]

    def setValues(self, fc_as_hex, address, values):
        for offset, value in enumerate(values):
            self.controller.write(address + offset, value)


class Handler(ModbusConnectedRequestHandler):
    """Answers requests as the link's fault settings say."""

    def execute(self, request, *addr):
        link = self.server.link
        link.requests.record("modbus", unit=request.unit_id, function=request.function_code,
                             **{key: getattr(request, key) for key in ("address", "count", "value", "values")
                                if hasattr(request, key)})
        if link.silent:
            return
        try:
            context = self.server.context[request.unit_id]
        except NoSuchSlaveException:
            return
        if link.reply == "exception":
            response = request.doException(ModbusExceptions.SlaveFailure)
        else:
            response = request.execute(context)
            if link.reply == "short" and isinstance(response, ReadHoldingRegistersResponse):
                response.registers = response.registers[:2]
        response.transaction_id = request.transaction_id
        response.unit_id = request.unit_id
        if link.delay_ms > 0:
            asyncio.get_running_loop().call_later(link.delay_ms / 1000, self.send_late, response, addr)
        else:
            self.send(response, *addr)

    def send_late(self, response, addr):
        if not self.transport.is_closing():
            self.send(response, *addr)


class ModbusLink:
    """The controller's Modbus TCP side, with the faults a test can switch on."""

    def __init__(self, controller, host, port, unit, requests):
        self.requests = requests
        self.context = ModbusServerContext(slaves={unit: Registers(controller)}, single=False)
        self.host = host
        self.port = port
        self.server = None
        self.task = None
        self.silent = False
        self.delay_ms = 0
        self.reply = "normal"

    async def start(self):
        self.server = ModbusTcpServer(
            self.context, address=(self.host, self.port), handler=Handler, allow_reuse_address=True
        )
        self.server.link = self
        self.task = asyncio.create_task(self.server.serve_forever())
        await self.server.serving
        self.port = self.server.server.sockets[0].getsockname()[1]

    def drop(self):
        if self.server:
            for connection in list(self.server.active_connections.values()):
                connection.transport.close()

    async def stop(self):
        if not self.server:
            return
        self.drop()
        await self.server.server_close()
        self.task.cancel()
        self.server = None


class Simulator:
    def __init__(self, args):
        self.controller = Controller(args.move_ms)
        self.link = ModbusLink(self.controller, args.listen_host, args.listen_port, args.unit,
                               simlib.RequestLog(args.log))
        self.loop = None

    def announce(self):
        simlib.print_event(event="listening", address=self.link.host, port=self.link.port)

    async def run_boom(self):
        while True:
            await asyncio.sleep(STEP_MS / 1000)
            self.controller.tick()

    async def restart(self, down_ms):
        await self.link.stop()
        await asyncio.sleep(down_ms / 1000)
        await self.link.start()
        self.announce()

    def control(self, payload):
        try:
            self.apply(*simlib.parse_control(payload))
        except (ValueError, TypeError, KeyError) as error:
            log.error("control message %r refused: %s", payload[:200], error)

    def apply(self, command, message):
        controller = self.controller
        if command == "errors":
            controller.errors = int(message["mask"]) & ERROR_BITS
        elif command == "priority":
            controller.priority = bool(message["on"])
            controller.on_change()
        elif command == "loop":
            name = message["loop"]
            if name not in controller.loops:
                raise ValueError(f"no loop {name}")
            if "word" in message:
                word = int(message["word"]) & 0xFFFF
            else:
                word = (
                    (LOOP_VEHICLE if message.get("vehicle") else 0)
                    | (LOOP_SHORT if message.get("short") else 0)
                    | (LOOP_INACTIVE if message.get("inactive") else 0)
                    | (LOOP_ERROR if message.get("error") else 0)
                )
            controller.set_loop(name, word)
        elif command == "status":
            word = message.get("word")
            controller.raw_status = None if word is None else int(word) & 0xFFFFFFFF
        elif command == "silent":
            self.link.silent = bool(message["on"])
        elif command == "delay":
            self.link.delay_ms = max(0, int(message["ms"]))
        elif command == "reply":
            if message["mode"] not in ("normal", "exception", "short"):
                raise ValueError(f"no reply mode {message['mode']}")
            self.link.reply = message["mode"]
        elif command == "drop":
            self.link.drop()
        elif command == "restart":
            asyncio.create_task(self.restart(max(0, int(message.get("downMs", 0)))))
        else:
            raise ValueError(f"unknown command {command!r}")
        log.info("control: %s", json.dumps(message))

    async def connect_control(self, host, port):
        subscribed = asyncio.Event()
        client = mqtt.Client(client_id=f"barrier-sim-{self.link.port}")

        def on_connect(client_, userdata, flags, rc):
            if rc == 0:
                client_.subscribe(CONTROL_TOPIC, qos=1)
                # A broker that was restarted has forgotten the retained boom.
                self.loop.call_soon_threadsafe(lambda: self.controller.on_change())
            else:
                log.error("broker refused the connection: %s", mqtt.connack_string(rc))

        def on_subscribe(client_, userdata, mid, granted):
            self.loop.call_soon_threadsafe(subscribed.set)

        def on_message(client_, userdata, message):
            self.loop.call_soon_threadsafe(self.control, message.payload.decode("utf-8", "replace"))

        client.on_connect = on_connect
        client.on_subscribe = on_subscribe
        client.on_message = on_message
        client.connect_async(host, port)
        client.loop_start()
        await subscribed.wait()

        def publish_boom():
            client.publish(BOOM_TOPIC, json.dumps(self.controller.boom()), qos=1, retain=True)
        self.controller.on_change = publish_boom
        publish_boom()
        return client

    async def main(self, host, port):
        self.loop = asyncio.get_running_loop()
        await self.link.start()
        client = await self.connect_control(host, port)
        self.announce()
        simlib.announce_ready()
        try:
            await self.run_boom()
        finally:
            client.loop_stop()


def main():
    parser = argparse.ArgumentParser(description="Barrier controller simulator (Modbus TCP)")
    simlib.add_common_arguments(parser)
    parser.add_argument("--listen-host", default="127.0.0.1", help="address the controller listens on")
    parser.add_argument("--listen-port", type=int, default=1502, help="Modbus TCP port, 0 for a free one")
    parser.add_argument("--unit", type=int, default=1, help="Modbus unit id the controller answers")
    parser.add_argument("--move-ms", type=int, default=4000, help="time the boom takes to open or close")
    parser.add_argument("--verbose", action="store_true", help="log every control and command")
    args = parser.parse_args()

    logging.basicConfig(
        stream=sys.stderr,
        level=logging.INFO if args.verbose else logging.WARNING,
        format="barrier-sim: %(levelname)s %(message)s",
        force=True,
    )
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
    try:
        asyncio.run(Simulator(args).main(args.host, args.port))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
