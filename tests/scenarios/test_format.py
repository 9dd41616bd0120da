"""format_volume inside a unit: Debian's mke2fs makes the ext4 volume the
volume table asks for (read back with dumpe2fs and e2fsck); the f2fs tool
is the bench's recording stand-in."""

import os
import re
import shutil
import unittest

from benchlib import BY_NAME, Unit, needs_loops

DATA_DEV = BY_NAME + "/userdata"


@needs_loops
class FormatTest(unittest.TestCase):
    def setUp(self):
        self.unit = Unit(self)

    def probe(self, *args, **kw):
        p = self.unit.exec("probe", *args, **kw)
        return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")

    def f2fs_args(self):
        with open(os.path.join(self.unit.dir, "peers", "mkfs.f2fs", "args")) as f:
            return f.read().splitlines()

    def set_volume(self, mount_point, fs_type=None, fs_mgr_flags=None):
        path = self.unit.path("/etc/recovery.fstab")
        with open(path) as f:
            lines = f.read().splitlines()
        for i, line in enumerate(lines):
            cols = line.split()
            if len(cols) == 5 and cols[1] == mount_point:
                cols[2] = fs_type or cols[2]
                cols[4] = fs_mgr_flags or cols[4]
                lines[i] = " ".join(cols)
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")

    def format_data(self):
        """Formats /data; returns (exit status, output, device size, dumpe2fs -h fields)."""
        rc, out = self.unit.sh(
            "probe format /data 2>&1; echo rc=$?; echo size=$(/usr/sbin/blockdev --getsize64 %s); "
            "/usr/sbin/dumpe2fs -h %s 2>/dev/null; /usr/sbin/e2fsck -fn %s >/dev/null 2>&1; "
            "echo fsck=$?" % (DATA_DEV, DATA_DEV, DATA_DEV))
        fields = dict(re.findall(r"(?m)^([A-Za-z][A-Za-z -]*):\s+(.*)$", out))
        size = int(re.search(r"size=(\d+)", out).group(1))
        return int(re.search(r"rc=(\d+)", out).group(1)), out, size, fields

    def test_ext4_geometry_from_the_volume_table(self):
        cases = [
            # flags, block count from the size, stride, stripe width
            ("wait,formattable", lambda size: size // 4096, None, None),
            ("wait,eraseblk=524288,logicalblk=4096,length=-16384",
             lambda size: (size - 16384) // 4096, "2", "128"),
            ("wait,eraseblk=1048576,logicalblk=16384,encryptable=footer",
             lambda size: (size - 16384) // 4096, "4", "256"),
            ("wait,logicalblk=16384,length=8388608", lambda size: 2048, None, None),
        ]
        for flags, blocks, stride, width in cases:
            with self.subTest(flags=flags):
                self.set_volume("/data", fs_mgr_flags=flags)
                rc, out, size, fields = self.format_data()
                self.assertEqual(rc, 0, out)
                self.assertIn("format_volume() using_tmp_e2fs = 0 \n", out)
                self.assertEqual(int(fields["Block count"]), blocks(size), out)
                self.assertEqual(fields["Block size"], "4096")
                self.assertEqual(fields.get("RAID stride"), stride)
                self.assertEqual(fields.get("RAID stripe width"), width)
                self.assertIn("fsck=0", out)

    def test_negative_length_leaving_no_room_is_refused(self):
        self.set_volume("/data", fs_mgr_flags="wait,length=-1099511627776")
        rc, out, size, fields = self.format_data()
        self.assertEqual(rc, 1, out)
        self.assertIn("leaves no room on " + DATA_DEV, out)
        self.assertNotIn("failed with status", out)  # mke2fs never ran

    def test_key_location_and_footer(self):
        # A key file is made (0644) and wiped before the volume; one that
        # cannot be opened stops the format before the tool runs.
        self.set_volume("/data", fs_mgr_flags="wait,encryptable=/tmp/key")
        rc, out, size, fields = self.format_data()
        self.assertEqual(rc, 0, out)
        self.assertIn("wiping /tmp/key\n", out)
        self.assertEqual(os.stat(self.unit.path("/tmp/key")).st_mode & 0o7777, 0o644)
        self.set_volume("/data", fs_mgr_flags="wait,encryptable=/tmp/none/key")
        rc, out, size, fields = self.format_data()
        self.assertEqual(rc, 1, out)
        self.assertIn("format_volume: failed to open /tmp/none/key\n", out)
        self.assertNotIn("using_tmp_e2fs", out)

        # The footer's room is taken from a regular file's length; a device
        # without room for it, or one that does not open, is refused.
        self.set_volume("/data", fs_mgr_flags="wait,encryptable=footer")
        path = self.unit.path("/etc/recovery.fstab")
        with open(path) as f:
            table = f.read()
        with open(path, "w") as f:
            f.write(table.replace(DATA_DEV + " /data ", "/tmp/small.img /data "))
        with open(self.unit.path("/tmp/small.img"), "wb") as f:
            f.truncate(8192)
        rc, out, err = self.probe("format", "/data", mounted=["root"])
        self.assertEqual(rc, 1, out + err)
        self.assertIn("get_file_size: invalid size -8192 for /tmp/small.img\n", err)
        os.remove(self.unit.path("/tmp/small.img"))
        rc, out, err = self.probe("format", "/data", mounted=["root"])
        self.assertEqual(rc, 1, out + err)
        self.assertIn("get_file_size: failed to open /tmp/small.img: No such file or directory\n", err)
        self.assertNotIn("using_tmp_e2fs", out)

    def test_formatter_under_tmp_only_when_sbin_has_none(self):
        os.remove(self.unit.path("/sbin/mke2fs_static"))
        rc, out, size, fields = self.format_data()
        self.assertEqual(rc, 1, out)
        self.assertIn("format_volume() using_tmp_e2fs = 0 \n", out)
        self.assertIn("/sbin/mke2fs_static failed with status 1", out)
        self.assertIn("format_volume: make ext4 failed on " + DATA_DEV, out)

        shutil.copy("/usr/sbin/mke2fs", self.unit.path("/tmp/mke2fs_static"))
        os.chmod(self.unit.path("/tmp/mke2fs_static"), 0o600)
        rc, out, size, fields = self.format_data()
        self.assertEqual(rc, 0, out)
        self.assertIn("format_volume() using_tmp_e2fs = 1 \n", out)
        self.assertEqual(int(fields["Block count"]), size // 4096)
        self.assertEqual(os.stat(self.unit.path("/tmp/mke2fs_static")).st_mode & 0o7777, 0o755)

    def test_refusals(self):
        self.set_volume("/oem", fs_type="vfat")
        cases = [("/data/", 'can\'t give path "/data/" to format_volume'),
                 ("/tmp", 'can\'t format_volume "/tmp"'),
                 ("/database", 'unknown volume "/database"'),
                 ("/oem", 'format_volume: fs_type "vfat" unsupported')]
        for path, message in cases:
            with self.subTest(path=path):
                rc, out, err = self.probe("format", path)
                self.assertEqual(rc, 1, out + err)
                self.assertIn(message, err)
                self.assertNotIn("using_tmp_e2fs", out)

    def test_f2fs_arguments(self):
        self.set_volume("/vendor", fs_type="f2fs", fs_mgr_flags="wait,length=-16384")
        self.set_volume("/system", fs_type="f2fs", fs_mgr_flags="wait")
        rc, out, err = self.probe("format", "/vendor")
        self.assertEqual(rc, 0, out + err)
        self.assertEqual(self.f2fs_args(), ["-t0", "-r", "16384", BY_NAME + "/vendor"])
        self.assertIn("format_volume: mkfs.f2fs -t0 -r 16384\n", err)
        self.assertIn("format_volume: %s\n" % (BY_NAME + "/vendor"), err)

        rc, out, err = self.probe("format", "/system")
        self.assertEqual(rc, 0, out + err)
        self.assertEqual(self.f2fs_args(), ["-t0", BY_NAME + "/system", "0"])

        # The most negative length still has its magnitude written out whole.
        self.set_volume("/vendor", fs_type="f2fs", fs_mgr_flags="wait,length=-9223372036854775808")
        rc, out, err = self.probe("format", "/vendor")
        self.assertEqual(rc, 0, out + err)
        self.assertEqual(self.f2fs_args(), ["-t0", "-r", "9223372036854775808", BY_NAME + "/vendor"])

        with open(os.path.join(self.unit.dir, "peers", "mkfs.f2fs", "behaviour"), "w") as f:
            f.write("3\n")
        rc, out, err = self.probe("format", "/system")
        self.assertEqual(rc, 1, out + err)
        self.assertIn("/sbin/mkfs.f2fs failed with status 3", err)
        self.assertIn("format_volume: make f2fs failed on " + BY_NAME + "/system", err)


if __name__ == "__main__":
    unittest.main()
