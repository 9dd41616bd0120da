"""The host's side of the DVD controller link, for the DVD simulator's own checks.

Runs inside a unit (bench exec ... --dvd SPEC -- /usr/bin/python3 /tmp/dvd_host.py JOB),
talks to /dev/ttyS1 and the reset line /sys/zeqver/reset8288 as the program
would, and prints one JSON object with what it saw.  JOB is JSON:

  {"do": "words", "steps": [...]}   single operations: ["pulse"], ["sync"],
        ["W", addr, value], ["R", addr], ["w", value], ["flush"], ["raw", hex],
        ["baud", speed]; each gives one entry of "results"
  {"do": "config"}                  the SDRAM configuration; "geometry" or "failed"
  {"do": "latency", "count": N}     N timed word commands after the sync
  {"do": "update", "rom": PATH, "loader": PATH, "until": STAGE}
                                    the whole update; stops after STAGE when given

Timings are shorter than the program's where only the peer's answer matters.
"""
import json
import os
import select
import struct
import sys
import termios
import time

PORT = "/dev/ttyS1"
RESET = "/sys/zeqver/reset8288"
REG = 0xBFFE8000
REG2 = 0xBFFE0000
SDRAM = 0xA0000000
FLUSH = REG + 0x130
GEOMETRY = REG + 0x34C
PATTERN = 0x01234567


class Link:
    def __init__(self, baud=115200):
        self.fd = None
        self.latency_us = []
        self.open(baud)

    def open(self, baud):
        if self.fd is not None:
            os.close(self.fd)
        self.fd = os.open(PORT, os.O_RDWR | os.O_NOCTTY)
        a = termios.tcgetattr(self.fd)
        a[0] &= ~(termios.INPCK | termios.INLCR | termios.ICRNL | termios.IXON | termios.IXANY
                  | termios.IXOFF | termios.ISTRIP | termios.IGNCR)
        a[1] &= ~(termios.OPOST | termios.ONLCR | termios.OCRNL)
        a[2] &= ~(termios.CSIZE | termios.CSTOPB | termios.PARENB)
        a[2] |= termios.CS8 | termios.CREAD | termios.CLOCAL
        a[3] &= ~(termios.ISIG | termios.ICANON | termios.ECHO | termios.ECHOE)
        a[4] = a[5] = getattr(termios, "B%d" % baud)
        a[6][termios.VMIN] = 1
        a[6][termios.VTIME] = 0
        # As the program does: pending input dropped before and after.
        termios.tcflush(self.fd, termios.TCIFLUSH)
        termios.tcsetattr(self.fd, termios.TCSANOW, a)
        termios.tcflush(self.fd, termios.TCIFLUSH)

    def send(self, data):
        os.write(self.fd, data)

    def read_one(self, timeout):
        r, _, _ = select.select([self.fd], [], [], max(0.0, timeout))
        return os.read(self.fd, 1)[0] if r else None

    def read_some(self, n, window):
        """Up to n bytes within `window` s."""
        got = b""
        end = time.monotonic() + window
        while len(got) < n:
            c = self.read_one(end - time.monotonic())
            if c is None:
                break
            got += bytes([c])
        return got

    def drain(self):
        termios.tcflush(self.fd, termios.TCIFLUSH)

    def wait_for(self, want, window):
        """True when the byte `want` arrives within `window` s (others skipped)."""
        end = time.monotonic() + window
        while True:
            c = self.read_one(end - time.monotonic())
            if c is None:
                return False
            if c == want:
                return True

    def command(self, frame, answer_len, window=0.05):
        """One word command: input left over is dropped first; the answer's
        bytes as they came within the window, and the first byte's latency."""
        self.drain()
        t0 = time.monotonic_ns()
        self.send(frame)
        first = self.read_one(window)
        if first is None:
            return b""
        self.latency_us.append((time.monotonic_ns() - t0) / 1000)
        return bytes([first]) + self.read_some(answer_len - 1, window)

    def write_word(self, addr, value, tries=5):
        for _ in range(tries):
            if self.command(struct.pack("<cII", b"W", addr, value), 1) == b"W":
                return True
        return False

    def read_word(self, addr, tries=5):
        for _ in range(tries):
            a = self.command(struct.pack("<cI", b"R", addr), 5)
            if len(a) == 5 and a[0:1] == b"R":
                return struct.unpack("<I", a[1:])[0]
        return None

    def flush(self, window=0.3):
        """The bus buffer's flush: write 3, then poll its busy bit."""
        if not self.write_word(FLUSH, 3):
            return False
        end = time.monotonic() + window
        while time.monotonic() < end:
            self.write_word(FLUSH, 3, tries=1)
            v = self.read_word(FLUSH, tries=1)
            if v is not None and not v & 1:
                return True
        return False


