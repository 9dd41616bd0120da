"""The volume code inside a simulated unit, through `probe mount` and
`probe umount` (each `bench exec` has its own mounts, so one shell command
does a whole sequence)."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

BIN = os.environ.get("BIN", "")
BENCH = os.path.join(BIN, "bench")
BY_NAME = "/dev/block/platform/soc/soc:ap-ahb/20600000.sdio/by-name/"


def bench(*args, timeout=120):
    return subprocess.run([BENCH, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=timeout)


class VolumesTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="volumes-")
        r = bench("new", self.dir)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.fstab = os.path.join(self.dir, "root", "etc", "recovery.fstab")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def sh(self, script):
        r = bench("exec", self.dir, "--", "/system/bin/sh", "-c", script)
        return r.returncode, r.stdout.decode("utf-8", errors="replace")

    def set_oem_flags(self, fs_mgr_flags):
        with open(self.fstab) as f:
            lines = f.read().splitlines()
        out = []
        for line in lines:
            cols = line.split()
            if len(cols) == 5 and cols[1] == "/oem":
                cols[4] = fs_mgr_flags
                line = " ".join(cols)
            out.append(line)
        with open(self.fstab, "w") as f:
            f.write("\n".join(out) + "\n")

    def test_mount_twice_then_unmount(self):
        rc, out = self.sh("probe mount /oem; echo rc1=$?; grep ' /oem ' /proc/mounts; "
                          "probe mount /oem; echo rc2=$?; grep -c ' /oem ' /proc/mounts; "
                          "probe umount /oem; echo rc3=$?; grep -c ' /oem ' /proc/mounts; "
                          "probe umount /oem; echo rc4=$?")
        self.assertIn("rc1=0", out)
        self.assertRegex(out, re.escape(BY_NAME + "oem") + r" /oem ext4 ")
        self.assertIn("rc2=0", out)
        # The second call found it mounted and did not mount it again.
        counts = re.findall(r"^(\d+)$", out, re.M)
        self.assertEqual(counts, ["1", "0"], out)
        self.assertIn("rc3=0", out)
        self.assertIn("rc4=0", out)  # not mounted: nothing to do
        self.assertNotIn("formatting", out)

    def test_paths_without_a_volume_and_the_ramdisk(self):
        rc, out = self.sh("probe mount /database; echo rc1=$?; "
                          "probe mount /tmp/x; echo rc2=$?; probe umount /tmp/x; echo rc3=$?")
        self.assertIn("unknown volume for path [/database]", out)
        self.assertIn("rc1=1", out)
        self.assertIn("rc2=0", out)
        self.assertIn("rc3=1", out)

    def test_blank_formattable_volume_is_formatted_and_mounted(self):
        self.set_oem_flags("wait,check,formattable")
        dev = BY_NAME + "oem"
        rc, out = self.sh("dd if=/dev/zero of=%s bs=1048576 count=4 2>/dev/null; "
                          "probe mount /oem; echo rc1=$?; grep ' /oem ' /proc/mounts; "
                          "touch /oem/written && echo written; probe umount /oem; "
                          "/usr/sbin/dumpe2fs -h %s 2>/dev/null | grep -i 'block size'" %
                          (dev, dev))
        self.assertIn("failed to mount /oem", out)
        self.assertIn("formatting.....", out)
        self.assertIn("rc1=0", out)
        self.assertRegex(out, re.escape(dev) + r" /oem ext4 ")
        self.assertIn("written", out)
        self.assertRegex(out, r"Block size:\s+4096")

    def test_blank_volume_that_is_not_formattable_stays_unmounted(self):
        self.set_oem_flags("wait,check")
        dev = BY_NAME + "oem"
        rc, out = self.sh("dd if=/dev/zero of=%s bs=1048576 count=4 2>/dev/null; "
                          "probe mount /oem; echo rc1=$?; grep -c ' /oem ' /proc/mounts" % dev)
        self.assertIn("rc1=1", out)
        self.assertIn("failed to mount /oem", out)
        self.assertNotIn("formatting", out)
        self.assertRegex(out, r"(?m)^0$")


if __name__ == "__main__":
    unittest.main()
