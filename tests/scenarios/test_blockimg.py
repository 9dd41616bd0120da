"""Block image updates through `probe blockimg` in a unit, on the `system`
and `vendor` loop devices, with lists, new data and patches from the
project's transfer-list generator (tests/gen/transfer_gen.py).

RESUME_SEEDS=N runs the kill-and-resume test over N seeds (default 4)."""

import hashlib
import os
import random
import re
import subprocess
import sys
import time
import unittest

from benchlib import BY_NAME, Unit, needs_loops

GEN = os.path.join(os.environ.get("TESTS", os.path.join(os.path.dirname(__file__), "..")),
                   "gen", "transfer_gen.py")
BS = 4096
DEV = BY_NAME + "/system"


def gen(*args):
    p = subprocess.run(["/usr/bin/python3", GEN] + [str(a) for a in args],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    if p.returncode != 0:
        raise AssertionError("transfer_gen %s: %s" % (args[0], p.stderr.decode(errors="replace")))
    return p


def ranges(text):
    nums = [int(x, 0) for x in text.split(",")]
    blocks = []
    for a, b in zip(nums[1::2], nums[2::2]):
        blocks += range(a, b)
    return blocks


def target_word(words):
    """The target range word of a transfer command (as a list of words)."""
    kind = words[0]
    if kind in ("zero", "new", "erase"):
        return words[1]
    if kind == "move":
        return words[2]
    if kind in ("bsdiff", "imgdiff"):
        return words[5]
    return None


@needs_loops
class BlockImageUpdate(unittest.TestCase):
    def setUp(self):
        self.unit = Unit(self)
        self.host = self.unit.path("/tmp")

    def make(self, seed, pairs=1, version=4, brotli=True, extra=()):
        """An image pair (pairs synthesized pairs one after another) and its
        update files in the unit's /tmp; the source is written to the start
        of the system partition."""
        src, tgt = os.path.join(self.host, "src.img"), os.path.join(self.host, "tgt.img")
        parts = ([], [])
        for k in range(pairs):
            ps, pt = src + ".part", tgt + ".part"
            gen("synth", "--seed", seed + k, "--source-out", ps, "--target-out", pt)
            for part, name in zip(parts, (ps, pt)):
                with open(name, "rb") as f:
                    part.append(f.read())
        for part, name in zip(parts, (src, tgt)):
            with open(name, "wb") as f:
                f.write(b"".join(part))
        self.newdata = "/tmp/new.dat" + (".br" if brotli else "")
        gen("make", "--source", src, "--target", tgt, "--version", version,
            "--list", self.unit.path("/tmp/list"), "--new-data", self.unit.path(self.newdata),
            "--patch", self.unit.path("/tmp/patch"), *extra)
        with open(src, "rb") as f:
            self.source = f.read()
        with open(tgt, "rb") as f:
            self.target = f.read()
        self.tail = self.unit.read_image("system", len(self.source), 64 * BS)
        with open(self.unit.image("system"), "r+b") as f:
            f.write(self.source)

    def run_update(self, device=DEV, listfile="/tmp/list", newdata=None, timeout=300):
        p = self.unit.exec("probe", "blockimg", device, listfile, newdata or self.newdata,
                           "/tmp/patch", timeout=timeout)
        return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")

    def system(self):
        return self.unit.read_image("system", 0, len(self.source))

    def stash_folders(self):
        p = self.unit.exec("ls", "-A", "/cache/recovery")
        return p.stdout.decode().split() if p.returncode == 0 else []

    def assert_done(self, status, out, err):
        self.assertEqual(status, 0, out + err[-3000:])
        self.assertIn("ui_print exit 0 \n", out)
        self.assertEqual(self.system(), self.target)
        self.assertEqual(self.unit.read_image("system", len(self.source), 64 * BS), self.tail)
        self.assertEqual(self.stash_folders(), [])

    def test_generated_lists_reach_the_target(self):
        cases = [(1, 4, True, ["--force", "all"]), (2, 3, False, []), (3, 4, False, ["--max-run", "3"]),
                 (4, 3, True, ["--force", "stash,move-overlap"])]
        for seed, version, brotli, extra in cases:
            with self.subTest(seed=seed, version=version, brotli=brotli):
                self.make(seed, version=version, brotli=brotli, extra=extra)
                status, out, err = self.run_update()
                self.assert_done(status, out, err)
                self.assertIn("ui_print transfer list version  %d !\n" % version, out)
                self.assertIn("ui_print \b set_progress 1.0000\n", out)

    def test_header_results(self):
        for result in range(2, 9):
            with self.subTest(result=result):
                self.make(5, extra=["--bad-header", result])
                status, out, err = self.run_update()
                self.assertEqual(status, result, out + err)
                self.assertNotIn("exit", out)
                self.assertEqual(self.system(), self.source)
                if result == 8:  # made, then refused for want of room: left empty
                    for folder in self.stash_folders():
                        p = self.unit.exec("ls", "-A", "/cache/recovery/" + folder)
                        self.assertEqual(p.stdout, b"")
                else:
                    self.assertEqual(self.stash_folders(), [])

    def test_resume_after_kill(self):
        seeds = int(os.environ.get("RESUME_SEEDS", "4"))
        # About 400 commands, each flushed.
        self.make(11, pairs=24, extra=["--max-run", "4"])
        status, out, err = self.run_update()
        self.assert_done(status, out, err)
        # How long one whole run takes here, to spread the kills over it.
        with open(self.unit.image("system"), "r+b") as f:
            f.write(self.source)
        run = "probe blockimg %s /tmp/list %s /tmp/patch >/dev/null 2>&1" % (DEV, self.newdata)
        timed = self.unit.exec("sh", "-c", "time " + run).stderr.decode()
        m = re.search(r"(\d+)m([\d.]+)s real", timed)
        self.assertTrue(m, timed)
        took = int(m.group(1)) * 60 + float(m.group(2))
        midway = 0
        for seed in range(seeds):
            with self.subTest(seed=seed):
                rng = random.Random(seed)
                with open(self.unit.image("system"), "r+b") as f:
                    f.write(self.source)
                delay = rng.uniform(0, took)
                self.unit.exec("sh", "-c", "%s & sleep %.6f; kill -9 $! 2>/dev/null; wait" % (run, delay))
                now = self.system()
                midway += now not in (self.source, self.target)
                status, out, err = self.run_update()
                self.assert_done(status, out, err)
        # The kills must mostly land while the update runs, or this proves little.
        self.assertGreaterEqual(midway, seeds // 2, "kills after %.3f s runs" % took)

    def test_unexpected_source_without_stash(self):
        self.make(6, extra=["--force", "move"])
        with open(self.unit.path("/tmp/list")) as f:
            lines = f.read().split("\n")
        # The first command that reads device blocks, and the blocks that
        # the commands before it write.
        written = set()
        for i, line in enumerate(lines[4:], 4):
            words = line.split(" ")
            if words[0] in ("move", "bsdiff", "imgdiff"):
                src_word = words[4] if words[0] == "move" else words[7]
                if src_word != "-":
                    break
            if target_word(words):
                written.update(ranges(target_word(words)))
        else:
            self.fail("no command reads device blocks")
        victim = ranges(src_word)[0]
        bad = bytearray(self.source)
        bad[victim * BS] ^= 0xFF
        self.source = bytes(bad)
        with open(self.unit.image("system"), "r+b") as f:
            f.write(self.source)
        status, out, err = self.run_update()
        self.assertEqual(status, 255, out)
        self.assertIn("ui_print failed to execute command[%s]\n" % line, out)
        self.assertIn("ui_print exit -1 \n", out)
        self.assertIn("partition has unexpected contents", err)
        self.assertEqual(self.stash_folders(), [])
        now = self.system()
        for b in ranges(target_word(words)):
            if b not in written:
                self.assertEqual(now[b * BS:(b + 1) * BS], self.source[b * BS:(b + 1) * BS], b)

    def test_cache_room_for_the_stash(self):
        # /cache is a 64 MiB ext4 volume: fill it, hold one file open through
        # a descriptor the program inherits, and ask for 12 MiB of stash.
        self.unit.write("/tmp/n", "")
        self.unit.write("/tmp/patch", "")
        self.unit.write("/tmp/room.list", "4\n1\n1\n3072\nzero 2,0,1\n")
        script = ("dd if=/dev/zero of=/cache/a bs=1M count=20 2>/dev/null; "
                  "dd if=/dev/zero of=/cache/b bs=1M count=20 2>/dev/null; "
                  "dd if=/dev/zero of=/cache/saved.file bs=1M count=12 2>/dev/null; sync; "
                  "exec 3</cache/a; probe blockimg %s /tmp/room.list /tmp/n /tmp/patch; echo status=$?; "
                  "ls /cache" % DEV)
        p = self.unit.exec("sh", "-c", script)
        out = p.stdout.decode(errors="replace")
        self.assertIn("status=0", out, out + p.stderr.decode(errors="replace"))
        self.assertIn("/cache/a is open by ", out)
        self.assertIn("deleted /cache/b; now ", out)
        names = out.split("status=0")[1].split()
        self.assertIn("a", names)
        self.assertIn("saved.file", names)
        self.assertNotIn("b", names)

    def test_erase_needs_a_block_device(self):
        self.unit.write("/tmp/erase.list", "4\n4\n0\n0\nerase 2,0,4\nzero 2,0,4\n")
        self.unit.write("/tmp/n", "")
        self.unit.write("/tmp/patch", "")
        status, out, err = self.run_update(listfile="/tmp/erase.list", newdata="/tmp/n")
        self.assertEqual(status, 0, out + err)
        self.assertEqual(self.unit.read_image("system", 0, 4 * BS), bytes(4 * BS))
        self.unit.write("/tmp/plain.img", b"x" * 8 * BS)
        status, out, err = self.run_update(device="/tmp/plain.img", listfile="/tmp/erase.list",
                                           newdata="/tmp/n")
        self.assertEqual(status, 255)
        self.assertIn("not a block device; skipping erase", err)
        self.assertEqual(self.unit.read("/tmp/plain.img"), b"x" * 8 * BS)

    def test_target_past_the_end(self):
        # vendor is 64 MiB: 16384 blocks.
        size = os.path.getsize(self.unit.image("vendor"))
        end = size // BS
        self.unit.write("/tmp/n", b"n" * 4 * BS)
        self.unit.write("/tmp/patch", "")
        for cmd in ("zero 2,%d,%d" % (end - 2, end + 2), "new 2,%d,%d" % (end - 2, end + 2),
                    "erase 2,%d,%d" % (end - 2, end + 2)):
            with self.subTest(cmd=cmd):
                self.unit.write("/tmp/end.list", "4\n4\n0\n0\n%s\n" % cmd)
                status, out, err = self.run_update(device=BY_NAME + "/vendor", listfile="/tmp/end.list",
                                                   newdata="/tmp/n")
                self.assertEqual(status, 255, out + err)
                self.assertIn("ui_print failed to execute command[%s]\n" % cmd, out)
        self.assertEqual(os.path.getsize(self.unit.image("vendor")), size)

    def test_list_past_the_end_writes_nothing(self):
        # Each list zeroes block 0 first: a list naming a range past the
        # 16384 blocks of vendor must be refused before that runs.
        end = os.path.getsize(self.unit.image("vendor")) // BS
        past = "%d,%d" % (end - 1, end + 1)
        h = hashlib.sha1(b"x").hexdigest()
        self.unit.write("/tmp/n", b"n" * 4 * BS)
        self.unit.write("/tmp/patch", "")
        before = hashlib.sha1(self.unit.read_image("vendor")).hexdigest()
        for bad in ("zero 2," + past, "new 4,0,1," + past, "erase 2," + past,
                    "move %s 2,%s 2 2,0,2" % (h, past), "move %s 2,0,2 2 2,%s" % (h, past),
                    "bsdiff 0 0 %s %s 2,0,2 2 2,%s" % (h, h, past), "stash %s 2,%s" % (h, past)):
            with self.subTest(line=bad):
                self.unit.write("/tmp/end.list", "4\n4\n1\n2\nzero 2,0,1\n%s\n" % bad)
                status, out, err = self.run_update(device=BY_NAME + "/vendor", listfile="/tmp/end.list",
                                                   newdata="/tmp/n")
                self.assertEqual(status, 255, out + err)
                self.assertIn("range [%d, %d) ends past the device of %d blocks" % (end - 1, end + 1, end), err)
                self.assertIn("ui_print failed to execute command[%s]\n" % bad, out)
                self.assertIn("ui_print exit -1 \n", out)
                self.assertNotIn("zeroing", err)
                self.assertEqual(self.stash_folders(), [])
                self.assertEqual(hashlib.sha1(self.unit.read_image("vendor")).hexdigest(), before)
        # Up to the last block passes.
        self.unit.write("/tmp/end.list", "4\n2\n1\n2\nzero 2,0,1\nzero 2,%d,%d\n" % (end - 1, end))
        status, out, err = self.run_update(device=BY_NAME + "/vendor", listfile="/tmp/end.list", newdata="/tmp/n")
        self.assertEqual(status, 0, out + err)
        self.assertEqual(self.unit.read_image("vendor", (end - 1) * BS, BS), bytes(BS))


if __name__ == "__main__":
    unittest.main()
