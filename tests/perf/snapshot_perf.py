#!/usr/bin/python3
"""Compiled-cache snapshot speed: the make_updates builder packing a
/data/dalvik-cache of 200 MiB in 2,000 files against `tar -cf` of the same
tree, and the content pass restoring that pack against `tar -xf` of the
tar file, each followed by `sync`, in the same unit, alternating, with the
fixed waits skipped.  Prints the medians, both ratios (above 1: the program
is slower) and the peak memory of each.  Not part of CTest (it needs about
3 GB of sparse images, 1 GB of disk and a few minutes).

    BIN=build/bin TESTS=tests /usr/bin/python3 tests/perf/snapshot_perf.py [ROUNDS]
"""
import io
import os
import random
import statistics
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scenarios"))
from benchlib import UPDATE_ROOT, Unit  # noqa: E402

MiB = 1 << 20
MOUNTED = ["root", "/cache", "/data", "/oem"]
FILES = 2000
TOTAL = 200 * MiB
TAR = "/usr/bin/tar"


def sizes():
    rng = random.Random(15)
    raw = [rng.uniform(0.2, 1.8) for _ in range(FILES)]
    scale = TOTAL / sum(raw)
    out = [int(r * scale) for r in raw]
    out[-1] += TOTAL - sum(out)
    return out


def report(name, peer, result):
    ours, theirs, our_peak, their_peak = result
    a, b = statistics.median(ours), statistics.median(theirs)
    print("%s: %s s, median %.2f s, peak %d KB" % (name, ours, a, our_peak))
    print("%s: %s s, median %.2f s, peak %d KB" % (peer, theirs, b, their_peak))
    print("ratio %s / %s: %.2f" % (name, peer, a / b))


def prepare(unit):
    """Fills the unit; returns the four scripts (build, tar -cf, restore,
    tar -xf), each to run inside it."""
    unit.skip_waits()
    unit.remake_volume("userdata", 3072)
    unit.set_props({"ro.product.locale.language": "en", "ro.build.fingerprint": "perf/1"})
    unit.write(UPDATE_ROOT + "/tiqa7351update/keep", "")
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("META-INF/com/google/android/updater-script", 'ui_print("Target: perf/1");\n')
    unit.write(UPDATE_ROOT + "/update.zip", buf.getvalue())
    unit.write("/tmp/list.app", b"IGKP" + bytes(12))
    seed = unit.path("/tmp/seed")
    for i, size in enumerate(sizes()):
        d = os.path.join(seed, "arm%d" % (i % 20))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "data@app@p%04d.apk@classes.dex" % i), "wb") as f:
            f.write(random.Random(i).randbytes(size))
    rc, out = unit.sh(
        "mkdir -p /data/property /oem/app /data/dalvik-cache && "
        "echo false > /data/property/persist.sys.isfirstboot && "
        "cp /tmp/list.app /oem/app/list.app && cp -a /tmp/seed/. /data/dalvik-cache/ && "
        "rm -rf /tmp/seed && sync", mounted=MOUNTED, timeout=900)
    if rc != 0:
        raise SystemExit(out)
    print("tree: %d files, %.1f MiB" % (FILES, TOTAL / MiB))

    cfg = UPDATE_ROOT + "/updatecfg.txt"
    build = ("echo make_updates > %s && exec updater 1 -1 %s/update.zip 1,0,0,0,0,0,0 100 "
             ">/dev/null" % (cfg, UPDATE_ROOT))
    tar_c = ("rm -f %s/peer.tar && %s -cf %s/peer.tar -C / data/dalvik-cache && sync"
             % (UPDATE_ROOT, TAR, UPDATE_ROOT))
    # The restore: the pack the builder made, onto an emptied cache.
    clean = "rm -f %s && rm -rf /data/dalvik-cache && sync" % cfg
    restore = ("%s && exec updater 1 -1 %s/update.zip 2,0,0,0,0,0,0 100 >/dev/null"
               % (clean, UPDATE_ROOT))
    tar_x = "%s && %s -xf %s/peer.tar -C / && sync" % (clean, TAR, UPDATE_ROOT)
    return build, tar_c, restore, tar_x


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    with Unit() as unit:
        build, tar_c, restore, tar_x = prepare(unit)
        built = unit.timed_pair(build, tar_c, rounds, MOUNTED)
        restored = unit.timed_pair(restore, tar_x, rounds, MOUNTED)
        rc, out = unit.sh("ls /data/dalvik-cache/arm*/ | grep -c classes.dex", mounted=MOUNTED)
        print("restored files: %s" % out.strip())

        report("build", "tar -cf + sync", built)
        report("restore", "tar -xf + sync", restored)


if __name__ == "__main__":
    main()
