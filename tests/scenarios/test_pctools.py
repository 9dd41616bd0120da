"""The usepctools word in the configuration pass: the PC-tools record in
the parameter partition (every other byte untouched) and the step's lines."""

import os
import struct
import unittest

from benchlib import UPDATE_ROOT, Unit, needs_loops

CONFIG = "1,0,0,0,0,0,0"
EN = {"ro.product.locale.language": "en"}
SENTINEL = 0xA5
HEADLINE = ["addmenu Android update(V11.40):"]
STEP_OK = ["addmenu 1.Set use usb pctools ...",
           "ui_print start pctools config!", "", "ui_print ",
           "ui_print setusepctools 5  times.", "ui_print ",
           "fmenu 1.Set use usb pctools(OK)"]


@needs_loops
class PcToolsRecord(unittest.TestCase):
    def setUp(self):
        self.unit = Unit(self)
        self.unit.skip_waits()
        self.unit.set_props(EN)
        self.img = self.unit.image("zeqdata")
        size = os.path.getsize(self.img)
        with open(self.img, "wb") as f:
            f.write(bytes([SENTINEL]) * size)
        self.before = self.unit.read_image("zeqdata")

    def changed(self):
        """(offset, byte) of every byte of zeqdata.img that moved."""
        now = self.unit.read_image("zeqdata")
        self.assertEqual(len(now), len(self.before))
        return [(i, b) for i, (a, b) in enumerate(zip(self.before, now)) if a != b]

    def words(self, root, text):
        self.unit.write(root + "/tiqa7351update/keep", "")
        self.unit.write(root + "/updatecfg.txt", text)
        return self.unit.run("1", "@pipe", root + "/update.zip", CONFIG)

    def test_enables_five_uses(self):
        r = self.words(UPDATE_ROOT, "usepctools\n")
        self.assertEqual(r.status, 0, r.console)
        self.assertEqual(r.lines, HEADLINE + ["ui_print start UpdateConfig 8001 !", "",
                                              "ui_print "] + STEP_OK)
        record = struct.pack("<III", 0x55434C52, 0x42555342, 5)
        self.assertEqual(self.changed(), [(0x6000 + i, b) for i, b in enumerate(record)])

        # A full package later clears the whole area.
        p = self.unit.exec("probe", "zeqdata", "clear-pctools")
        self.assertIn(b"qmv_clearuclear_area  cleared \n", p.stdout)
        changed = self.changed()
        self.assertEqual([off for off, _ in changed], list(range(0x6000, 0x7000)))
        self.assertTrue(all(v == 0 for _, v in changed))

    def test_after_the_ddr_word_without_its_file(self):
        r = self.words(UPDATE_ROOT, "test\nusepctools\n")
        self.assertEqual(r.status, 0, r.console)
        self.assertEqual(r.lines, HEADLINE + ["ui_print start UpdateConfig 8009 !", "",
                                              "ui_print "] + STEP_OK)
        self.assertEqual(len(self.changed()), 12)

    def test_only_on_the_sd_root(self):
        r = self.words(UPDATE_ROOT + "/usb", "usepctools\n")
        self.assertEqual(r.status, 0, r.console)
        self.assertEqual(r.lines, HEADLINE + ["ui_print start UpdateConfig 8001 !", "",
                                              "ui_print "])
        self.assertEqual(self.changed(), [])

    def test_missing_partition_is_reported_and_ignored(self):
        os.remove(self.img)
        r = self.words(UPDATE_ROOT, "usepctools\n")
        self.assertEqual(r.status, 0, r.console)
        # The MCU-updated marker test finds no partition either.
        self.assertEqual(r.lines, [
            "zeqprint 8 FlagMcuUpdated partition open fail!", "", "zeqprint 8 "] + HEADLINE + [
            "ui_print start UpdateConfig 8001 !", "", "ui_print ",
            "addmenu 1.Set use usb pctools ...",
            "ui_print start pctools config!", "", "ui_print ",
            "zeqprint 8 map device fail!", "", "zeqprint 8 ",
            "fmenu 1.Set use usb pctools(fail)",
            "zeqprint 8 set pctools fail!", "", "zeqprint 8 "])
        self.assertIn("open %s fail" % "/dev/block/platform/soc/soc:ap-ahb/20600000.sdio/"
                      "by-name/zeqdata", r.console)

if __name__ == "__main__":
    unittest.main()
