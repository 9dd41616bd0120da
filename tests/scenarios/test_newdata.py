"""New data streamed by `probe newdata` into range sets of a loop device,
checked block by block against `dd` extracts of the device."""

import os
import random
import shutil
import subprocess
import tempfile
import unittest

BIN = os.environ.get("BIN", "")
PROBE = os.path.join(BIN, "probe")
BS = 4096


def run(*args, **kw):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300, **kw)


def parse(text):
    nums = [int(x) for x in text.split(",")]
    return list(zip(nums[1::2], nums[2::2]))


class NewDataOnLoop(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="newdata-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.image = os.path.join(self.dir, "device.img")
        rng = random.Random(5)
        self.before = bytes(rng.getrandbits(8) for _ in range(256 * BS))
        with open(self.image, "wb") as f:
            f.write(self.before)
        r = run("/usr/sbin/losetup", "--find", "--show", self.image)
        if r.returncode != 0:
            self.skipTest("no loop device: " + r.stderr.decode(errors="replace"))
        self.loop = r.stdout.decode().strip()
        self.addCleanup(run, "/usr/sbin/losetup", "-d", self.loop)

    def stream(self, data, brotli):
        path = os.path.join(self.dir, "new.dat")
        with open(path, "wb") as f:
            f.write(data)
        if brotli:
            r = run("/usr/bin/brotli", "-f", "-o", path + ".br", path)
            self.assertEqual(r.returncode, 0, r.stderr)
            path += ".br"
        return path

    def extract(self, first, count):
        r = run("/usr/bin/dd", "if=" + self.loop, "bs=%d" % BS, "skip=%d" % first,
                "count=%d" % count, "status=none")
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def expect_device(self, data, targets):
        """Every target block holds the next bytes of data; all else is as before."""
        expected = bytearray(self.before)
        pos = 0
        for t in targets:
            for a, b in parse(t):
                n = min((b - a) * BS, len(data) - pos)
                expected[a * BS:a * BS + n] = data[pos:pos + n]
                pos += n
        for t in targets:
            for a, b in parse(t):
                self.assertEqual(self.extract(a, b - a), bytes(expected[a * BS:b * BS]),
                                 "range %d-%d of %s" % (a, b, t))
        self.assertEqual(self.extract(0, 256), bytes(expected))

    # Several ranges per target, out of order, adjacent, and targets larger
    # than one 32768-byte piece.
    TARGETS = ["4,10,12,200,230", "2,3,4", "6,100,140,40,41,41,60"]
    BLOCKS = 2 + 30 + 1 + 40 + 1 + 19

    def test_brotli_stream_lands_byte_for_byte(self):
        rng = random.Random(6)
        # Compressible but not trivial: repeated words with noise.
        words = [bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 40))) for _ in range(300)]
        data = b""
        while len(data) < self.BLOCKS * BS:
            data += rng.choice(words)
        data = data[:self.BLOCKS * BS]
        r = run(PROBE, "newdata", "--brotli", self.loop, self.stream(data, True), *self.TARGETS)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.expect_device(data, self.TARGETS)

    def test_raw_stream_with_surplus(self):
        data = os.urandom(self.BLOCKS * BS + 70000)
        r = run(PROBE, "newdata", self.loop, self.stream(data, False), *self.TARGETS)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.expect_device(data[:self.BLOCKS * BS], self.TARGETS)

    def test_short_stream_fails(self):
        for brotli in (False, True):
            with self.subTest(brotli=brotli):
                data = os.urandom(self.BLOCKS * BS - 5)
                r = run(PROBE, "newdata", *(["--brotli"] if brotli else []), self.loop,
                        self.stream(data, brotli), *self.TARGETS)
                self.assertEqual(r.returncode, 1)
                self.assertIn(b"missing 5 bytes of new data", r.stderr)
                self.expect_device(data, self.TARGETS)

    def test_target_past_the_end_fails(self):
        data = os.urandom(4 * BS)
        r = run(PROBE, "newdata", self.loop, self.stream(data, False), "2,254,258")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(os.path.getsize(self.image), 256 * BS)


if __name__ == "__main__":
    unittest.main()
