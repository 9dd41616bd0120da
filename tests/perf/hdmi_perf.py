#!/usr/bin/python3
"""HDMI bridge update speed: a 1 MiB LT6911C_update.bin written into the
bench's bridge simulator through the content pass (the whole-second wait
after the erase skipped), against the time the same I2C transactions take
on a 100 kHz bus.  Not part of CTest (a run takes tens of seconds).

    BIN=build/bin /usr/bin/python3 tests/perf/hdmi_perf.py [ROUNDS]

The bus time counts, per transaction, a start condition, 9 clocks per byte
(8 data bits and the acknowledge, the address byte included), a repeated
start before a combined transfer's read and a stop: 10 us a clock.
Prints the median run time, the bus time and their ratio (below 1: the
bench is faster than the real bus would be)."""

import os
import random
import re
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scenarios"))
from benchlib import UPDATE_ROOT, Unit  # noqa: E402

CLOCK_S = 1 / 100e3
MiB = 1 << 20
# A taken transaction of the log: a register write, a multi-byte write of n
# bytes after the register, or a combined read of n bytes.
TRANSACTION = re.compile(r"\s*[\d.]+ #\d+ (?:w [0-9a-f]{2}(=)|w [0-9a-f]{2} <- (\d+) bytes|"
                         r"r [0-9a-f]{2}\[(\d+)\])(?!.*not taken)")


def write_clocks(n):
    """A plain write of n bytes after the address."""
    return 1 + 9 * (1 + n) + 1


def read_clocks(w, r):
    """A combined transfer: w bytes written, then r bytes read."""
    return 1 + 9 * (1 + w) + 1 + 9 * (1 + r) + 1


def bus_seconds(length):
    """The transactions of an update of `length` bytes, register by register:
    the chip id, the configuration, the key read, the erase, the firmware,
    its read-back, the key write-back."""
    reg = write_clocks(2)
    reg_read = read_clocks(1, 1)
    prologue = 8 * reg + reg_read
    read_chunk = lambda n: 9 * reg + read_clocks(1, n)  # noqa: E731
    write_chunk = 12 * reg + write_clocks(17)
    write_end = 2 * reg
    chunks = (length + 15) // 16
    tail = length - 16 * (chunks - 1)
    clocks = 3 * reg + 2 * reg_read  # chip id
    clocks += 8 * reg  # configuration
    clocks += prologue + 17 * read_chunk(16) + read_chunk(14)  # key read
    clocks += 10 * reg  # erase
    clocks += prologue + chunks * write_chunk + write_end  # firmware
    clocks += prologue + (chunks - 1) * read_chunk(16) + read_chunk(tail)  # read-back
    clocks += prologue + 18 * write_chunk + write_end  # key write-back
    return clocks * CLOCK_S


def logged_bus_seconds(unit):
    """The same count from the transactions the simulator logged."""
    clocks = 0
    with open(os.path.join(unit.dir, "peers", "hdmi", "log.txt"), errors="replace") as f:
        for line in f:
            m = TRANSACTION.match(line)
            if not m:
                continue
            if m.group(1):
                clocks += write_clocks(2)
            elif m.group(2):
                clocks += write_clocks(1 + int(m.group(2)))
            else:
                clocks += read_clocks(1, int(m.group(3)))
    return clocks * CLOCK_S


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    times = []
    with Unit() as unit:
        unit.skip_waits()
        unit.set_props({"ro.product.locale.language": "en"})
        unit.write(UPDATE_ROOT + "/tiqa7351update/keep", "")
        unit.write(UPDATE_ROOT + "/LT6911C_update.bin", random.Random(5).randbytes(MiB))
        for _ in range(rounds):
            start = time.monotonic()
            r = unit.run("1", "@pipe", UPDATE_ROOT + "/update.zip", "2,0,0,0,0,0,0",
                         timeout=1200, hdmi="healthy")
            times.append(time.monotonic() - start)
            if r.status != 0 or "fmenu 1.update V6911C firmware(OK)" not in r.lines:
                raise SystemExit("update failed (%d): %s" % (r.status, r.console[-2000:]))
        logged = logged_bus_seconds(unit)
    bus = bus_seconds(MiB)
    if abs(logged - bus) > 1e-6:
        raise SystemExit("the log's transactions (%.3f s) are not the sequences' (%.3f s)"
                         % (logged, bus))
    run = statistics.median(times)
    print("1 MiB update on the bench: median %.1f s of %d runs (min %.1f, max %.1f)"
          % (run, rounds, min(times), max(times)))
    print("the same transactions on a 100 kHz bus: %.1f s" % bus)
    print("ratio bench/bus: %.3f" % (run / bus))


if __name__ == "__main__":
    main()
