"""Volume wipes inside a unit: what a /cache wipe keeps of /cache/recovery,
the log copies with their modes, owners and rotation, the data wipe with the
boot-logo pictures, and the /oem wipe decided by the OTA package."""

import os
import re
import unittest
import zipfile

from benchlib import Unit, needs_loops

RECOVERY_LOG = b"recovery log line\n" * 3
LAST_INSTALL = b"install record\n"


def listing(out):
    """`stat -c '%n %a %u %g %s'` lines -> name -> (mode, uid, gid, size)"""
    got = {}
    for m in re.finditer(r"(?m)^/cache/recovery/(\S+) ([0-7]+) (\d+) (\d+) (\d+)$", out):
        got[m.group(1)] = (int(m.group(2), 8), int(m.group(3)), int(m.group(4)), int(m.group(5)))
    return got


def probe(unit, *args):
    p = unit.exec("probe", *args)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


@needs_loops
class CacheWipeTest(unittest.TestCase):
    def setUp(self):
        self.unit = Unit(self)
        self.unit.write("/tmp/recovery.log", RECOVERY_LOG)
        self.unit.write("/tmp/last_install", LAST_INSTALL)

    def seed(self, script):
        rc, out = self.unit.sh("mkdir -p /cache/recovery && cd /cache/recovery && " + script)
        self.assertEqual(rc, 0, out)

    def pmsg(self, name):
        path = os.path.join(self.unit.dir, "records", "pmsg", name.replace("/", "%2F"))
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def cache_state(self):
        rc, out = self.unit.sh("stat -c '%n %a %u %g %s' /cache/recovery/*; "
                                    "[ -e /cache/marker ] && echo marker-present; "
                                    "head -c 524288 /cache/recovery/last_big | md5sum; "
                                    "for f in log last_log last_log.1 last_install last_kmsg; do "
                                    "echo \"== $f\"; cat /cache/recovery/$f; done")
        return out

    def test_kept_files_and_log_copies(self):
        self.seed("head -c 600000 /dev/urandom > last_big && chmod 604 last_big && "
                  "chown 1234:4321 last_big && head -c 524288 last_big | md5sum > /tmp/big.md5 && "
                  "printf 'old log\\n' > log && chmod 660 log && "
                  "printf 'old last_log\\n' > last_log && chmod 600 last_log && "
                  "printf 'gone\\n' > other.txt && ln -s other.txt last_link && mkdir last_dir && "
                  "touch /cache/marker")
        rc, out, err = probe(self.unit, "wipe", "/cache", "modified")
        self.assertIn("result: 1", out, err)
        out = self.cache_state()
        files = listing(out)

        # Kept across the format, cut at 512 KiB, with mode and owner.
        self.assertEqual(files["last_big"], (0o604, 1234, 4321, 524288), out)
        with open(self.unit.path("/tmp/big.md5")) as f:
            self.assertIn(f.read().split()[0], out)
        # Only regular files are kept; the rest went with the format.
        for name in ("other.txt", "last_link", "last_dir"):
            self.assertNotIn(name, files)
        self.assertNotIn("marker-present", out)

        # The copies, after the kept files were written back.
        self.assertEqual(files["log"][:3], (0o600, 1000, 1000))
        self.assertIn("== log\nold log\n" + RECOVERY_LOG.decode() + "== last_log\n", out)
        self.assertEqual(files["last_log"][:3], (0o640, 0, 0))
        self.assertIn("== last_log\n" + RECOVERY_LOG.decode() + "== last_log.1\nold last_log\n", out)
        self.assertEqual(files["last_log.1"][0], 0o600)  # rotated as it was kept
        self.assertEqual(files["last_install"][:3], (0o644, 0, 0))
        self.assertIn("== last_install\n" + LAST_INSTALL.decode(), out)
        self.assertEqual(files["last_kmsg"][:3], (0o600, 1000, 1000))
        with open(os.path.join(self.unit.dir, "kmsg"), "rb") as f:
            self.assertIn("== last_kmsg\n" + f.read().decode(errors="replace"), out)

        # The persistent message store got both files whole.
        self.assertEqual(self.pmsg("/cache/recovery/last_log"), RECOVERY_LOG)
        self.assertEqual(self.pmsg("/cache/recovery/last_install"), LAST_INSTALL)

    def test_rotation_keeps_ten_and_missing_install_leaves_empty_file(self):
        os.remove(self.unit.path("/tmp/last_install"))
        self.seed("for i in 1 2 3 4 5 6 7 8 9 10; do echo copy$i > last_log.$i; done && "
                  "echo kmsg > last_kmsg && echo current > last_log && echo old > last_install")
        rc, out, err = probe(self.unit, "wipe", "/cache", "modified")
        self.assertIn("result: 1", out, err)
        rc, out = self.unit.sh("cd /cache/recovery && ls; for i in 1 9 10; do cat last_log.$i; done; "
                                    "cat last_kmsg.1; stat -c '%a %s' last_install")
        names = out.split()
        self.assertNotIn("last_log.11", names)
        self.assertIn("current\ncopy8\ncopy9\nkmsg\n644 0\n", out)

    def test_log_copies_on_the_sd_card(self):
        """With a card, rotation happens there and the /cache copies are
        overwritten in place; a card folder that cannot be made leaves the
        card untouched and rotates /cache instead."""
        self.unit.add_sdcard()
        card = "/storage/sdcard0/recovery_log"
        for card_dir, card_rotates in (("mkdir -p %s && echo card old > %s/last_log" % (card, card), True),
                                       ("ln -s /nowhere/x %s" % card, False)):
            with self.subTest(card_rotates=card_rotates):
                rc, out = self.unit.sh("probe mount /storage/sdcard0 >/dev/null && rm -rf %s && %s"
                                       % (card, card_dir))
                self.assertEqual(rc, 0, out)
                self.seed("rm -f last_log.1 && echo cache old > last_log")
                rc, out, err = probe(self.unit, "wipe", "/cache", "modified")
                self.assertIn("result: 1", out, err)
                rc, out = self.unit.sh(
                    "probe mount /storage/sdcard0 >/dev/null; cd %s 2>/dev/null && "
                    "stat -c '%%n %%a %%u %%g' last_log last_kmsg && cat last_log.1 last_log; "
                    "echo ==; ls /cache/recovery; cat /cache/recovery/last_log" % card)
                card_out, cache_out = out.split("==\n")
                if card_rotates:
                    self.assertIn("last_log 640 0 0\nlast_kmsg 600 1000 1000\ncard old\n"
                                  + RECOVERY_LOG.decode(), card_out)
                    self.assertNotIn("last_log.1", cache_out.split())
                else:
                    self.assertEqual("", card_out)
                    self.assertIn("Failed to mkdir " + card, err)
                    self.assertIn("last_log.1", cache_out.split())
                self.assertTrue(cache_out.endswith(RECOVERY_LOG.decode()), cache_out)

    def test_without_modified_flag_no_copies(self):
        self.seed("printf 'old log\\n' > log")
        rc, out, err = probe(self.unit, "wipe", "/cache")
        self.assertIn("result: 1", out, err)
        rc, out = self.unit.sh("cat /cache/recovery/log; ls /cache/recovery")
        self.assertTrue(out.startswith("old log\n"), out)
        rc, out = self.unit.sh("ls /cache/recovery")
        self.assertEqual(out.split(), ["log"])
        self.assertIsNone(self.pmsg("/cache/recovery/last_log"))


