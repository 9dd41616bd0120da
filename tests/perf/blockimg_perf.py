#!/usr/bin/python3
"""Benchmarks of the block updater against standard tools, run in one unit
(not part of CI; needs root, loop devices and about 4 GiB of free disk).

    tests/perf/blockimg_perf.py [DATA]

DATA is 1 GiB of sample contents (default: made from the host's /usr).
Prints, per case, our time, the peer's time, their ratio (peer/ours: the
share of the peer's throughput we reach) and our peak memory."""

import hashlib
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scenarios"))
from benchlib import BY_NAME, Unit  # noqa: E402

BS = 4096
GIB_BLOCKS = 262144
CHUNK = 1024  # blocks per command of the 1 GiB lists
DEV = BY_NAME + "/system"


def sample(path):
    if os.path.exists(path):
        return
    with open(path, "wb") as out:
        left = GIB_BLOCKS * BS
        for top in ("/usr/lib", "/usr/bin", "/usr/share"):
            for d, _, files in os.walk(top):
                for name in sorted(files):
                    p = os.path.join(d, name)
                    if left and os.path.isfile(p) and not os.path.islink(p):
                        with open(p, "rb") as f:
                            chunk = f.read(left)
                        out.write(chunk)
                        left -= len(chunk)


def timed(unit, cmd):
    """Runs cmd (a shell text) in the unit under /usr/bin/time -v: (seconds, peak KiB, status)."""
    p = unit.exec("/usr/bin/time", "-v", "sh", "-c", cmd, timeout=3600)
    err = p.stderr.decode(errors="replace")
    m = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (?:(\d+):)?(\d+):([\d.]+)", err)
    secs = int(m.group(1) or 0) * 3600 + int(m.group(2)) * 60 + float(m.group(3))
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", err).group(1))
    return secs, rss, p.returncode


def report(name, ours, peer, rss, status):
    print("%-28s ours %7.2f s  peer %7.2f s  ratio %.2f  peak %6d KiB  status %d"
          % (name, ours, peer, peer / ours, rss, status), flush=True)


def main():
    data = sys.argv[1] if len(sys.argv) > 1 else "/tmp/blockimg-perf-data.bin"
    sample(data)
    unit = Unit()
    try:
        with open(unit.image("system"), "r+b") as f:
            f.truncate(2 * GIB_BLOCKS * BS)
        tmp = unit.path("/tmp")
        open(os.path.join(tmp, "patch"), "wb").close()
        open(os.path.join(tmp, "none"), "wb").close()

        # 1 GiB of brotli new data, 256 `new` commands.
        br = os.path.join(tmp, "new.dat.br")
        subprocess.run(["/usr/bin/brotli", "-q", "5", "-f", "-o", br, data], check=True)
        with open(os.path.join(tmp, "new.list"), "w") as f:
            f.write("4\n%d\n0\n0\n" % GIB_BLOCKS)
            for i in range(0, GIB_BLOCKS, CHUNK):
                f.write("new 2,%d,%d\n" % (i, i + CHUNK))
        with open(os.path.join(tmp, "new1.list"), "w") as f:
            f.write("4\n%d\n0\n0\nnew 2,0,%d\n" % (GIB_BLOCKS, GIB_BLOCKS))
        for _ in range(2):
            for name, listfile in (("1 GiB new (brotli), 256 cmds", "new.list"),
                                   ("1 GiB new (brotli), 1 cmd", "new1.list")):
                ours, rss, st = timed(unit, "probe blockimg %s /tmp/%s /tmp/new.dat.br /tmp/patch "
                                            ">/dev/null 2>&1" % (DEV, listfile))
                peer, _, _ = timed(unit, "/usr/bin/brotli -dc /tmp/new.dat.br | /usr/bin/dd of=%s bs=1M "
                                         "conv=fsync status=none" % DEV)
                report(name, ours, peer, rss, st)

        # 1 GiB moved from the first to the second GiB, 256 `move` commands.
        with open(data, "rb") as src, open(unit.image("system"), "r+b") as dev:
            dev.write(src.read())
        with open(data, "rb") as src, open(os.path.join(tmp, "move.list"), "w") as f:
            f.write("4\n%d\n0\n0\n" % GIB_BLOCKS)
            for i in range(0, GIB_BLOCKS, CHUNK):
                h = hashlib.sha1(src.read(CHUNK * BS)).hexdigest()
                f.write("move %s 2,%d,%d %d 2,%d,%d\n" % (h, GIB_BLOCKS + i, GIB_BLOCKS + i + CHUNK,
                                                          CHUNK, i, i + CHUNK))
        for _ in range(2):
            unit.exec("/usr/bin/dd", "if=/dev/zero", "of=" + DEV, "bs=4M", "seek=256", "count=256",
                      "conv=fsync", "status=none", timeout=600)
            ours, rss, st = timed(unit, "probe blockimg %s /tmp/move.list /tmp/none /tmp/patch "
                                        ">/dev/null 2>&1" % DEV)
            peer, _, _ = timed(unit, "rm -f /tmp/f; mkfifo /tmp/f; /usr/bin/sha1sum </tmp/f >/dev/null & "
                                     "/usr/bin/dd if=%s bs=4M count=256 status=none | /usr/bin/tee /tmp/f | "
                                     "/usr/bin/dd of=%s bs=4M seek=256 conv=fsync status=none; wait" % (DEV, DEV))
            report("1 GiB move", ours, peer, rss, st)

        # 20,000 one-block commands: zero, new and move in turn.
        n = 20000
        with open(os.path.join(tmp, "small.list"), "w") as f, open(data, "rb") as src:
            f.write("4\n%d\n0\n0\n" % n)
            for i in range(n):
                b = GIB_BLOCKS + i
                if i % 3 == 0:
                    f.write("zero 2,%d,%d\n" % (b, b + 1))
                elif i % 3 == 1:
                    f.write("new 2,%d,%d\n" % (b, b + 1))
                else:
                    src.seek(i * BS)
                    f.write("move %s 2,%d,%d 1 2,%d,%d\n" % (hashlib.sha1(src.read(BS)).hexdigest(),
                                                           b, b + 1, i, i + 1))
        with open(os.path.join(tmp, "small.new"), "wb") as f:
            f.write(os.urandom(((n + 2) // 3) * BS))
        ours, rss, st = timed(unit, "probe blockimg %s /tmp/small.list /tmp/small.new /tmp/patch "
                                    ">/dev/null 2>&1" % DEV)
        # Peer: the same 20,000 flushed one-block writes by dd.
        peer, _, _ = timed(unit, "i=0; while [ $i -lt 2000 ]; do /usr/bin/dd if=/dev/zero of=%s bs=4096 "
                                 "seek=$((262144+i)) count=1 conv=notrunc,fsync status=none; "
                                 "i=$((i+1)); done" % DEV)
        print("%-28s ours %7.2f s (%.0f us a command)  dd+fsync of one block: %.0f us  peak %d KiB  "
              "status %d" % ("20000 small commands", ours, ours / n * 1e6, peer / 2000 * 1e6, rss, st))
    finally:
        unit.close()


if __name__ == "__main__":
    main()
