"""A client of the bench's peer sockets (bench/README.md), for the socket
simulators' own checks: the HDMI bridge on /dev/i2c-0 and the FM tuner on
/dev/qmvradio.

Runs inside a unit (bench exec ... -- /usr/bin/python3 /tmp/peer_client.py JOB)
and prints one JSON list, one result per step of JOB.  JOB is a JSON list of
steps [NAME, ARG...]:

  I2C, on one connection to /dev/i2c-0 (opened by the first step that needs it):
    ["w", reg, value] / ["wn", reg, hexdata]   plain write to 0x2B -> status
    ["r", reg, n]                              register read -> [status, hexdata]
    ["raw", hexrequest]                        any request -> hexanswer
    ["at", addr]                               slave address of the steps after it
    bridge sequences (as the LT6911C is driven): ["chipid"] -> [statuses, id],
    ["config"], ["prologue"] -> [statuses, value read], ["erase"],
    ["write", addr, hex16], ["writeend"], ["read", addr, n] -> [statuses, hexdata]
    ["update", path] a whole bridge update with the firmware file at path, as
                     the updater drives it (chip id, configuration, key read,
                     erase, firmware with 0xff over the key block, read-back,
                     key write-back with 0xff after the key) -> {"id", "key"
                     (hex), "readback" (hex), "transactions", "failed",
                     "seconds" (the transfers' time, from the first to the last),
                     "bus_bits" (what the same transfers take on an I2C bus, in
                     clock periods: 9 for each byte with its acknowledge, the
                     address bytes included, 1 for each start or repeated start
                     and 1 for the stop)}
    ["busyopen", seconds]  while one connection writes without a pause for
                     that long, another opens -> seconds until its open status
  FM tuner:
    ["insmod"]          probe insmod /lib/modules/nxp685x_fm.ko -> its output
    ["wait", seconds]   -> seconds until /dev/qmvradio exists, or null
    ["fmopen"]          -> the open status;  ["fmclose"]
    ["ioctl", request, hexbuffer?] -> [status, hexbuffer]
  both:
    ["stat", path] -> true when the path exists;  ["open", path] -> status
    ["sleep", seconds]
"""
import json
import os
import socket
import struct
import subprocess
import sys
import time

I2C = "/dev/i2c-0"
FM = "/dev/qmvradio"
conns = {}
slave = [0x2B]


def connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.settimeout(5)
    s.connect(path)
    status = s.recv(1)[0]
    if status:
        s.close()
    else:
        conns[path] = s
    return status


