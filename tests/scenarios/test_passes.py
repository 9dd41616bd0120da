"""The two passes in a unit: what reaches the pipe, the exit status, and
what the command-word wipes leave behind."""

import os
import time
import unittest

from benchlib import UPDATE_ROOT, Unit, needs_bench, needs_loops

CONTENT = "2,0,0,0,0,0,0"
CONFIG = "1,0,0,0,0,0,0"
QUVELIT_CONFIG = "1,0,1364610132,0,0,0,0"
EN = {"ro.product.locale.language": "en"}


def arg(root=UPDATE_ROOT):
    return root + "/update.zip"


def quick_unit(testcase):
    """A unit whose whole-second waits are skipped, in English."""
    unit = Unit(testcase)
    with open(os.path.join(unit.dir, "sleep"), "w") as f:
        f.write("0")
    unit.set_props(EN)
    return unit


@needs_bench
class PassRefusals(unittest.TestCase):
    def setUp(self):
        self.unit = quick_unit(self)

    def test_no_marker_folder(self):
        for config in (CONTENT, CONFIG):
            with self.subTest(config=config):
                self.unit.write(UPDATE_ROOT + "/updatecfg.txt", "twipe_cache\n")
                r = self.unit.run("1", "@pipe", arg(), config)
                self.assertEqual(r.status, 1, r.console)
                self.assertEqual(r.lines, [])
                self.assertIn(UPDATE_ROOT + "/tiqa7351update no found! \n", r.console)

    def test_quvelit_board_with_normal_package(self):
        self.unit.write(UPDATE_ROOT + "/tiqa7351update/keep", "")
        self.unit.write(UPDATE_ROOT + "/7351_1.zip", "PK")
        self.unit.write(UPDATE_ROOT + "/tiqa_updatesh/bf_tiqa.sh",
                        "#!/system/bin/sh\ntouch /tmp/bf_ran\n")
        r = self.unit.run("1", "@pipe", arg(), QUVELIT_CONFIG)
        self.assertEqual(r.status, 1, r.console)
        self.assertEqual(r.lines, [
            "zeqprint 8 quvelit board: normal update file found,please delete it! 7351_1.zip",
            "", "zeqprint 8 "])
        self.assertFalse(self.unit.exists("/tmp/bf_ran"))
        self.assertNotIn("CheckAndPaseBFTiqaFiles", r.console)

        # On another board the same package is no refusal; the before-script runs.
        r = self.unit.run("1", "@pipe", arg(), CONFIG)
        self.assertEqual(r.status, 0, r.console)
        self.assertTrue(self.unit.exists("/tmp/bf_ran"))