def reset_line(text):
    with open(RESET, "w") as f:
        f.write(text)


def pulse_and_sync(link, hold=0.05, window=0.3, cycles=3):
    """Reset cycles: hold the chip in reset, then bursts of 'a' around the
    release until the boot ROM answers 'a'."""
    for _ in range(cycles):
        reset_line("setio0")
        time.sleep(hold)
        end = time.monotonic() + window
        while time.monotonic() < end:
            for _ in range(10):
                link.send(b"a")
                time.sleep(0.0001)
            reset_line("setio1")
            time.sleep(0.001)
            for _ in range(5):
                link.send(b"a")
                time.sleep(0.0001)
            time.sleep(0.001)
            if link.read_one(0.001) == ord("a"):
                # The answers to the rest of the burst may still be on their
                # way: let them come before they are dropped.
                time.sleep(0.02)
                link.drain()
                return True
    return False


# The DRAM controller's register steps before the probes: (step, op, register, value).
CONFIG = [
    (0, "or", REG + 0x14C0, 0x40), (2, "or", REG + 0x980, 0x40), (4, "or", REG + 0x9A0, 0x40),
    (6, "or", REG + 0x9C0, 0x40), (8, "W", REG + 0x70, 0x587F), (9, "R", REG + 0x70, None),
    (10, "W", REG + 0x44, 0x40B5), (11, "W", REG + 0x48, 0x0100), (13, "W", REG + 0x1880, 0xFFFF),
    (14, "W", REG + 0x1884, 1), (15, "W", REG + 0x1888, 0), (16, "W", REG + 0x188C, 0xFFC0),
    (17, "W", REG + 0x18A0, 0xFFFF), (18, "W", REG + 0x18A4, 0x1007), (19, "W", REG + 0x70, 0x587F),
    (20, "R", REG + 0x70, None), (21, "W", GEOMETRY, 0x1AB7), (22, "W", REG2 + 0x2F80, 0x2408),
    (23, "W", REG + 0x64, 0x1000), (24, "W", REG + 0x378, 8), (25, "W", REG + 0x37C, 0x5420),
    (26, "W", REG + 0x14, 0x10), (27, "W", REG + 0x18, 0x28), (28, "W", REG + 0x1C, 0x39),
    (29, "W", REG + 0x300, 0x013D), (30, "W", REG + 0x304, 0x11A7), (31, "W", REG + 0x308, 0x33),
    (32, "W", REG + 0x310, 1), (33, "W", REG + 0x330, 0x34C3), (34, "W", REG + 0x374, 0),
    (35, "W", REG + 0x314, 0x0500), (36, "W", REG + 0x30C, 0), (37, "R", REG + 0x44, None),
    (38, "W", REG + 0x300, 0x013D), (39, "W", REG + 0x304, 0x19A7), (42, "W", REG + 0x308, 0x33),
    (43, "W", REG + 0x310, 1), (44, "W", REG + 0x330, 0x34C3), (45, "W", REG + 0x314, 0x0541),
    (47, "W", REG + 0x30C, 1),
]


