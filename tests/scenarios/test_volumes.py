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

    def set_oem_flags(self, fs_mgr_flags, fs_type=None):
        lines = self.unit.read("/etc/recovery.fstab").decode().splitlines()
        out = []
        for line in lines:
            cols = line.split()
            if len(cols) == 5 and cols[1] == "/oem":
                cols[4] = fs_mgr_flags
                cols[2] = fs_type or cols[2]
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
        self.assertIn("rc4=0", out)  # not mounted: nothing to do, nothing logged
        self.assertNotIn("Failed to umount", out)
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

    def test_crypt_footer_only_for_encryptable_footer_entries(self):
        # The formatter leaves 16 KiB at the end for the crypt footer exactly
        # when the entry is encryptable with its key in the footer.
        for flags, footer in [("wait,formattable,encryptable=footer", True),
                              ("wait,formattable,forceencrypt=footer", True),
                              ("wait,formattable,encryptable=/dev/block/metadata", False),
                              ("wait,formattable", False)]:
            with self.subTest(flags=flags):
                self.set_oem_flags(flags)
                out = self.sh("dd if=/dev/zero of=%s bs=1048576 count=4 2>/dev/null; "
                              "probe mount /oem; echo rc=$?; probe umount /oem; "
                              "echo size=$(/usr/sbin/blockdev --getsize64 %s); "
                              "/usr/sbin/dumpe2fs -h %s 2>/dev/null | grep 'Block count'"
                              % (OEM, OEM, OEM))
                self.assertIn("rc=0", out)
                size = int(re.search(r"size=(\d+)", out).group(1))
                blocks = int(re.search(r"Block count:\s+(\d+)", out).group(1))
                self.assertEqual(blocks, (size - 16384 if footer else size) // 4096, out)

    def test_unknown_type_is_refused_before_mounting(self):
        self.set_oem_flags("wait,formattable", fs_type="ntfs")
        out = self.sh("probe mount /oem; echo rc=$?; grep -c ' /oem ' /proc/mounts; "
                      "ls -d /oem")
        self.assertIn('unknown fs_type "ntfs" for /oem', out)
        self.assertIn("rc=1", out)
        self.assertRegex(out, r"(?m)^0$")
        self.assertNotIn("formatting", out)
        self.assertRegex(out, r"(?m)^/oem$")  # its directory was made first

    def test_table_printout(self):
        # An empty table still gets the ramdisk entry; a malformed one is no
        # table at all, so no path has a volume.
        self.unit.write("/etc/recovery.fstab", "# nothing here\n")
        out = self.sh("probe mount /tmp/x")
        self.assertTrue(out.startswith("recovery filesystem table\n"
                                       "=========================\n"
                                       "  0 /tmp ramdisk ramdisk 0\n"
                                       "\n"
                                       "ensure_path_mounted_at /tmp/x\n "), out)
        self.unit.write("/etc/recovery.fstab", OEM + " /oem ext4 defaults\n")
        out = self.sh("probe mount /oem; echo rc=$?")
        self.assertIn("failed to read default fstab", out)
        self.assertNotIn("recovery filesystem table", out)
        self.assertIn("unknown volume for path [/oem]", out)
        self.assertIn("rc=1", out)

    def test_sdcard_type_comes_from_its_probe(self):
        # The table says vfat; the card holds ext4 (this host has no vfat).
        # The print-out keeps the table's type, the mount uses the probed one.
        out = self.sh("probe mount /storage/sdcard0; echo rc=$?")
        self.assertIn("  5 /storage/sdcard0 vfat /dev/block/mmcblk1p1 0\n", out)
        self.assertIn("rc=1", out)  # no card: the table's vfat stays
        self.unit.add_sdcard()
        out = self.sh("probe mount /storage/sdcard0; echo rc=$?; "
                      "grep ' /storage/sdcard0 ' /proc/mounts")
        self.assertIn("  5 /storage/sdcard0 vfat /dev/block/mmcblk1p1 0\n", out)
        self.assertIn("rc=0", out)
        self.assertRegex(out, r"/dev/block/mmcblk1p1 /storage/sdcard0 ext4 ")


if __name__ == "__main__":
    unittest.main()