def connect_new(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.settimeout(5)
    s.connect(path)
    if s.recv(1)[0]:
        raise SystemExit("open of %s failed" % path)
    return s


def ask(path, request):
    if path not in conns:
        status = connect(path)
        if status:
            raise SystemExit("open of %s failed: %d" % (path, status))
    s = conns[path]
    s.send(request)
    return s.recv(1 << 20)


def write(data):
    return ask(I2C, b"W" + struct.pack("<BH", slave[0], len(data)) + bytes(data))[0]


def read(reg, n):
    req = b"T\x02" + struct.pack("<BBH", slave[0], 0, 1) + bytes([reg]) + struct.pack("<BBH", slave[0], 1, n)
    a = ask(I2C, req)
    return a[0], a[1:]


def w(reg, value):
    return write([reg, value])


def regs(pairs):
    return [w(r, v) for r, v in pairs]


def addr_bytes(a):
    return [(0x5B, a >> 16 & 0xFF), (0x5C, a >> 8 & 0xFF), (0x5D, a & 0xFF)]


KEY, KEY_LEN = 0x6000, 286


class Update:
    """The bridge update's traffic, every transaction's status counted."""

    def __init__(self):
        self.count = 0
        self.failed = 0
        self.bus_bits = 0

    def send(self, request):
        a = ask(I2C, request)
        self.count += 1
        if request[0:1] == b"W":
            self.bus_bits += 9 * (1 + len(request) - 4) + 2
        else:  # a write of the register, then the read
            self.bus_bits += 9 * (2 + 1 + struct.unpack_from("<H", request, 9)[0]) + 3
        if a[0]:
            self.failed += 1
        return a

    def regs(self, pairs):
        for r, v in pairs:
            self.send(b"W" + struct.pack("<BHBB", slave[0], 2, r, v))

    def read(self, reg, n):
        a = self.send(b"T\x02" + struct.pack("<BBH", slave[0], 0, 1) + bytes([reg])
                      + struct.pack("<BBH", slave[0], 1, n))
        return a[1:] if a[0] == 0 else bytes(n)

    def prologue(self):
        self.regs([(0xFF, 0x80), (0xEE, 0x01), (0xFF, 0x90)])
        v = self.read(0x02, 1)[0]
        self.regs([(0x02, v & 0xDF), (0x02, v | 0x20), (0xFF, 0x80), (0x5A, 0x86), (0x5A, 0x82)])

    def read_chunk(self, a, n):
        self.regs([(0x5E, 0x6F), (0x5A, 0xA2), (0x5A, 0x82)] + addr_bytes(a)
                  + [(0x5A, 0x92), (0x5A, 0x82), (0x58, 0x01)])
        return self.read(0x5F, n)

    def write_chunk(self, a, data):
        self.regs([(0x5A, 0x86), (0x5A, 0x82), (0x5E, 0xEF), (0x5A, 0xA2), (0x5A, 0x82), (0x58, 0x01)])
        self.send(b"W" + struct.pack("<BH", slave[0], 17) + b"\x59" + data)
        self.regs(addr_bytes(a) + [(0x5E, 0xE0), (0x5A, 0x92), (0x5A, 0x82)])

    def run(self, path):
        with open(path, "rb") as f:
            fw = f.read()
        start = time.monotonic()
        self.regs([(0xFF, 0x80), (0xEE, 0x01), (0xFF, 0xA0)])
        chip = self.read(0x00, 1)[0] << 8 | self.read(0x01, 1)[0]
        out = {"id": chip}
        if chip == 0x1605:
            self.regs([(0xFF, 0x80), (0xEE, 0x01), (0x5A, 0x82), (0x5E, 0xC0), (0x58, 0x00),
                       (0x59, 0x51), (0x5A, 0x92), (0x5A, 0x82)])
            self.prologue()
            key = b"".join(self.read_chunk(KEY + 16 * k, 16 if k < 17 else 14) for k in range(18))
            self.regs([(0xFF, 0x80), (0xEE, 0x01), (0x5A, 0x82), (0x5A, 0x86), (0x5A, 0x82),
                       (0x5B, 0), (0x5C, 0), (0x5D, 0), (0x5A, 0x83), (0x5A, 0x82)])
            # NOR programming only clears bits: 0xff over the key block, so
            # that the key written back lands exactly.
            image = bytearray(fw + b"\xff" * (-len(fw) % 16))
            end = min(len(image), KEY + KEY_LEN)
            if end > KEY:
                image[KEY:end] = b"\xff" * (end - KEY)
            self.prologue()
            for a in range(0, len(image), 16):
                self.write_chunk(a, bytes(image[a:a + 16]))
            self.regs([(0x5A, 0x8A), (0x5A, 0x82)])
            self.prologue()
            back = b"".join(self.read_chunk(a, min(16, len(fw) - a)) for a in range(0, len(fw), 16))
            self.prologue()
            padded = key + b"\xff" * 2
            for k in range(18):
                self.write_chunk(KEY + 16 * k, padded[16 * k:16 * k + 16])
            self.regs([(0x5A, 0x8A), (0x5A, 0x82)])
            out.update(key=key.hex(), readback=back.hex())
        out.update(transactions=self.count, failed=self.failed, seconds=time.monotonic() - start,
                   bus_bits=self.bus_bits)
        return out


def step(s):
    name, args = s[0], s[1:]
    if name == "w":
        return w(args[0], args[1])
    if name == "wn":
        return write([args[0]] + list(bytes.fromhex(args[1])))
    if name == "r":
        st, data = read(args[0], args[1])
        return [st, data.hex()]
    if name == "raw":
        return ask(I2C, bytes.fromhex(args[0])).hex()
    if name == "at":
        slave[0] = args[0]
        return None
    if name == "chipid":
        st = regs([(0xFF, 0x80), (0xEE, 0x01), (0xFF, 0xA0)])
        s0, hi = read(0x00, 1)
        s1, lo = read(0x01, 1)
        return [st + [s0, s1], (hi[0] << 8 | lo[0]) if hi and lo else None]
    if name == "config":
        return regs([(0xFF, 0x80), (0xEE, 0x01), (0x5A, 0x82), (0x5E, 0xC0), (0x58, 0x00),
                     (0x59, 0x51), (0x5A, 0x92), (0x5A, 0x82)])
    if name == "prologue":
        st = regs([(0xFF, 0x80), (0xEE, 0x01), (0xFF, 0x90)])
        s, v = read(0x02, 1)
        v = v[0] if v else 0
        st += [s] + regs([(0x02, v & 0xDF), (0x02, v | 0x20), (0xFF, 0x80), (0x5A, 0x86), (0x5A, 0x82)])
        return [st, v]
    if name == "erase":
        return regs([(0xFF, 0x80), (0xEE, 0x01), (0x5A, 0x82), (0x5A, 0x86), (0x5A, 0x82),
                     (0x5B, 0), (0x5C, 0), (0x5D, 0), (0x5A, 0x83), (0x5A, 0x82)])
    if name == "write":
        data = bytes.fromhex(args[1])
        st = regs([(0x5A, 0x86), (0x5A, 0x82), (0x5E, 0xEF), (0x5A, 0xA2), (0x5A, 0x82), (0x58, 0x01)])
        st.append(write([0x59] + list(data)))
        st += regs(addr_bytes(args[0]) + [(0x5E, 0xE0), (0x5A, 0x92), (0x5A, 0x82)])
        return st
    if name == "writeend":
        return regs([(0x5A, 0x8A), (0x5A, 0x82)])
    if name == "read":
        st = regs([(0x5E, 0x6F), (0x5A, 0xA2), (0x5A, 0x82)] + addr_bytes(args[0]) +
                  [(0x5A, 0x92), (0x5A, 0x82), (0x58, 0x01)])
        s, data = read(0x5F, args[1])
        return [st + [s], data.hex()]
    if name == "update":
        return Update().run(args[0])
    if name == "busyopen":
        import threading
        first = connect_new(I2C)
        stop = time.monotonic() + args[0]

        def hammer():
            while time.monotonic() < stop:
                first.send(b"W" + struct.pack("<BHBB", 0x2B, 2, 0x5A, 0x82))
                first.recv(16)
        t = threading.Thread(target=hammer)
        t.start()
        time.sleep(0.2)
        start = time.monotonic()
        second = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        second.settimeout(10)
        second.connect(I2C)
        second.recv(1)
        took = time.monotonic() - start
        t.join()
        return took
    if name == "insmod":
        p = subprocess.run(["probe", "insmod", "/lib/modules/nxp685x_fm.ko"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        return p.stdout.decode()
    if name == "wait":
        start = time.monotonic()
        while not os.path.lexists(FM):
            if time.monotonic() - start > args[0]:
                return None
            time.sleep(0.005)
        return time.monotonic() - start
    if name == "fmopen":
        return connect(FM)
    if name == "fmclose":
        conns.pop(FM).close()
        return None
    if name == "ioctl":
        buf = bytes.fromhex(args[1]) if len(args) > 1 else bytes(256)
        a = ask(FM, b"I" + struct.pack("<I", args[0]) + buf)
        return [a[0], a[1:].hex()]
    if name == "stat":
        return os.path.lexists(args[0])
    if name == "open":
        return connect(args[0])
    if name == "sleep":
        time.sleep(args[0])
        return None
    raise SystemExit("unknown step %r" % name)


print(json.dumps([step(s) for s in json.loads(sys.argv[1])]))
