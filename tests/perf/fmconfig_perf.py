#!/usr/bin/python3
"""FM tuner configuration speed: compiling a configuration of about 1 MiB
(200,000 array items in three arrays, with every [configs] key) into a
partition file with `probe fmconfig` (the cksum check, the compilation and
the save), against Debian's `cksum` over the same file, alternating, five
rounds each.  Prints the medians of the whole processes' wall time and their
ratio (above 1: the compilation is slower).  Not part of CTest.

    BIN=build/bin /usr/bin/python3 tests/perf/fmconfig_perf.py [ROUNDS]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "gen"))
import fmcfg_gen as gen  # noqa: E402

BIN = os.environ.get("BIN") or os.path.join(HERE, "..", "..", "build", "bin")
ITEMS = 200000
PER_LINE = 16


def body():
    vals = ["0x%02X" % (i * 37 & 0xFF) for i in range(ITEMS)]

    def array(name, lo, hi):
        rows = [",".join(vals[i:min(i + PER_LINE, hi)]) + "," for i in range(lo, hi, PER_LINE)]
        return name + "\n{\n" + "\n".join(rows) + "\n};\n"

    return ("info:speed\n[configs]\nsurportlist 0x1\nseekconfig 1 2 3 4 5\nsubname nxp-speed\n"
            "[end]\n[initdata]\n" + array("tuner_init_para", 0, ITEMS // 2)
            + array("PatchByteValues", ITEMS // 2, ITEMS - 1000)
            + array("LutByteValues", ITEMS - 1000, ITEMS) + "[end]\n").encode()


def timed(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    tmp = tempfile.mkdtemp(prefix="fmperf-")
    try:
        path = os.path.join(tmp, "nxpfmconfig.bin")
        data = gen.fm_file(body())
        with open(path, "wb") as f:
            f.write(data)
        part = os.path.join(tmp, "zeqdata.img")
        with open(part, "wb") as f:
            f.truncate(0x104000)
        compile_cmd = [os.path.join(BIN, "probe"), "fmconfig", path, part]
        out = subprocess.run(compile_cmd, check=True, stdout=subprocess.PIPE).stdout.decode()
        assert out.rstrip().endswith("result 0"), out[-500:]
        a, b = [], []
        for _ in range(rounds):
            a.append(timed(compile_cmd))
            b.append(timed(["cksum", path]))
        ma, mb = statistics.median(a), statistics.median(b)
        print("file %d bytes, %d items" % (len(data), ITEMS))
        print("probe fmconfig  median %.4f s" % ma)
        print("cksum           median %.4f s" % mb)
        print("ratio           %.1f" % (ma / mb))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
