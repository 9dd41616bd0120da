#!/usr/bin/python3
"""The cost of the HDMI bridge's I2C traffic through the bench's socket: a
whole 1 MiB bridge update (about 1.5 million transactions) driven by the
socket client peer_client.py inside a unit against the bridge simulator,
against the time the same transfers take on an I2C bus at 100 kHz (counted
by the client from the bytes it sends: 9 clock periods per byte with its
acknowledge, 1 per start and 1 per stop).  Prints both, the time per
transaction and their ratio (below 1: the bench is faster than the bus).
Not part of CTest (over a minute, and the bridge's log grows to about
80 MB).

    BIN=build/bin TESTS=tests /usr/bin/python3 tests/perf/hdmi_socket_perf.py [ROUNDS]
"""
import json
import os
import random
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scenarios"))
from benchlib import Unit  # noqa: E402

MiB = 1 << 20
BUS_HZ = 100000


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    with Unit() as u:
        with open(os.path.join(HERE, "..", "scenarios", "peer_client.py")) as f:
            u.write("/tmp/peer_client.py", f.read())
        u.write("/tmp/fw.bin", random.Random(1).randbytes(MiB))
        times = []
        for i in range(rounds):
            p = u.exec("/usr/bin/python3", "/tmp/peer_client.py", json.dumps([["update", "/tmp/fw.bin"]]),
                       hdmi="healthy", timeout=900)
            if p.returncode != 0:
                raise SystemExit(p.stderr.decode(errors="replace"))
            r = json.loads(p.stdout)[0]
            if r["failed"] or r["id"] != 0x1605:
                raise SystemExit("the update failed: %r" % {k: r[k] for k in ("id", "failed")})
            times.append(r["seconds"])
            bus = r["bus_bits"] / BUS_HZ
            n = r["transactions"]
            print("round %d: %d transactions in %.1f s (%.1f us each)" % (i + 1, n, r["seconds"],
                                                                          r["seconds"] / n * 1e6))
        t = statistics.median(times)
        print("median through the socket: %.1f s, %.1f us per transaction" % (t, t / n * 1e6))
        print("the same transfers on the bus at 100 kHz: %.1f s (%.0f us per transaction on average)"
              % (bus, bus / n * 1e6))
        print("ratio socket / bus: %.3f" % (t / bus))


if __name__ == "__main__":
    main()
