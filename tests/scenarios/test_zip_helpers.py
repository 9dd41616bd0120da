"""unzip2dir inside a unit, against Debian's unzip on the same package, and
its refusal of entry names that would leave the target directory."""

import os
import random
import shutil
import stat
import subprocess
import tempfile
import unittest
import zipfile

from benchlib import Unit, needs_bench

UMASK = 0o022  # the launcher's


def tree(top):
    """path -> (kind, mode as the program's umask leaves it, content)"""
    out = {}
    for base, dirs, files in os.walk(top):
        for name in dirs + files:
            p = os.path.join(base, name)
            st = os.lstat(p)
            rel = os.path.relpath(p, top)
            if stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir", None, None)
            else:
                with open(p, "rb") as f:
                    out[rel] = ("file", stat.S_IMODE(st.st_mode) & ~UMASK, f.read())
    return out


@needs_bench
class ZipHelpersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.unit = Unit()

    @classmethod
    def tearDownClass(cls):
        cls.unit.close()

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zip-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)
        shutil.rmtree(self.unit.path("/tmp/t"), ignore_errors=True)

    def probe_unzip(self, package, prefix):
        """Runs probe unzip2dir on a package copied to the unit's /tmp, into
        /tmp/t/a/b (so that an escape of two levels would land in /tmp/t)."""
        shutil.copy(package, self.unit.path("/tmp/pkg.zip"))
        os.makedirs(self.unit.path("/tmp/t/a/b"))
        args = ["probe", "unzip2dir", "/tmp/pkg.zip", "/tmp/t/a/b"] + ([prefix] if prefix else [])
        p = self.unit.exec(*args)
        return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")

    def test_lib_tree_equals_unzip(self):
        rng = random.Random(3)
        src = os.path.join(self.tmp, "src")
        files = {"lib/arm64-v8a/liba.so": 0o644, "lib/armeabi-v7a/libb.so": 0o755,
                 "lib/x86/deep/er/libc.so": 0o600, "library/z": 0o644, "classes.dex": 0o644,
                 "assets/lib/y": 0o644, "lib/empty.so": 0o644}
        for rel, mode in files.items():
            p = os.path.join(src, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                if rel != "lib/empty.so":
                    f.write(rng.randbytes(rng.randint(1, 300000)) + b"\0" * 100000)
            os.chmod(p, mode)
        pkg = os.path.join(self.tmp, "pkg.zip")
        subprocess.run(["zip", "-qr", pkg, "."], cwd=src, check=True)
        ref = os.path.join(self.tmp, "ref")
        # unzip's "*" crosses "/", so "lib*" is the plain-text prefix "lib".
        subprocess.run(["unzip", "-q", pkg, "lib*", "-d", ref], check=True)
        expected = tree(ref)
        self.assertIn("library/z", expected)
        self.assertIn("lib/x86/deep/er/libc.so", expected)
        self.assertNotIn("classes.dex", expected)

        for attempt in (1, 2):  # the second run overwrites without asking
            rc, out, err = self.probe_unzip(pkg, "lib")
            self.assertEqual(rc, 0, err)
            self.assertIn("Archive:  /tmp/pkg.zip\n", out)
            self.assertIn("  inflating: /tmp/t/a/b/lib/arm64-v8a/liba.so\n", out)
            self.assertEqual(tree(self.unit.path("/tmp/t/a/b")), expected)
            self.assertEqual(os.listdir(self.unit.path("/tmp/t")), ["a"])
            if attempt == 1:
                shutil.rmtree(self.unit.path("/tmp/t"))

    def test_names_leaving_the_target_end_the_process(self):
        cases = [("lib", "lib/../../etc/x"), (None, "/abs"), (None, "../x"),
                 (None, "lib/sub/../../../x"), ("lib", "lib/../")]
        for prefix, name in cases:
            with self.subTest(name=name):
                pkg = os.path.join(self.tmp, "bad.zip")
                with zipfile.ZipFile(pkg, "w") as z:
                    z.writestr(zipfile.ZipInfo(name), b"evil")
                rc, out, err = self.probe_unzip(pkg, prefix)
                self.assertEqual(rc, 1, out + err)
                self.assertIn("bad filename " + name, err)
                self.assertEqual(os.listdir(self.unit.path("/tmp/t/a/b")), [])
                self.assertEqual(os.listdir(self.unit.path("/tmp/t")), ["a"])
                self.assertEqual(os.listdir(self.unit.path("/tmp/t/a")), ["b"])
                self.assertFalse(os.path.lexists(self.unit.path("/abs")))
                self.assertFalse(os.path.lexists(self.unit.path("/tmp/etc")))
                shutil.rmtree(self.unit.path("/tmp/t"))


if __name__ == "__main__":
    unittest.main()
