#!/usr/bin/python3
"""Benchmarks of the block updater against standard tools, run in one unit
(not part of CI; needs root, loop devices and about 5 GiB of free disk).

    tests/perf/blockimg_perf.py [--rounds N] [--baseline PROBE] [--only NAMES] [DATA]

DATA is 1 GiB of sample contents (default: made from the host's /usr).
Every workload runs beside its peers in turn (A B C, then B C A, ...), N
rounds (default 3); the table gives medians of whole-process wall times,
the ratio peer / ours (above 1: we are faster) and our peak memory.  With
--baseline, another build's probe runs in the same rotation (before/after).
--only picks workloads: new, move, imgdiff, small (comma separated)."""

import argparse
import hashlib
import os
import re
import shutil
import statistics
import subprocess
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scenarios"))
sys.path.insert(0, os.path.join(HERE, "..", "gen"))
from benchlib import BY_NAME, Unit  # noqa: E402

BS = 4096
GIB_BLOCKS = 262144
CHUNK = 1024  # blocks per command of the 1 GiB lists
DEV = BY_NAME + "/system"
IMG_OUT = 64 << 20  # expanded bytes of the image patch's deflate chunk
IMG_LEVEL = 6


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


def cached(path, make):
    """path, made by make(path) unless it exists."""
    if not os.path.exists(path):
        make(path + ".tmp")
        os.rename(path + ".tmp", path)
    return path


def place(src, dst):
    try:
        os.link(src, dst)
    except OSError:
        shutil.copyfile(src, dst)


def timed(unit, cmd):
    """Runs cmd (a shell text) in the unit under /usr/bin/time -v: (seconds, peak KiB, status)."""
    p = unit.exec("/usr/bin/time", "-v", "sh", "-c", cmd, timeout=3600)
    err = p.stderr.decode(errors="replace")
    m = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (?:(\d+):)?(\d+):([\d.]+)", err)
    secs = int(m.group(1) or 0) * 3600 + int(m.group(2)) * 60 + float(m.group(3))
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", err).group(1))
    return secs, rss, p.returncode


class Table:
    def __init__(self):
        self.rows = []

    def add(self, name, ours, peer, peer_name, rss, before=None, note=""):
        self.rows.append((name, ours, peer, peer_name, rss, before, note))
        self.print_row(self.rows[-1])

    @staticmethod
    def print_row(row):
        name, ours, peer, peer_name, rss, before, note = row
        text = "| %s | %.2f s | %s %.2f s | %.2f | %d KiB |" % (name, ours, peer_name, peer, peer / ours, rss)
        if before is not None:
            text += " %.2f s (%.2f), %d KiB |" % (before[0], peer / before[0], before[1])
        if note:
            text += " %s |" % note
        print(text, flush=True)

    def show(self, baseline):
        print()
        head = "| workload | ours | peer | ratio peer/ours | ours peak |"
        rule = "|---|---|---|---|---|"
        if baseline:
            head += " before (ratio), peak |"
            rule += "---|"
        print(head + " note |")
        print(rule + "---|")
        for row in self.rows:
            self.print_row(row)


def rotate(unit, runs, rounds, prep=None):
    """runs: {label: shell command}.  Runs them in turn, the order rotated
    each round; {label: (median seconds, median peak KiB, statuses)}."""
    labels = list(runs)
    got = {k: ([], [], set()) for k in labels}
    for r in range(rounds):
        for i in range(len(labels)):
            label = labels[(i + r) % len(labels)]
            if prep:
                prep(label)
            secs, rss, st = timed(unit, runs[label])
            got[label][0].append(secs)
            got[label][1].append(rss)
            got[label][2].add(st)
    return {k: (statistics.median(v[0]), statistics.median(v[1]), v[2]) for k, v in got.items()}


def check(result, label):
    if result[label][2] != {0}:
        print("  (%s exit status %s)" % (label, sorted(result[label][2])), flush=True)


