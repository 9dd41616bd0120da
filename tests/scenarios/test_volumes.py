"""The volume code inside a simulated unit, through `probe mount` and
`probe umount` (each `bench exec` has its own mounts, so one shell command
does a whole sequence)."""

import re
import unittest

from benchlib import BY_NAME, Unit, needs_loops

OEM = BY_NAME + "/oem"


@needs_loops
class VolumesTest(unittest.TestCase):
    def setUp(self):
        self.unit = Unit(self)

    def sh(self, script):
        # Nothing mounted beforehand, so /proc/mounts shows only our mounts.
        return self.unit.sh("{ %s; } 2>&1" % script, mounted=[])[1]

    def set_oem_flags(self, fs_mgr_flags):
        lines = self.unit.read("/etc/recovery.fstab").decode().splitlines()
        out = []
        for line in lines:
            cols = line.split()
            if len(cols) == 5 and cols[1] == "/oem":
                cols[4] = fs_mgr_flags
                line = " ".join(cols)
            out.append(line)
        self.unit.write("/etc/recovery.fstab", "\n".join(out) + "\n")

    def test_mount_twice_then_unmount(self):
        out = self.sh("probe mount /oem; echo rc1=$?; grep ' /oem ' /proc/mounts; "
                      "probe mount /oem; echo rc2=$?; grep -c ' /oem ' /proc/mounts; "
                      "probe umount /oem; echo rc3=$?; grep -c ' /oem ' /proc/mounts; "
                      "probe umount /oem; echo rc4=$?")
        self.assertIn("rc1=0", out)
        self.assertRegex(out, re.escape(OEM) + r" /oem ext4 \S*nosuid,nodev,noatime")
        self.assertIn("rc2=0", out)
        # The second call found it mounted and did not mount it again.
        self.assertEqual(re.findall(r"(?m)^(\d+)$", out), ["1", "0"], out)
        self.assertIn("rc3=0", out)
        self.assertIn("rc4=0", out)  # not mounted: nothing to do
        self.assertNotIn("formatting", out)

    def test_paths_without_a_volume_and_the_ramdisk(self):
        out = self.sh("probe mount /database; echo rc1=$?; "
                      "probe mount /tmp/x; echo rc2=$?; probe umount /tmp/x; echo rc3=$?")
        self.assertIn("unknown volume for path [/database]", out)
        self.assertIn("rc1=1", out)
        self.assertIn("rc2=0", out)
        self.assertIn("rc3=1", out)

    def test_blank_formattable_volume_is_formatted_and_mounted(self):
        self.set_oem_flags("wait,check,formattable")
        out = self.sh("dd if=/dev/zero of=%s bs=1048576 count=4 2>/dev/null; "
                      "probe mount /oem; echo rc1=$?; grep ' /oem ' /proc/mounts; "
                      "touch /oem/written && echo written; probe umount /oem; "
                      "/usr/sbin/dumpe2fs -h %s 2>/dev/null | grep -i 'block size'" % (OEM, OEM))
        self.assertIn("failed to mount /oem", out)
        self.assertIn("formatting.....", out)
        self.assertIn("rc1=0", out)
        self.assertRegex(out, re.escape(OEM) + r" /oem ext4 ")
        self.assertIn("written", out)
        self.assertRegex(out, r"Block size:\s+4096")

    def test_blank_volume_that_is_not_formattable_stays_unmounted(self):
        self.set_oem_flags("wait,check")
        out = self.sh("dd if=/dev/zero of=%s bs=1048576 count=4 2>/dev/null; "
                      "probe mount /oem; echo rc1=$?; grep -c ' /oem ' /proc/mounts" % OEM)
        self.assertIn("rc1=1", out)
        self.assertIn("failed to mount /oem", out)
        self.assertNotIn("formatting", out)
        self.assertRegex(out, r"(?m)^0$")


if __name__ == "__main__":
    unittest.main()