def probe(link, geometry, offsets, step):
    """Writes the pattern at each offset in turn; the index of the first one
    that shows at the base, or a failure."""
    if not link.write_word(GEOMETRY, geometry) or not link.write_word(SDRAM, 0):
        return {"failed": step - 2}
    for i, off in enumerate(offsets):
        if not link.write_word(SDRAM + off, PATTERN):
            return {"failed": step}
        if not link.flush():
            return {"failed": step + 1}
        v = link.read_word(SDRAM)
        if v is None:
            return {"failed": step + 2}
        if v == PATTERN:
            return {"found": i}
    return {"failed": "no alias"}


def config(link):
    for step, op, reg, value in CONFIG:
        if op == "or":
            v = link.read_word(reg)
            if v is None:
                return {"failed": step}
            if not link.write_word(reg, v | value):
                return {"failed": step + 1}
        elif op == "R":
            if link.read_word(reg) is None:
                return {"failed": step}
        elif not link.write_word(reg, value):
            return {"failed": step}
    time.sleep(0.1)
    p1 = probe(link, 0x1ADD, [1 << (n + 3) for n in range(6, 15)], 50)
    if "found" not in p1:
        return p1
    p2 = probe(link, 0x1AF5, [1 << (m + 9) for m in range(6, 15)], 55)
    if "found" not in p2:
        return p2
    n, m = 6 + p1["found"], 6 + p2["found"]
    if not link.write_word(GEOMETRY, 0x1A15) or not link.write_word(SDRAM, 0):
        return {"failed": 58}
    if not link.write_word(SDRAM + 0x400, PATTERN):
        return {"failed": 60}
    if not link.flush():
        return {"failed": "probe 3 flush"}
    w = link.read_word(SDRAM)
    if w is None:
        return {"failed": 61}
    geometry = 0xA00 | m << 4 | n | (0x1000 if w == 0 else 0)
    if not link.write_word(GEOMETRY, geometry):
        return {"failed": 62}
    return {"geometry": geometry}