@needs_loops
class ContentPass(unittest.TestCase):
    def setUp(self):
        self.unit = quick_unit(self)
        self.unit.write(UPDATE_ROOT + "/tiqa7351update/keep", "")

    def test_only_supl(self):
        self.unit.write(UPDATE_ROOT + "/supl.xml", "<supl/>")
        self.unit.write(UPDATE_ROOT + "/tiqa_updatesh/tiqa.sh",
                        "#!/system/bin/sh\ntouch /tmp/tiqa_ran\n")
        r = self.unit.run("1", "@pipe", arg(), CONTENT)
        self.assertEqual(r.status, 0, r.console)
        self.assertEqual(r.lines[:2], ["endmenu ", "addmenu Android update(V11.42):"])
        version = r.lines[2]
        self.assertTrue(version.startswith("ui_print V11.4 "), version)
        self.assertRegex(version, r"^ui_print V11\.4 [A-Z][a-z]{2} [ 0-9]\d \d{4} \d\d:\d\d:\d\d$")
        self.assertEqual(r.lines[3:5], ["", "ui_print "])
        self.assertIn("SerachAndPaseAfterFile  32768 \n", r.console)
        # The clean-up's script step ran.
        self.assertTrue(self.unit.exists("/tmp/tiqa_ran"))

    def test_word_wipes_without_content(self):
        seed = ("mkdir -p /data/media/0/Music /data/app/com.x /data/misc/wifi /data/property "
                "/cache/recovery && touch /data/media/0/Music/song /data/app/com.x/base.apk "
                "/data/misc/wifi/w.conf /data/property/p /data/top /cache/recovery/last_log "
                "/cache/junk")
        rc, out = self.unit.sh(seed, mounted=["/data", "/cache"])
        self.assertEqual(rc, 0, out)
        self.unit.write(UPDATE_ROOT + "/updatecfg.txt", "twipe_cache\r\nttiqa_wipe\r\n")
        r = self.unit.run("1", "@pipe", arg(), CONTENT)
        self.assertEqual(r.status, 0, r.console)
        self.assertEqual([l for l in r.lines if "menu" in l], [])
        self.assertIn("ui_print start zeq wipe!", r.lines)
        self.assertIn("ui_print start  wipe cache!", r.lines)
        rc, out = self.unit.sh("cd /data && ls -A && echo -- && ls -A /cache && echo -- && "
                               "find /data/media /data/app -type f | sort",
                               mounted=["/data", "/cache"])
        data, cache, files = out.split("--\n")
        self.assertEqual(data.split(), ["app", "media"])
        self.assertEqual(cache.split(), [])
        self.assertEqual(files.split(), ["/data/app/com.x/base.apk", "/data/media/0/Music/song"])


    def test_formatdata_word(self):
        rc, out = self.unit.sh("mkdir -p /data/misc && touch /data/misc/x", mounted=["/data"])
        self.assertEqual(rc, 0, out)
        self.unit.write(UPDATE_ROOT + "/updatecfg.txt", "formatdata\n")
        r = self.unit.run("1", "@pipe", arg(), CONTENT, timeout=120)
        self.assertEqual(r.status, 0, r.console)
        self.assertIn("-- Wiping data...", r.lines)
        self.assertIn("ui_print Data wipe complete.", r.lines)
        rc, out = self.unit.sh("test -e /data/misc/x", mounted=["/data"])
        self.assertNotEqual(rc, 0)


@needs_bench
class ConfigPass(unittest.TestCase):
    def setUp(self):
        self.unit = Unit(self)
        self.unit.set_props(EN)

    def test_make_updates_off_the_sd_root(self):
        root = UPDATE_ROOT + "/other"
        self.unit.write(root + "/tiqa7351update/keep", "")
        self.unit.write(root + "/updatecfg.txt", "make_updates\n")
        t0 = time.monotonic()
        r = self.unit.run("1", "@pipe", arg(root), CONFIG)
        took = time.monotonic() - t0
        self.assertEqual(r.status, 0, r.console)
        self.assertEqual(r.lines, ["addmenu Android update(V11.40):",
                                   "ui_print start UpdateConfig 5 !", "", "ui_print "])
        self.assertNotIn("make_updates ", r.lines)
        # Five seconds, plus the closing second of main.
        self.assertGreaterEqual(took, 6.0)
        self.assertLess(took, 20.0)
        self.assertNotIn("GetPackageName", r.console)


@needs_bench
class PackageName(unittest.TestCase):
    def test_from_properties(self):
        unit = Unit(self)
        cases = [({}, "/storage/sdcard1/update.zip"),
                 ({"sys.zeq.platform": "update_x", "sys.zeq.subplatform": "3"},
                  "/storage/sdcard1/update.zip"),
                 ({"sys.zeq.platform": "947", "sys.zeq.subplatform": "2"},
                  "/storage/sdcard1/947_2.zip")]
        for props, name in cases:
            with self.subTest(props=props):
                unit.set_props(props)
                p = unit.exec("probe", "packagename", UPDATE_ROOT)
                self.assertEqual(p.stdout.decode(), "GetPackageName.\n%s.\n" % name)


@needs_loops
class McuMarkerOnTheBench(unittest.TestCase):
    def test_missing_partition(self):
        unit = quick_unit(self)
        unit.write(UPDATE_ROOT + "/tiqa7351update/keep", "")
        unit.write(UPDATE_ROOT + "/STM32UD.bin", b"\0" * 16)
        os.remove(unit.image("zeqdata"))  # the bench then gives no such device
        r = unit.run("1", "@pipe", arg(), CONFIG)
        # The marker test fails: no MCU step, no headline, result 0.
        self.assertEqual(r.lines, ["zeqprint 8 FlagMcuUpdated partition open fail!", "",
                                   "zeqprint 8 "])
        self.assertEqual(r.status, 0, r.console)


if __name__ == "__main__":
    unittest.main()
