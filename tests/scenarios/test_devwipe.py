"""The maintenance steps of the content pass in a unit: the build-date check
among the clean-up steps (MCU type in the parameter partition, the data
wipe) and the device wipe of the command word sp7351wipe."""

import os
import subprocess
import unittest

from benchlib import UPDATE_ROOT, Unit, needs_loops

CONTENT = "2,0,0,0,0,0,0"
ARG = UPDATE_ROOT + "/update.zip"
MCU_TYPE = 0x28A
MiB = 1 << 20


def quick_unit(testcase):
    unit = Unit(testcase)
    unit.skip_waits()
    unit.set_props({"ro.product.locale.language": "en"})
    unit.write(UPDATE_ROOT + "/tiqa7351update/keep", "")
    return unit


@needs_loops
class BuildDateCheck(unittest.TestCase):
    def setUp(self):
        self.unit = quick_unit(self)

    def put_mcu_type(self, data):
        with open(self.unit.image("zeqdata"), "r+b") as f:
            f.seek(MCU_TYPE)
            f.write(data)

    def run_case(self, current, build_prop):
        """One content pass with these dates; (pipe lines, MCU type bytes, /data kept)."""
        if current is not None:
            self.unit.set_props({"ro.build.date.utc": current})
        if build_prop is None:
            if self.unit.exists("/system/build.prop"):
                os.unlink(self.unit.path("/system/build.prop"))
        else:
            self.unit.write("/system/build.prop", build_prop)
        self.put_mcu_type(b"\xff\xee")
        rc, out = self.unit.sh("touch /data/kept", mounted=["/data"])
        self.assertEqual(rc, 0, out)
        r = self.unit.run("1", "@pipe", ARG, CONTENT, timeout=120)
        self.assertEqual(r.status, 0, r.console)
        rc, _ = self.unit.sh("test -e /data/kept", mounted=["/data"])
        return r.lines, self.unit.read_image("zeqdata", MCU_TYPE, 2), rc == 0

    def test_dates(self):
        prop = "ro.build.id=OPM2\nro.build.date.utc=%s\nro.build.type=user\n"
        wipe = "ui_print CheckAndWipeData get   wipe data !"
        cases = [
            # running date, /system/build.prop, MCU type written, /data wiped
            ("1535415332", prop % "1535415334", True, True),
            ("1535415333", prop % "1535415334", True, False),   # at the threshold: no wipe
            ("1535415332", prop % "1535415333", True, False),   # not past it: no wipe
            ("1535415333", prop % "1539940922", True, False),   # the last date with MCU type 1
            ("1535415333", prop % "1539940923", False, False),
            ("-5", prop % "1539940923", False, True),
        ]
        for current, build_prop, mcu, wiped in cases:
            with self.subTest(current=current, build_prop=build_prop):
                lines, mcu_type, kept = self.run_case(current, build_prop)
                new = build_prop.split("utc=")[1].split("\n")[0]
                self.assertIn("ui_print CheckAndWipeData get utc %s  1535415333  %s!" % (current, new),
                              lines)
                self.assertIn("ui_print set mcutype!" if mcu else "ui_print no need set mcutype!",
                              lines)
                self.assertEqual(mcu_type, b"\x01\x00" if mcu else b"\xff\xee")
                self.assertEqual(wipe in lines, wiped, lines)
                self.assertEqual(kept, not wiped)
                if wiped:
                    self.assertIn("ui_print Data wipe complete.", lines)

    def test_running_date_unset_takes_the_default(self):
        lines, mcu_type, kept = self.run_case(None, "ro.build.date.utc=1539940000\n")
        self.assertIn("ui_print CheckAndWipeData get utc 1535515102  1535415333  1539940000!", lines)
        self.assertEqual(mcu_type, b"\x01\x00")
        self.assertTrue(kept)

    def test_unreadable_dates_change_nothing(self):
        cases = [
            # running date, /system/build.prop, line
            ("1535415332", "ro.build.id=OPM2\n", "ui_print CheckAndWipeData  utc fail!"),
            ("1535415332", None, "ui_print CheckAndWipeData  utc fail!"),
            ("1535415332", "ro.build.date.utc=\n", "ui_print CheckAndWipeData  utc fail!"),
            ("1535415332", "ro.build.date.utc=1535415334 (Tue)\n",
             "ui_print CheckAndWipeData  utc fail!"),
            ("15354153x", "ro.build.date.utc=1535415334\n", "ui_print CheckAndWipeData get utc fail!"),
        ]
        for current, build_prop, line in cases:
            with self.subTest(current=current, build_prop=build_prop):
                lines, mcu_type, kept = self.run_case(current, build_prop)
                self.assertIn(line, lines)
                self.assertFalse([l for l in lines if "mcutype" in l or "get utc 1" in l], lines)
                self.assertEqual(mcu_type, b"\xff\xee")
                self.assertTrue(kept)