def packages(rom):
    """The ROM's 4096-byte frames: index, 4090 data bytes (the last: what
    remains and (size AND 3) bytes 0xFF), the sum of the 16-bit words."""
    frames, off = [], 0
    while off < len(rom):
        data = rom[off:off + 4090]
        if len(data) < 4090:
            data += b"\xff" * (len(rom) & 3)
        head = struct.pack("<H", off // 4090) + data
        total = sum(struct.unpack("<%dH" % (len(head) // 2), head)) & 0xFFFFFFFF
        frames.append((head + struct.pack("<I", total)).ljust(4096, b"\x00"))
        off += 4090
    return frames


def update(job):
    out = {"stage": None}
    with open(job["rom"], "rb") as f:
        rom = f.read()
    with open(job["loader"], "rb") as f:
        loader = f.read()
    until = job.get("until")
    link = Link(115200)

    def done(stage):
        out["stage"] = stage
        out["latency_us"] = link.latency_us
        return stage == until

    if not pulse_and_sync(link):
        return out
    if done("sync"):
        return out
    out.update(config(link))
    if "geometry" not in out or done("config"):
        return out
    link.send(b"C")
    for off, value in ((0x18FFC, 0), (0x18FF8, 0), (0x18FF4, 0), (0x18FF0, 0), (0x18FEC, 0),
                       (0x18FE8, 115200)):
        if not link.write_word(SDRAM + off, value):
            out["failed"] = "param %x" % off
            return out
    padded = loader + b"\x00" * (-len(loader) % 4)
    words = struct.unpack("<%dI" % (len(padded) // 4), padded)
    link.write_word(SDRAM + 0x19000, words[0])
    link.send(b"".join(b"w" + struct.pack("<I", w) for w in words[1:]))
    link.flush(window=3)
    time.sleep(0.05)
    link.drain()
    link.send(b"C")
    if not link.write_word(SDRAM + 0x257FC, len(rom) + (len(rom) & 3)):
        out["failed"] = "size word"
        return out
    for off in range(0xD54, 0xD80, 4):
        link.write_word(REG + off, 0, tries=1)
    out["a8000000"] = link.read_word(0xA8000000)
    for off, value in ((0, 0x08006400), (4, 0), (8, 0)):
        link.write_word(SDRAM + off, value)
    link.flush()
    link.send(b"T")
    time.sleep(0.01)
    link.send(b"X")
    if not link.wait_for(ord("X"), job.get("x_window", 2)) or not link.wait_for(ord("Y"), 2):
        return out
    if done("start"):
        return out
    link.open(921600)
    for _ in range(job.get("speed_tries", 8)):
        link.send(b"A")
        if link.wait_for(ord("K"), 0.25):
            link.send(b"K")
            break
    else:
        return out
    if done("speed") or not link.wait_for(ord("Z"), 3) or not link.wait_for(ord("G"), 10):
        return out
    time.sleep(0.001)
    link.send(b"T")
    if done("erase") or not link.wait_for(ord("T"), 2):
        return out
    out["answers"] = []
    for frame in packages(rom):
        for _ in range(job.get("resends", 12)):
            time.sleep(job.get("pause", 0.002))
            for i in range(0, 4080, 48):
                link.send(frame[i:i + 48])
            link.send(frame[4080:])
            a = link.read_some(1, job.get("answer_window", 1.0))
            out["answers"].append(a.decode("latin-1") if a else "none")
            if a == b"O" or not a:
                break
        if out["answers"][-1] != "O":
            return out
    if done("transfer"):
        return out
    end = time.monotonic() + 3
    out["final"] = "none"
    while time.monotonic() < end:
        c = link.read_one(end - time.monotonic())
        if c is None:
            break
        if chr(c) in "EWQ":
            out["final"] = chr(c)
            break
    if out["final"] != "none":
        reset_line("setio0")
        time.sleep(0.1)
        reset_line("setio1")
    done("finish")
    return out


def latency(job):
    """`count` word commands in a row after the sync, each timed from the
    frame's write to its answer's first byte: writes and reads of a register."""
    link = Link()
    out = {"synced": pulse_and_sync(link), "answered": 0}
    reg = REG + 0x300
    for i in range(job["count"] if out["synced"] else 0):
        if i % 2:
            ok = link.read_word(reg, tries=1) is not None
        else:
            ok = link.write_word(reg, i, tries=1)
        out["answered"] += ok
    out["latency_us"] = link.latency_us
    return out


def words(job):
    link = Link(job.get("baud", 115200))
    results = []
    for step in job["steps"]:
        op = step[0]
        if op == "pulse":
            results.append(pulse_and_sync(link))
        elif op == "baud":
            link.open(step[1])
            results.append(True)
        elif op == "W":
            results.append(link.command(struct.pack("<cII", b"W", step[1], step[2]), 1).hex())
        elif op == "R":
            results.append(link.command(struct.pack("<cI", b"R", step[1]), 5).hex())
        elif op == "w":
            link.send(b"w" + struct.pack("<I", step[1]))
            results.append(link.read_some(1, 0.05).hex())
        elif op == "flush":
            results.append(link.flush())
        elif op == "raw":
            link.send(bytes.fromhex(step[1]))
            results.append(link.read_some(64, step[2] if len(step) > 2 else 0.05).hex())
    return {"results": results, "latency_us": link.latency_us}


if __name__ == "__main__":
    job = json.loads(sys.argv[1])
    rt = False
    if job.get("rt"):
        # For the latency measure: this side must not be what is late.
        try:
            os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(5))
            rt = True
        except OSError:
            pass
    if job["do"] == "config":
        link = Link()
        result = {"synced": pulse_and_sync(link)}
        if result["synced"]:
            result.update(config(link))
        print(json.dumps(result))
    else:
        print(json.dumps(dict({"words": words, "update": update, "latency": latency}[job["do"]](job), rt=rt)))
