"""The parameter partition on the unit's loop device: each write changes
only its own bytes (cmp -l against a sentinel-filled image), and a
partition shorter than the mapped window is a clear failure."""

import os
import subprocess
import unittest

from benchlib import Unit, needs_loops

SENTINEL = 0xA5


def cmp_l(a, b):
    """(offset, new byte) of every differing byte, as cmp -l reports them."""
    p = subprocess.run(["cmp", "-l", a, b], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    changes = []
    for line in p.stdout.decode().splitlines():
        off, _, new = line.split()
        changes.append((int(off) - 1, int(new, 8)))
    return changes


@needs_loops
class ZeqdataTest(unittest.TestCase):
    def setUp(self):
        self.unit = Unit(self)
        self.img = self.unit.image("zeqdata")
        size = os.path.getsize(self.img)
        with open(self.img, "r+b") as f:
            f.write(bytes([SENTINEL]) * size)
        self.before = os.path.join(self.unit.dir, "zeqdata.before")
        subprocess.run(["cp", self.img, self.before], check=True)

    def probe(self, *args):
        p = self.unit.exec("probe", "zeqdata", *args)
        self.assertEqual(p.returncode, 0, p.stderr)
        out = p.stdout.decode("utf-8", "surrogateescape")
        return int(out.rsplit("result ", 1)[1]), out

    def changes(self):
        return cmp_l(self.before, self.img)

    def test_mcu_type(self):
        self.assertEqual(self.probe("setmcutype", "0x10001")[0], 0)
        self.assertEqual(self.changes(), [(0x28A, 0x01), (0x28B, 0x00)])

    def test_mcu_marker(self):
        self.assertEqual(self.probe("mcu-marker", "test")[0], 0)
        self.assertEqual(self.probe("mcu-marker", "set")[0], 0)
        self.assertEqual(self.probe("mcu-marker", "set")[0], 0)
        self.assertEqual(self.probe("mcu-marker", "test")[0], 1)
        self.assertEqual(self.changes(), [(0x100000 + i, c) for i, c in enumerate(b"mcuupdated")])

    def test_done_flags(self):
        with open(self.img, "r+b") as f:
            f.seek(0x101810)
            f.write(b"\xff\xff\xff\xff")  # erased storage: every step counts as done
        self.assertEqual(self.probe("done", "test", "8")[0], 1)
        with open(self.img, "r+b") as f:
            f.seek(0x101810)
            f.write(b"\x01\x00\x00\x00")
        subprocess.run(["cp", self.img, self.before], check=True)
        self.assertEqual(self.probe("done", "set", "4")[0], 0)
        self.assertEqual(self.changes(),
                         [(0x101800 + i, c) for i, c in enumerate(b"needclear")] + [(0x101810, 5)])
        self.assertEqual(self.probe("done", "test", "8")[0], 0)

    def test_clear_pctools_area(self):
        self.assertEqual(self.probe("clear-pctools")[0], 0)
        self.assertEqual(self.changes(), [])
        with open(self.img, "r+b") as f:
            f.seek(0x6000)
            f.write((0x55434C52).to_bytes(4, "little"))
        subprocess.run(["cp", self.img, self.before], check=True)
        result, out = self.probe("clear-pctools")
        self.assertIn("qmv_clearuclear_area  cleared \n", out)
        changed = self.changes()
        self.assertEqual([off for off, _ in changed], list(range(0x6000, 0x7000)))
        self.assertTrue(all(v == 0 for _, v in changed))

    def test_short_partition_fails_cleanly(self):
        with open(self.img, "r+b") as f:
            f.truncate(0xA000)
        p = self.unit.exec("probe", "zeqdata", "setmcutype", "1")
        out = p.stdout.decode()
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("[mmap_qmv_device][392]: mmap ", out)
        self.assertIn("result 1", out)


if __name__ == "__main__":
    unittest.main()
