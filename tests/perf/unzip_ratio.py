#!/usr/bin/python3
"""Zip extraction speed: `probe unzip2dir` against Debian's `unzip` on the
same package of about 100 MB, in the same run.  Prints the ratio of the best
times of three rounds (above 1: ours is slower).  Not part of CTest.

    BIN=build/bin /usr/bin/python3 tests/perf/unzip_ratio.py [MB]
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile


def make_package(path, total_mb):
    # Libraries of 1-8 MB, half compressible text-like data, half random, as
    # native code compresses; plus a few small files outside lib/.
    rng = random.Random(7)
    words = [bytes(rng.choice(b"abcdefghijklmnop") for _ in range(rng.randint(3, 12))) for _ in range(500)]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("classes.dex", b"dex\n" * 1000)
        i = 0
        while z.fp.tell() < total_mb << 20:
            size = rng.randint(1, 8) << 20
            half = size // 2
            text = b" ".join(rng.choice(words) for _ in range(half // 6))[:half]
            data = text + rng.randbytes(size - len(text))
            abi = ("arm64-v8a", "armeabi-v7a")[i % 2]
            z.writestr(f"lib/{abi}/lib{i}.so", data)
            i += 1


def best_of(n, fn):
    best = None
    for _ in range(n):
        t = time.perf_counter()
        fn()
        t = time.perf_counter() - t
        best = t if best is None or t < best else best
    return best


def main():
    mb = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    probe = os.path.join(os.environ.get("BIN", "build/bin"), "probe")
    with tempfile.TemporaryDirectory() as tmp:
        pkg = os.path.join(tmp, "pkg.zip")
        make_package(pkg, mb)
        ours_dir, ref_dir = os.path.join(tmp, "ours"), os.path.join(tmp, "ref")

        def ours():
            shutil.rmtree(ours_dir, ignore_errors=True)
            os.mkdir(ours_dir)
            subprocess.run([probe, "unzip2dir", pkg, ours_dir, "lib"], check=True,
                           stdout=subprocess.DEVNULL)

        def ref():
            shutil.rmtree(ref_dir, ignore_errors=True)
            subprocess.run(["unzip", "-o", "-q", pkg, "lib/*", "-d", ref_dir], check=True)

        subprocess.run(["sync"])
        t_ours, t_ref = best_of(3, ours), best_of(3, ref)
        subprocess.run(["diff", "-r", ours_dir, ref_dir], check=True)
        size = os.path.getsize(pkg) >> 20
        print(f"package {size} MB: unzip2dir {t_ours:.3f} s, "
              f"unzip {t_ref:.3f} s, ratio {t_ours / t_ref:.2f}")


if __name__ == "__main__":
    main()