def bench_new(unit, tmp, data, args, table):
    br = cached(data + ".q5.br",
                lambda out: subprocess.run(["/usr/bin/brotli", "-q", "5", "-f", "-o", out, data], check=True))
    place(br, os.path.join(tmp, "new.dat.br"))
    with open(os.path.join(tmp, "new.list"), "w") as f:
        f.write("4\n%d\n0\n0\n" % GIB_BLOCKS)
        for i in range(0, GIB_BLOCKS, CHUNK):
            f.write("new 2,%d,%d\n" % (i, i + CHUNK))
    with open(os.path.join(tmp, "new1.list"), "w") as f:
        f.write("4\n%d\n0\n0\nnew 2,0,%d\n" % (GIB_BLOCKS, GIB_BLOCKS))
    runs = {
        "new1": "probe blockimg %s /tmp/new1.list /tmp/new.dat.br /tmp/patch >/dev/null 2>&1" % DEV,
        "new256": "probe blockimg %s /tmp/new.list /tmp/new.dat.br /tmp/patch >/dev/null 2>&1" % DEV,
        "peer": "/usr/bin/brotli -dc /tmp/new.dat.br | /usr/bin/dd of=%s bs=1M conv=fsync status=none" % DEV,
        "decoder": "/usr/bin/brotli -dc /tmp/new.dat.br >/dev/null",
        "device": "/usr/bin/dd if=/dev/zero of=%s bs=1M count=1024 conv=fsync status=none" % DEV,
    }
    if args.baseline:
        runs["new1-before"] = "/tmp/probe-before" + runs["new1"][5:]
        runs["new256-before"] = "/tmp/probe-before" + runs["new256"][5:]
    res = rotate(unit, runs, args.rounds)
    for k in runs:
        check(res, k)
    limit = max(res["decoder"][0], res["device"][0])
    for name, key in (("1 GiB brotli new data, 1 `new`", "new1"), ("the same in 256 `new`", "new256")):
        before = res[key + "-before"][:2] if args.baseline else None
        table.add(name, res[key][0], res["peer"][0], "brotli -dc | dd conv=fsync", res[key][1], before,
                  "limit %.2f s (decoder %.2f, device %.2f): ours/limit %.2f"
                  % (limit, res["decoder"][0], res["device"][0], res[key][0] / limit))


def bench_imgdiff(unit, tmp, data, args, table):
    import imgdiff_gen

    # Old: a raw-deflate stream of 64 MiB of the sample; new: the same
    # bytes with an edit every 1 MiB, deflated with the same settings.
    def settings():
        return zlib.compressobj(IMG_LEVEL, zlib.DEFLATED, -15, 8, zlib.Z_DEFAULT_STRATEGY)

    with open(data, "rb") as f:
        f.seek(128 << 20)
        plain_old = f.read(IMG_OUT)
    plain_new = bytearray(plain_old)
    for i in range(0, IMG_OUT, 1 << 20):
        plain_new[i:i + 16] = b"edited %08d." % i
    plain_new = bytes(plain_new)
    c = settings()
    old = c.compress(plain_old) + c.flush()

    def make(out):
        chunk = imgdiff_gen.deflate(0, len(old), plain_new, level=IMG_LEVEL, wbits=-15, memlevel=8,
                                    strategy=0)
        patch, _ = imgdiff_gen.build_patch(old, [chunk])
        with open(out, "wb") as f:
            f.write(patch)

    patch = cached(data + ".img.patch", make)
    with open(os.path.join(tmp, "img.old"), "wb") as f:
        f.write(old)
    place(patch, os.path.join(tmp, "img.patch"))
    with open(os.path.join(tmp, "img.plain"), "wb") as f:
        f.write(plain_new)
    with open(os.path.join(tmp, "deflate.py"), "w") as f:
        f.write("import sys, zlib\n"
                "c = zlib.compressobj(%d, zlib.DEFLATED, -15, 8, zlib.Z_DEFAULT_STRATEGY)\n"
                "d = open(sys.argv[1], 'rb').read()\n"
                "open(sys.argv[2], 'wb').write(c.compress(d) + c.flush())\n" % IMG_LEVEL)
    runs = {
        "ours": "probe imgpatch /tmp/img.old /tmp/img.patch /tmp/img.new >/dev/null 2>&1",
        "peer": "/usr/bin/python3 /tmp/deflate.py /tmp/img.plain /tmp/img.peer",
    }
    if args.baseline:
        runs["before"] = "/tmp/probe-before" + runs["ours"][5:]
    res = rotate(unit, runs, args.rounds)
    for k in runs:
        check(res, k)
    with open(os.path.join(tmp, "img.new"), "rb") as a, open(os.path.join(tmp, "img.peer"), "rb") as b:
        same = a.read() == b.read()
    table.add("IMGDIFF2 deflate chunk, 64 MiB out", res["ours"][0], res["peer"][0],
              "raw deflate (zlib, level %d)" % IMG_LEVEL, res["ours"][1],
              res["before"][:2] if args.baseline else None,
              "output %s the peer's" % ("equals" if same else "DIFFERS FROM"))