@needs_loops
class DeviceWipe(unittest.TestCase):
    """sp7351wipe on a /data of 1100 MiB, so that the 800 MiB mark can be
    crossed either way."""

    SEED = ("mkdir -p /data/gnss/config /data/data/com.x /data/media/0/amapautoMaps "
            "/data/media/0/Music && "
            "touch /data/gnss/config/config.xml /data/data/top.db /data/data/com.x/prefs "
            "/data/media/0/song.mp3 /data/media/0/amapauto.db /data/media/0/amapauto "
            "/data/media/0/xamapauto /data/media/0/Music/a.mp3 /data/media/0/amapautoMaps/m "
            "/data/other")

    def setUp(self):
        self.unit = quick_unit(self)
        img = self.unit.image("userdata")
        with open(img, "r+b") as f:
            f.truncate(1100 * MiB)
        subprocess.run(["/usr/sbin/mke2fs", "-F", "-q", "-t", "ext4", "-b", "4096", img],
                       check=True, stdout=subprocess.DEVNULL)

    def wipe(self, words, fill):
        """Seeds /data, fills it ((path in /data, MiB) pairs), runs the pass;
        what is left."""
        script = self.SEED + "".join(" && fallocate -l %d /data/%s" % (mb * MiB, p) for p, mb in fill)
        rc, out = self.unit.sh(script, mounted=["/data"])
        self.assertEqual(rc, 0, out)
        self.unit.write(UPDATE_ROOT + "/updatecfg.txt", words)
        r = self.unit.run("1", "@pipe", ARG, CONTENT)
        self.assertEqual(r.status, 0, r.console)
        rc, out = self.unit.sh("cd /data && find . ! -name lost+found | sort", mounted=["/data"])
        self.assertEqual(rc, 0, out)
        return set(out.split())

    ALL = {".", "./gnss", "./gnss/config", "./gnss/config/config.xml", "./data", "./data/top.db",
           "./data/com.x", "./data/com.x/prefs", "./media", "./media/0", "./media/0/song.mp3",
           "./media/0/amapauto.db", "./media/0/amapauto", "./media/0/xamapauto",
           "./media/0/Music", "./media/0/Music/a.mp3", "./media/0/amapautoMaps",
           "./media/0/amapautoMaps/m", "./other"}
    GNSS = {"./gnss", "./gnss/config", "./gnss/config/config.xml"}
    DATA_FILES = {"./data/top.db"}
    MEDIA_FILES = {"./media/0/song.mp3", "./media/0/xamapauto"}

    def test_space_decides(self):
        cases = [
            # what fills /data (MiB), what goes
            ("room after the GNSS data", [("gnss/big", 400)], self.GNSS | {"./gnss/big"}),
            ("room after the app data files", [("data/big", 400)],
             self.GNSS | self.DATA_FILES | {"./data/big"}),
            ("still short", [("fill", 400), ("data/big", 20)],
             self.GNSS | self.DATA_FILES | {"./data/big"} | self.MEDIA_FILES),
        ]
        for name, fill, gone in cases:
            with self.subTest(name):
                left = self.wipe("test\nsp7351wipe\n", fill)
                self.assertEqual(left, (self.ALL | {"./" + p for p, _ in fill}) - gone)
                self.unit.sh("rm -rf /data/*", mounted=["/data"])

    def test_needs_the_test_word(self):
        left = self.wipe("sp7351wipe\n", [("fill", 400)])
        self.assertEqual(left, self.ALL | {"./fill"})
