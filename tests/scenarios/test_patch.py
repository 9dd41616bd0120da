"""The patch appliers through `probe bspatch` and `probe imgpatch`.

BSDIFF40 patches come from Debian's bsdiff, and what probe makes of them is
compared with the new file and with Debian's bspatch output.  IMGDIFF2 patches
come from the test generator (tests/gen/imgdiff_gen.py); the applied output
is compared with the target by sha1sum."""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

BIN = os.environ.get("BIN", "")
PROBE = os.path.join(BIN, "probe")
sys.path.insert(0, os.path.join(os.environ.get("TESTS", ".."), "gen"))
import imgdiff_gen as gen  # noqa: E402


def slurp(path):
    with open(path, "rb") as f:
        return f.read()


def text(rng, size):
    """Compressible bytes with some structure, like a program's data."""
    words = [b"load", b"store", b"branch", b"\x00\x00\x00\x01", b"\xff\xfe", b"call", b"ret"]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words) + bytes([rng.getrandbits(8)])
    return bytes(out[:size])


def scatter(rng, data, edits):
    """A near copy: bytes changed, runs inserted and removed here and there."""
    b = bytearray(data)
    for _ in range(edits):
        p = rng.randrange(len(b) or 1)
        op = rng.random()
        if op < 0.6 and b:
            b[p] = rng.getrandbits(8)
        elif op < 0.8:
            b[p:p] = bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 200)))
        else:
            del b[p:p + rng.randint(1, 200)]
    return bytes(b)


class Files:
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="patch-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def read(self, name):
        return slurp(self.path(name))

    def probe(self, command, old, patch, new):
        return subprocess.run([PROBE, command, old, patch, new], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=120)

    def sha1(self, path):
        out = subprocess.run(["/usr/bin/sha1sum", path], stdout=subprocess.PIPE, check=True)
        return out.stdout.split()[0]