@needs_loops
class DataAndOemWipeTest(unittest.TestCase):
    def setUp(self):
        self.unit = Unit(self)

    def test_data_wipe_keeps_logo_pictures(self):
        rc, out = self.unit.sh("mkdir -p /data/media/0 && echo L > /data/media/0/logo.bmp && "
                                    "echo S > /data/media/0/logo_sp.bmp && echo j > /data/junk && "
                                    "echo c > /cache/junk")
        self.assertEqual(rc, 0, out)
        rc, out, err = probe(self.unit, "wipe", "data")
        self.assertIn("ui_print \n-- Wiping data...\n", out, err)
        self.assertIn("ui_print Data wipe complete.\n", out)
        self.assertIn("result: 1", out)
        rc, out = self.unit.sh("ls /data /cache; cat /data/media/0/logo.bmp /data/media/0/logo_sp.bmp")
        self.assertNotIn("junk", out)
        self.assertIn("L\nS\n", out)

    def test_data_wipe_stops_when_cache_fails(self):
        rc, out = self.unit.sh("mkdir -p /data/media/0 && echo L > /data/media/0/logo.bmp && "
                               "echo j > /data/junk")
        self.assertEqual(rc, 0, out)
        fstab = self.unit.path("/etc/recovery.fstab")
        with open(fstab) as f:
            table = f.read()
        with open(fstab, "w") as f:
            # A key file that cannot be made fails the /cache format.
            f.write(re.sub(r"(?m)^(\S+ /cache ext4 \S+ )\S+$", r"\1wait,encryptable=/tmp/none/key", table))
        rc, out, err = probe(self.unit, "wipe", "data")
        self.assertIn("format_volume: failed to open /tmp/none/key", err)
        self.assertIn("ui_print Data wipe failed.\n", out, err)
        self.assertIn("result: 0", out)
        rc, out = self.unit.sh("ls /data /data/media/0")
        self.assertIn("junk", out.split())
        self.assertIn("logo.bmp", out.split())

    def write_package(self, entries, name="ota.zip"):
        """A package at this name under the update root, named by sys.zeq.upname."""
        with zipfile.ZipFile(self.unit.path("/storage/sdcard1/" + name), "w") as z:
            for entry, data in entries.items():
                z.writestr(entry, data)
        self.unit.set_props({"sys.zeq.upname": name})

    def oem_wipe(self, *args):
        rc, out = self.unit.sh("probe mount /oem >/dev/null; touch /oem/marker; probe wipe oem %s 2>&1; "
                               "ls /oem/marker 2>/dev/null; grep -c ' /oem ' /proc/mounts"
                               % " ".join(args))
        return out

    def test_oem_wipe_decided_by_the_package(self):
        out = self.oem_wipe()
        self.assertIn("result: 0", out)
        self.assertNotIn("ui_print", out)  # sys.zeq.upname unset

        full = {"system.patch.dat": "", "vendor.patch.dat": "", "vendor.transfer.list": "4\n"}
        kept = [
            ({"system.patch.dat": "", "vendor.patch.dat": ""}, "getzipfilelen fail!"),
            (dict(full, **{"system.patch.dat": "x"}), "file system.patch.dat = 1 !"),
            (dict(full, **{"vendor.patch.dat": "xy"}), "file vendor.patch.dat = 2 !"),
        ]
        for entries, line in kept:
            with self.subTest(line=line):
                self.write_package(entries)
                out = self.oem_wipe()
                self.assertIn("ui_print %s\n" % line, out)
                self.assertIn("result: 0", out)
                self.assertIn("/oem/marker", out)
        self.unit.set_props({"sys.zeq.upname": "missing.zip"})
        self.assertIn("ui_print CheckAndWipeOem access  /storage/sdcard1/missing.zip fail.\n",
                      self.oem_wipe())
        # A package path of 128 bytes or more does not fit its buffer and
        # counts as missing, although the file is there.
        root = "/storage/sdcard1/" + "r" * 30
        name = "p" * (128 - len(root) - 1 - 4) + ".zip"
        os.makedirs(self.unit.path(root))
        self.write_package(full, root[len("/storage/sdcard1"):] + "/" + name)
        self.unit.set_props({"sys.zeq.upname": name})
        out = self.oem_wipe(root)
        self.assertIn("ui_print CheckAndWipeOem access  %s/%s fail.\n" % (root, name), out)
        self.assertIn("/oem/marker", out)

        self.write_package(full)
        out = self.oem_wipe()
        for line in ("CheckAndWipeOem 5 ", "file system.patch.dat = 0 !", "file vendor.patch.dat = 0 !",
                     "file vendor.transfer.list = 2 !", "it was a full package! wipe oem!",
                     "\n-- Wiping cache...", "oem wipe.......2 complete."):
            self.assertIn("ui_print %s\n" % line, out)
        self.assertIn("result: 1", out)
        self.assertNotIn("/oem/marker", out)
        self.assertTrue(out.rstrip().endswith("1"), out)  # mounted again

    def test_forced_oem_wipe_and_standard_directories(self):
        out = self.oem_wipe("force")
        self.assertIn("ui_print CheckAndWipeOem force wipe oem........ \n", out)
        self.assertIn("result: 1", out)
        self.assertNotIn("/oem/marker", out)
        rc, out = self.unit.sh("probe mount /oem; probe mkoemdirs; echo rc=$?; ls /oem")
        self.assertIn("rc=0", out)
        for d in ("app", "priv-app", "res", "lib", "lib64", "vital-app"):
            self.assertIn(d, out.split())

    def test_forced_oem_wipe_counts_even_when_the_erase_fails(self):
        fstab = self.unit.path("/etc/recovery.fstab")
        with open(fstab) as f:
            table = f.read()
        with open(fstab, "w") as f:
            f.write(table.replace(" /oem ext4 ", " /oem vfat "))
        rc, out = self.unit.sh("probe wipe oem force 2>&1")
        self.assertIn('format_volume: fs_type "vfat" unsupported', out)
        self.assertIn("ui_print oem wipe.......2 failed.\n", out)
        self.assertIn("result: 1", out)


if __name__ == "__main__":
    unittest.main()
