"""The host's side of the MCU link, for the MCU simulator's own checks.

Runs inside a unit (bench exec ... -- /usr/bin/python3 /tmp/mcu_host.py JOB),
talks to /dev/ttyS0 as the program would and prints one JSON object with
what it saw.  JOB is JSON: {"do": "version"|"stm32"|"stm8", ...}.
"""
import json
import os
import select
import sys
import termios
import time

PORT = "/dev/ttyS0"


def open_port(baud):
    fd = os.open(PORT, os.O_RDWR | os.O_NOCTTY)
    a = termios.tcgetattr(fd)
    a[0] &= ~(termios.INPCK | termios.INLCR | termios.ICRNL | termios.IXON | termios.IXANY
              | termios.IXOFF | termios.ISTRIP | termios.IGNCR)
    a[1] &= ~(termios.OPOST | termios.ONLCR | termios.OCRNL)
    a[2] &= ~(termios.CSIZE | termios.CSTOPB | termios.PARENB)
    a[2] |= termios.CS8 | termios.CREAD | termios.CLOCAL
    a[3] &= ~(termios.ISIG | termios.ICANON | termios.ECHO | termios.ECHOE)
    speed = getattr(termios, "B%d" % baud)
    a[4] = a[5] = speed
    a[6][termios.VMIN] = 1
    a[6][termios.VTIME] = 0
    termios.tcflush(fd, termios.TCIFLUSH)
    termios.tcsetattr(fd, termios.TCSANOW, a)
    return fd


def read_one(fd, timeout):
    r, _, _ = select.select([fd], [], [], timeout)
    return os.read(fd, 1)[0] if r else None


def xor(b):
    x = 0
    for c in b:
        x ^= c
    return x


def command(cmd, a1, a2):
    f = bytes([0x88, 0x55, 0, 3, cmd, a1, a2])
    return f + bytes([xor(f[2:])])


ENTER, GET_VERSION, START, LEAVE = (command(1, 0xAA, 0x56), command(1, 0, 0),
                                    command(0xEB, 0, 1), command(0xEB, 0, 0))
WAKES = [command(1, 0x55, b) for b in (0xEE, 0x99, 0x44)]


def read_status(fd, window):
    """A status frame read as the program reads it: (code, check_ok), or None
    after `window` s."""
    end = time.monotonic() + window
    state, s1 = 0, 0
    want = {0: (0x88, 0x55), 1: (0x55,), 2: (0x00,), 3: (0x03,), 4: (0xEA,)}
    while time.monotonic() < end:
        c = read_one(fd, max(0.0, end - time.monotonic()))
        if c is None:
            break
        if state in want:
            state = state + 1 if c in want[state] else 0
        elif state == 5:
            s1, state = c, 6
        else:
            x = read_one(fd, 0.05)
            return (s1 << 8 | c, x == xor(bytes([0, 3, 0xEA, s1, c])))
    return None


def page_frame(image, page, count):
    data = image[page * 256:(page + 1) * 256].ljust(256, b"\xff")
    f = bytes([0x88, 0x55, 0x01, 0x05, 0xEC, page >> 8, page & 0xFF, count >> 8, count & 0xFF]) + data
    return f + bytes([xor(f[2:])])


def stm32(job):
    """Enter, start phase, page loop as the program runs them."""
    with open(job["image"], "rb") as f:
        image = f.read()
    count = (len(image) + 255) // 256
    fd = open_port(job.get("baud", 115200))
    os.write(fd, ENTER)
    codes, answered, lat = [], [], []
    last = 0xFFFF
    in_start, windows = True, 0
    sent_at = time.monotonic()
    while windows < job.get("windows", 8):
        if in_start and last != 0xF003:
            os.write(fd, START)
        s = read_status(fd, job.get("window", 2.0))
        if s is None:
            windows += 1
            last = 0xFFFF
            codes.append("none")
            continue
        code, ok = s
        lat.append(time.monotonic() - sent_at)
        codes.append("%04X%s" % (code, "" if ok else "!"))
        last = code
        if in_start:
            if code >> 12 == 0:
                in_start = False  # the request that ends the start phase is not answered
            continue
        if code >> 12 == 0:
            if code in job.get("corrupt", []) and code not in answered:
                f = bytearray(page_frame(image, code, count))
                f[-1] ^= 0xFF
                os.write(fd, bytes(f))
            else:
                os.write(fd, page_frame(image, code, count))
            answered.append(code)
            sent_at = time.monotonic()
        elif code == 0xF005 or code & 0xF00F in (0xF001, 0xF002, 0xF004):
            break
    os.write(fd, LEAVE)
    return {"codes": codes, "answered": answered, "latency": lat}


def read_replies(fd, window, want):
    """Block replies (8 bytes from 0xDD) within `window` s, up to `want` of them."""
    end = time.monotonic() + window
    replies, cur = [], b""
    while time.monotonic() < end and len(replies) < want:
        c = read_one(fd, max(0.0, end - time.monotonic()))
        if c is None:
            break
        if not cur and c != 0xDD:
            continue
        cur += bytes([c])
        if len(cur) == 8:
            replies.append({"kind": "%02X" % cur[1], "address": cur[2] << 16 | cur[3] << 8 | cur[4],
                            "b5": cur[5], "b6": cur[6], "sum_ok": sum(cur) % 256 == 0})
            cur = b""
    return replies


def block(address, data):
    f = bytes([0xDD, 0x55, address >> 16, (address >> 8) & 0xFF, address & 0xFF, 0x80])
    f += data.ljust(128, b"\x00")
    return f + bytes([(-sum(f)) % 256])


def stm8(job):
    """Enter, wake burst, customer block, data blocks, end block; one try each
    unless a block is not acknowledged (then it is sent again, up to 3 times)."""
    with open(job["image"], "rb") as f:
        image = f.read()
    fd = open_port(job.get("baud", 38400))
    os.write(fd, ENTER)
    out = {}
    for w in WAKES:
        os.write(fd, w)
        time.sleep(0.005)
    out["wake"] = read_replies(fd, 0.5, 1)
    os.write(fd, block(0x100, image[job["customer"]:job["customer"] + 16]))
    out["customer"] = read_replies(fd, 0.5, 1)
    out["blocks"] = []
    for off in range(job["data"], len(image), 128):
        for _ in range(3):
            os.write(fd, block(off, image[off:off + 128]))
            r = read_replies(fd, job.get("window", 0.4), 2)
            out["blocks"].append([off, r])
            if r and r[0]["kind"] == "55" and r[0]["address"] == off and r[0]["b6"] == 1 \
                    and r[0]["sum_ok"]:
                break
    os.write(fd, block(0x200, b"\x01"))
    out["end"] = read_replies(fd, 0.5, 1)
    return out


def version(job):
    fd = open_port(job.get("baud", 115200))
    os.write(fd, GET_VERSION)
    got = b""
    end = time.monotonic() + job.get("window", 1.0)
    while time.monotonic() < end:
        c = read_one(fd, end - time.monotonic())
        if c is None:
            break
        got += bytes([c])
    return {"bytes": got.hex()}


if __name__ == "__main__":
    job = json.loads(sys.argv[1])
    print(json.dumps({"version": version, "stm32": stm32, "stm8": stm8}[job["do"]](job)))
