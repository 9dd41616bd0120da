"""Directory sizes against du: the same tree, measured by both, with hard
links, symbolic links, sparse files and empty folders; and the time of a
100,000-file tree as a ratio to du in the same run."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.environ.get("BIN") or os.path.join(HERE, "..", "..", "build", "bin")
PROBE = os.path.join(BIN, "probe")


def du_blocks(path):
    out = subprocess.run(["du", "-s", "-l", "--block-size=512", path], check=True,
                         stdout=subprocess.PIPE).stdout.decode()
    return int(out.split()[0])


def getdirsize(path):
    p = subprocess.run([PROBE, "getdirsize", path], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE)
    return p.returncode, p.stdout.decode().strip()


@unittest.skipIf(not os.path.exists(PROBE), "probe is not built")
class DirSizeTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="dirsize-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def make_tree(self, top):
        os.makedirs(os.path.join(top, "a", "b", "c"))
        os.makedirs(os.path.join(top, "empty"))
        for i, size in enumerate([0, 1, 511, 512, 4095, 4096, 4097, 100000]):
            with open(os.path.join(top, "a", "f%d" % i), "wb") as f:
                f.write(b"x" * size)
        # Hard links count once per name, as du -l counts them.
        os.link(os.path.join(top, "a", "f7"), os.path.join(top, "a", "b", "hard7"))
        os.link(os.path.join(top, "a", "f7"), os.path.join(top, "hard7b"))
        # Symbolic links are measured themselves: a short one and one whose
        # target needs a block of its own.
        os.symlink("a/f1", os.path.join(top, "short"))
        os.symlink("/" + "t" * 200, os.path.join(top, "long"))
        os.symlink("a", os.path.join(top, "dirlink"))
        # Sparse: 64 MiB with two written blocks.
        with open(os.path.join(top, "a", "b", "c", "sparse"), "wb") as f:
            f.truncate(64 << 20)
            f.seek(1 << 20)
            f.write(b"y" * 4096)
            f.seek(40 << 20)
            f.write(b"z")

    def test_equals_du(self):
        top = os.path.join(self.dir, "tree")
        self.make_tree(top)
        self.assertEqual(getdirsize(top), (0, str(du_blocks(top))))
        # A single file, and a symbolic link given itself.
        f = os.path.join(top, "a", "f6")
        self.assertEqual(getdirsize(f), (0, str(du_blocks(f))))
        self.assertEqual(getdirsize(os.path.join(top, "long")),
                         (0, str(du_blocks(os.path.join(top, "long")))))

    def test_missing_path(self):
        rc, out = getdirsize(os.path.join(self.dir, "none"))
        self.assertEqual(rc, 1)
        self.assertTrue(out.endswith("-1"), out)
        self.assertIn("none stat error !", out)

    def test_speed_against_du(self):
        top = os.path.join(self.dir, "big")
        for d in range(100):
            sub = os.path.join(top, "d%03d" % d)
            os.makedirs(sub)
            for i in range(1000):
                with open(os.path.join(sub, "f%04d" % i), "wb") as f:
                    f.write(b"k" * (i % 7000))
        # Warm the caches for both, then time each once.
        du_blocks(top)
        t0 = time.monotonic()
        want = du_blocks(top)
        t_du = time.monotonic() - t0
        t0 = time.monotonic()
        got = getdirsize(top)
        t_ours = time.monotonic() - t0
        self.assertEqual(got, (0, str(want)))
        ratio = t_ours / t_du
        print("\ngetdirsize over 100,000 files: %.3f s, du %.3f s, ratio %.2f"
              % (t_ours, t_du, ratio))
        # A loose bound: only a pathological slowdown fails.
        self.assertLess(ratio, 10)


if __name__ == "__main__":
    unittest.main()