class BsdiffPatches(Files, unittest.TestCase):
    def pairs(self):
        rng = random.Random(6)
        base = text(rng, 300000)
        big = text(rng, 4 << 20)
        lib = "/usr/lib/x86_64-linux-gnu/"
        return [
            ("random", os.urandom(150000), os.urandom(170000)),
            ("shifted", base, b"a new header of 37 bytes, no more...." + base),
            ("inserted", base, base[:120000] + text(rng, 9000) + base[120000:]),
            ("shrunk", base, base[:50000] + base[90000:250000]),
            ("grown", base, base + text(rng, 100000) + base[:1000]),
            ("identical", base, base),
            ("scattered edits over several MiB", big, scatter(rng, big, 3000)),
            ("two programs", slurp("/usr/bin/bsdiff"), slurp("/usr/bin/bspatch")),
            ("two libraries", slurp(lib + "libbz2.so.1.0"), slurp(lib + "libz.so.1")),
        ]

    def test_patches_of_debian_bsdiff_apply_as_debian_bspatch_does(self):
        for name, old, new in self.pairs():
            with self.subTest(name):
                o, n = self.write("old", old), self.write("new", new)
                p = self.path("patch")
                subprocess.run(["/usr/bin/bsdiff", o, n, p], check=True)
                subprocess.run(["/usr/bin/bspatch", o, self.path("ref"), p], check=True)
                r = self.probe("bspatch", o, p, self.path("out"))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, b"")
                self.assertTrue(self.read("out") == new)
                self.assertTrue(self.read("out") == self.read("ref"))

    def test_cut_or_damaged_patches_fail_and_leave_no_new_file(self):
        rng = random.Random(8)
        old = text(rng, 200000)
        new = scatter(rng, old, 200)
        o, n, p = self.write("old", old), self.write("new", new), self.path("patch")
        subprocess.run(["/usr/bin/bsdiff", o, n, p], check=True)
        patch = self.read("patch")
        texts = [b"Corrupt patch.\n", b"Failed to read control stream.\n",
                 b"Failed to read diff stream.\n", b"Failed to read bzip stream.\n"]
        damaged = [b"BSDIFF39" + patch[8:]] + [patch[:k] for k in
                                                (0, 7, 31, 32, 40, len(patch) // 3,
                                                 len(patch) // 2, len(patch) - 30)]
        for i, d in enumerate(damaged):
            with self.subTest(i=i, size=len(d)):
                r = self.probe("bspatch", o, self.write("bad", d), self.path("out"))
                self.assertEqual(r.returncode, 2, r.stderr)
                first = r.stderr.splitlines(keepends=True)[0]
                if i == 0 or len(d) < 8:
                    self.assertEqual(first, b"Not a bsdiff patch.\n")
                else:
                    self.assertIn(first, texts)
                self.assertIn(b"bspatch failed, result: 2", r.stderr)
                self.assertIn(b"Patch may be corrupted, offset: 0, SHA1: ", r.stderr)
                self.assertFalse(os.path.exists(self.path("out")))


class ImagePatches(Files, unittest.TestCase):
    def apply(self, source, target, patch):
        o, t = self.write("source", source), self.write("target", target)
        r = self.probe("imgpatch", o, self.write("patch", patch), self.path("out"))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.sha1(self.path("out")), self.sha1(t))

    def test_every_level_window_memory_level_and_strategy(self):
        for i, layout in enumerate(gen.selfcheck_cases(3)):
            with self.subTest(",".join(layout)):
                source, target, chunks = gen.synth(3000 + i, layout)
                patch, built = gen.build_patch(source, chunks)
                self.assertEqual(built, target)
                self.apply(source, target, patch)

    def test_target_over_one_mib(self):
        rng = random.Random(11)
        plain = text(rng, 3 << 20)
        normal_old = text(rng, 1500000)
        comp = gen.raw_deflate(plain, 9)
        source = comp + normal_old
        chunks = [gen.deflate(0, len(comp), scatter(rng, plain, 400), 9, -15, 8, 0),
                  gen.raw(b"between"),
                  gen.normal(len(comp), len(normal_old), scatter(rng, normal_old, 300))]
        patch, target = gen.build_patch(source, chunks)
        self.assertGreater(len(target), 1 << 20)
        self.apply(source, target, patch)

    def test_damaged_patches_fail_with_their_text(self):
        C = gen.Corrupt
        mixed = ["raw:40", "normal:3000", "deflate:6"]
        cases = [
            (mixed, C(bad_magic=True), b"corrupt patch file header (magic number)"),
            (["raw:40", "raw:9"], C(extra_count=2), b"failed to read chunk 2 record\n"),
            (mixed, C(truncate=(0, 20)), b"failed to read chunk 0 raw data\n"),
            (mixed, C(truncate=(0, 6)), b"failed to read chunk 0 raw header data\n"),
            (mixed, C(truncate=(1, 27)), b"failed to read chunk 1 normal header data\n"),
            (["raw:40", "deflate:6"], C(truncate=(1, 63)),
             b"failed to read chunk 1 deflate header data\n"),
            (mixed, C(sets=[(1, "type", 1)]), b"patch chunk 1 is unknown type 1\n"),
            (mixed, C(sets=[(0, "raw_len", 0xfffffff0)]), b"failed to read chunk 0 raw data\n"),
            (mixed, C(sets=[(1, "src_len", 1 << 20)]), b"source data too short"),
            (mixed, C(sets=[(2, "src_start", 0xffffffff)]), b"source data too short"),
            (mixed, C(sets=[(1, "patch_off", 12)]), b"Failed to apply bsdiff patch."),
            (mixed, C(sets=[(1, "patch_off", 1 << 31)]), b"Failed to apply bsdiff patch."),
        ]
        for layout, corrupt, printed in cases:
            with self.subTest(printed.decode()):
                source, _, chunks = gen.synth(21, layout)
                patch, _ = gen.build_patch(source, chunks, corrupt)
                r = self.probe("imgpatch", self.write("source", source), self.write("patch", patch),
                               self.path("out"))
                self.assertEqual(r.returncode, 255, r.stderr)
                self.assertTrue(r.stdout.endswith(printed), r.stdout)
                self.assertFalse(os.path.exists(self.path("out")))

    def test_deflate_chunk_whose_lengths_disagree_fails(self):
        source, _, chunks = gen.synth(22, ["deflate:6"])
        patch, _ = gen.build_patch(source, chunks)
        recs, _ = gen.parse_records(patch)
        expanded, target = recs[0][1]["expanded_len"], recs[0][1]["target_len"]
        # A source that does not inflate as recorded fails before the patch
        # is applied, so nothing of the streaming patch is logged.
        cases = [
            ("expanded_len", expanded + 3, b"source inflation short by 3 bytes\n", None),
            ("expanded_len", expanded - 1, b"source inflation returned 0\n", None),
            ("target_len", target + 1, b"", b"ret is expected to be Z_STREAM_END, but it's 0"),
            ("target_len", target - 1, b"",
             b"target length is expected to be %d, but it's %d" % (target - 1, target)),
        ]
        for field, value, printed, logged in cases:
            with self.subTest(field=field, value=value):
                bad, _ = gen.build_patch(source, chunks, gen.Corrupt(sets=[(0, field, value)]))
                r = self.probe("imgpatch", self.write("source", source), self.write("patch", bad),
                               self.path("out"))
                self.assertEqual(r.returncode, 255)
                self.assertEqual(r.stdout, printed)
                if logged is None:
                    self.assertNotIn(b"Fail to apply streaming bspatch.", r.stderr)
                else:
                    self.assertIn(logged, r.stderr)
                    self.assertIn(b"Fail to apply streaming bspatch.", r.stderr)


if __name__ == "__main__":
    unittest.main()
