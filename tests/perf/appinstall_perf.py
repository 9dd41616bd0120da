#!/usr/bin/python3
"""Application install speed: the content pass installing an Allapp.pkg of
about 300 MiB (one large plain file and 130 small ones, no applications)
onto an /oem of 512 MiB, against copying the same files with `cp` and
flushing each with `sync -f` (the install flushes every entry), in the same
unit, alternating, three rounds each.  Prints the medians, their ratio
(above 1: the install is slower) and the peak memory of both.  Not part of
CTest (it needs about 1.5 GB of disk and a few minutes).

    BIN=build/bin TESTS=tests /usr/bin/python3 tests/perf/appinstall_perf.py [ROUNDS]
"""
import os
import random
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scenarios"))
sys.path.insert(0, os.path.join(HERE, "..", "gen"))
import allapp_gen as gen  # noqa: E402
from benchlib import UPDATE_ROOT, Unit  # noqa: E402

MiB = 1 << 20
MOUNTED = ["root", "/cache", "/data", "/oem"]


def files():
    rng = random.Random(11)
    out = [("large.bin", 170 * MiB)]
    out += [("small%03d.bin" % i, rng.randint(512 << 10, 1536 << 10)) for i in range(130)]
    return out



def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    with Unit() as unit:
        unit.skip_waits()
        unit.remake_volume("oem", 512)
        unit.write(UPDATE_ROOT + "/tiqa7351update/keep", "")
        src = unit.path(UPDATE_ROOT + "/src")
        os.makedirs(src)
        entries = []
        for i, (name, size) in enumerate(files()):
            path = os.path.join(src, name)
            with open(path, "wb") as f:
                f.write(random.Random(i).randbytes(size))
            entries.append({"name": name, "file": path})
        spec = {"main": entries}
        pkg = unit.path(UPDATE_ROOT + "/Allapp.pkg")
        gen.write_package(spec, pkg)
        print("package: %.1f MiB, %d entries" % (os.path.getsize(pkg) / MiB, len(entries)))

        clean = "rm -rf /oem/app /oem/lib /oem/lib64 /oem/res /oem/priv-app /oem/vital-app /oem/peer; sync"
        install = ("%s; exec updater 1 -1 %s/update.zip 2,0,0,0,0,0,0 >/dev/null" % (clean, UPDATE_ROOT))
        peer = ("%s; mkdir /oem/peer && for f in %s/src/*; do cp \"$f\" /oem/peer/ && "
                "sync -f \"/oem/peer/${f##*/}\" || exit 1; done" % (clean, UPDATE_ROOT))
        ours, theirs, our_peak, their_peak = unit.timed_pair(install, peer, rounds, MOUNTED)
        a, b = statistics.median(ours), statistics.median(theirs)
        print("install: %s s, median %.2f s, peak %d KB" % (ours, a, our_peak))
        print("cp + sync -f: %s s, median %.2f s, peak %d KB" % (theirs, b, their_peak))
        print("ratio install / peer: %.2f" % (a / b))


if __name__ == "__main__":
    main()