def bench_move(unit, tmp, data, args, table):
    # 1 GiB moved from the first to the second GiB, 256 `move` commands.
    with open(data, "rb") as src, open(unit.image("system"), "r+b") as dev:
        dev.write(src.read())
    with open(data, "rb") as src, open(os.path.join(tmp, "move.list"), "w") as f:
        f.write("4\n%d\n0\n0\n" % GIB_BLOCKS)
        for i in range(0, GIB_BLOCKS, CHUNK):
            h = hashlib.sha1(src.read(CHUNK * BS)).hexdigest()
            f.write("move %s 2,%d,%d %d 2,%d,%d\n" % (h, GIB_BLOCKS + i, GIB_BLOCKS + i + CHUNK,
                                                      CHUNK, i, i + CHUNK))
    ours = "probe blockimg %s /tmp/move.list /tmp/none /tmp/patch >/dev/null 2>&1" % DEV
    runs = {
        "ours": ours,
        # The same reads, hashes (of the target first, then of the source) and writes.
        "peer": ("/usr/bin/dd if=%s bs=4M skip=256 count=256 status=none | /usr/bin/sha1sum >/dev/null; "
                 "rm -f /tmp/f; mkfifo /tmp/f; /usr/bin/sha1sum </tmp/f >/dev/null & "
                 "/usr/bin/dd if=%s bs=4M count=256 status=none | /usr/bin/tee /tmp/f | "
                 "/usr/bin/dd of=%s bs=4M seek=256 conv=fsync status=none; wait" % (DEV, DEV, DEV)),
    }
    if args.baseline:
        runs["before"] = "/tmp/probe-before" + ours[5:]

    def prep(label):
        # A target that already holds its data would be skipped.
        unit.exec("/usr/bin/dd", "if=/dev/zero", "of=" + DEV, "bs=4M", "seek=256", "count=256",
                  "conv=fsync", "status=none", timeout=600)

    res = rotate(unit, runs, args.rounds, prep)
    for k in runs:
        check(res, k)
    table.add("1 GiB of `move`, 4 MiB commands", res["ours"][0], res["peer"][0],
              "dd | sha1sum, dd | tee | sha1sum, dd conv=fsync", res["ours"][1],
              res["before"][:2] if args.baseline else None)


def bench_small(unit, tmp, data, args, table):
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
    runs = {
        "ours": "probe blockimg %s /tmp/small.list /tmp/small.new /tmp/patch >/dev/null 2>&1" % DEV,
        # The same number of flushed one-block writes by dd (a tenth, times ten).
        "peer": ("i=0; while [ $i -lt 2000 ]; do /usr/bin/dd if=/dev/zero of=%s bs=4096 "
                 "seek=$((262144+i)) count=1 conv=notrunc,fsync status=none; i=$((i+1)); done" % DEV),
    }
    if args.baseline:
        runs["before"] = "/tmp/probe-before" + runs["ours"][5:]
    res = rotate(unit, runs, args.rounds)
    check(res, "ours")
    table.add("20000 one-block commands", res["ours"][0], res["peer"][0] * 10, "dd+fsync per block",
              res["ours"][1], res["before"][:2] if args.baseline else None)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("data", nargs="?", default="/tmp/blockimg-perf-data.bin")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--baseline")
    ap.add_argument("--only", default="new,imgdiff,move,small")
    args = ap.parse_args()
    sample(args.data)
    unit = Unit()
    table = Table()
    try:
        with open(unit.image("system"), "r+b") as f:
            f.truncate(2 * GIB_BLOCKS * BS)
        tmp = unit.path("/tmp")
        open(os.path.join(tmp, "patch"), "wb").close()
        open(os.path.join(tmp, "none"), "wb").close()
        if args.baseline:
            shutil.copy(args.baseline, os.path.join(tmp, "probe-before"))
        steps = {"new": bench_new, "imgdiff": bench_imgdiff, "move": bench_move, "small": bench_small}
        for name in args.only.split(","):
            steps[name](unit, tmp, args.data, args, table)
        table.show(args.baseline)
    finally:
        unit.close()


if __name__ == "__main__":
    main()
