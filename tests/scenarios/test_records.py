"""The configuration pass's record steps in a unit: a written record sets its
done bit and the run ends in the reboot request; a set bit skips the record;
the customer step counts as done also when it refuses or finds nothing new;
from the SPI-USB device a pending MCU update keeps the run going.

The record files are built here from the record layout alone (signature,
sum bytes), and the parameter partition is compared byte by byte against
its state before the run."""

import os
import struct
import subprocess
import unittest

from benchlib import ENDED, UPDATE_ROOT, Unit, needs_loops

CONFIG = "1,0,0,0,0,0,0"
ARG = UPDATE_ROOT + "/update.zip"
SENTINEL = 0xA5
DONE_TEXT = 0x101800
DONE_BITS = 0x101810
PANEL, BOARD, CUSTOMER = 0x1, 0x4, 0x8
BL_MARKER = 0x626C6474


def sealed(rec):
    """The 456-byte record with its even and odd sum bytes set."""
    rec = bytearray(rec)
    rec[454] = sum(rec[0:454:2]) & 0xFF
    rec[455] = sum(rec[1:454:2]) & 0xFF
    return bytes(rec)


def panel_file():
    rec = bytearray((i * 3 + 7) & 0xFF for i in range(456))
    rec[0:4] = struct.pack("<I", 0x706E6C63)
    rec[164:168] = struct.pack("<I", 0)  # no extension
    return sealed(rec)


def board_file(bl_max=60, bl_min=5, marker=0):
    rec = bytearray((i * 5 + 3) & 0xFF for i in range(456))
    rec[0:4] = struct.pack("<I", 0x42434647)
    rec[108:116] = struct.pack("<HHI", bl_max, bl_min, marker)
    return sealed(rec)


def changes(before, after):
    """{offset: new byte} of every byte that differs (cmp -l)."""
    p = subprocess.run(["cmp", "-l", before, after], stdout=subprocess.PIPE)
    out = {}
    for line in p.stdout.decode().splitlines():
        off, _, new = line.split()
        out[int(off) - 1] = int(new, 8)
    return out


def done_write(bits):
    """The done flag write: the text, and the done word (0 before) with `bits`."""
    return {DONE_TEXT: b"needclear", DONE_BITS: struct.pack("<I", bits)}


@needs_loops
class RecordSteps(unittest.TestCase):
    def setUp(self):
        self.unit = Unit(self)
        self.unit.skip_waits()
        self.unit.set_props({"ro.product.locale.language": "en"})
        self.unit.write(UPDATE_ROOT + "/tiqa7351update/keep", "")
        self.unit.write(UPDATE_ROOT + "/tiqa_updatesh/bf_tiqa.sh",
                        "#!/system/bin/sh\ntouch /tmp/bf_ran\n")
        self.img = self.unit.image("zeqdata")
        self.patch_partition({0: bytes([SENTINEL]) * os.path.getsize(self.img),
                              DONE_BITS: struct.pack("<I", 0)})

    def patch_partition(self, writes):
        with open(self.img, "r+b") as f:
            for off, data in writes.items():
                f.seek(off)
                f.write(data)
        self.before = os.path.join(self.unit.dir, "zeqdata.before")
        subprocess.run(["cp", self.img, self.before], check=True)

    def run_pass(self, **kw):
        if self.unit.exists("/tmp/bf_ran"):
            os.remove(self.unit.path("/tmp/bf_ran"))
        return self.unit.run("1", "@pipe", ARG, CONFIG, **kw)

    def changed(self):
        return changes(self.before, self.img)

    def expected(self, *writes):
        """What changed() gives when these {offset: bytes} writes land."""
        with open(self.before, "rb") as f:
            old = f.read()
        want = {}
        for w in writes:
            for off, data in w.items():
                for i, b in enumerate(data):
                    if old[off + i] != b:
                        want[off + i] = b
                    else:
                        want.pop(off + i, None)
        return want

    def assertRebooted(self, r):
        self.assertEqual((r.status, r.ended), (ENDED, "reboot"), r.stderr + r.console)
        self.assertEqual(self.unit.prop("sys.powerctl"), "reboot,recovery")
        # The reboot ends the run before the before-script.
        self.assertFalse(self.unit.exists("/tmp/bf_ran"))

    def assertWentOn(self, r, status):
        self.assertEqual(r.status, status, r.stderr + r.console)
        self.assertIsNone(r.ended)
        self.assertIsNone(self.unit.prop("sys.powerctl"))
        self.assertTrue(self.unit.exists("/tmp/bf_ran"))

    def test_panel_written_then_skipped(self):
        panel = panel_file()
        self.unit.write(UPDATE_ROOT + "/7351lcdconfig.cfg", panel + b"ignored tail")
        r = self.run_pass()
        self.assertRebooted(r)
        self.assertEqual(r.lines[0], "addmenu Android update(V11.41):")
        self.assertEqual(r.lines[4:], [
            "addmenu 1.update LCD parama ...", "ui_print start update 7351lcdconfig.cfg!", "",
            "ui_print ", "ui_print update panel config done ! ", "ui_print ",
            "fmenu 1.update LCD parama(OK)"])
        self.assertEqual(self.changed(), self.expected({0x70: panel}, done_write(PANEL)))

        # The next boot: the done bit skips the record, nothing is written,
        # and the run goes on to the before-script.
        subprocess.run(["cp", self.img, self.before], check=True)
        r = self.run_pass()
        self.assertWentOn(r, 0)
        self.assertNotIn("LCD parama", "\n".join(r.lines))
        self.assertEqual(r.lines[0], "addmenu Android update(V11.41):")
        self.assertEqual(self.changed(), {})

    def test_failed_record_sets_no_bit_and_does_not_reboot(self):
        bad = bytearray(panel_file())
        bad[454] ^= 1
        self.unit.write(UPDATE_ROOT + "/7351lcdconfig.cfg", bytes(bad))
        r = self.run_pass()
        self.assertWentOn(r, 2)
        self.assertIn("fmenu 1.update LCD parama(fail)", r.lines)
        self.assertEqual(self.changed(), {})

    def test_one_success_is_enough_for_the_reboot(self):
        # Panel fails, board succeeds over stored customer limits, which it
        # keeps; the customer's limits are out of range (refused, yet done).
        bad = bytearray(panel_file())
        bad[0] ^= 0xFF
        self.unit.write(UPDATE_ROOT + "/7351lcdconfig.cfg", bytes(bad))
        board = board_file()
        self.unit.write(UPDATE_ROOT + "/7351boardcfg.cfg", board)
        self.unit.write(UPDATE_ROOT + "/customercfg.txt", "set-blduty-max=101\nset-blduty-min=1\n")
        self.patch_partition({0x2A4: struct.pack("<HHI", 80, 10, BL_MARKER)})
        r = self.run_pass()
        self.assertRebooted(r)
        menus = [l for l in r.lines if l.startswith("fmenu")]
        self.assertEqual(menus, ["fmenu 1.update LCD parama(fail)",
                                 "fmenu 2.update Board configs(OK)",
                                 "fmenu 3.update user configs(OK)"])
        self.assertIn("ui_print backlight data warn max=101 min:1 limit!", r.lines)
        kept = bytearray(board)
        kept[108:116] = struct.pack("<HHI", 80, 10, BL_MARKER)
        self.assertEqual(self.changed(),
                         self.expected({0x238: bytes(kept)}, done_write(BOARD | CUSTOMER)))

    def test_customer_limits_unchanged_still_count(self):
        self.patch_partition({0x2A4: struct.pack("<HHI", 80, 10, BL_MARKER)})
        self.unit.write(UPDATE_ROOT + "/customercfg.txt", "set-blduty-max=80\nset-blduty-min=10\n")
        r = self.run_pass()
        self.assertRebooted(r)
        self.assertIn("ui_print Same value Backlight max:80 , min:10 !", r.lines)
        self.assertEqual(self.changed(), self.expected(done_write(CUSTOMER)))

    def test_customer_limits_stored(self):
        self.unit.write(UPDATE_ROOT + "/customercfg.txt", "set-blduty-max=90\nset-blduty-min=20\n")
        os.utime(self.unit.path(UPDATE_ROOT + "/customercfg.txt"), (1797874765, 1797874765))
        r = self.run_pass()
        self.assertRebooted(r)
        self.assertEqual(self.changed(), self.expected(
            {0x2A4: struct.pack("<HHI", 90, 20, BL_MARKER), 0x5B4: b"customercfg\0",
             0x5C4: b"Mon Dec 21 17:39:25 2026\n\0"},  # the unit runs in UTC
            done_write(CUSTOMER)))

    def test_spi_usb_root_with_pending_mcu_goes_on(self):
        self.unit.write(UPDATE_ROOT + "/7351lcdconfig.cfg", panel_file())
        self.unit.write(UPDATE_ROOT + "/STM32UD.bin", b"\0" * 16)
        r = self.run_pass(root_device="spiusbblk0")
        # The MCU step runs in the same run; with no MCU on the port it
        # fails, and the marker is set all the same.
        self.assertWentOn(r, 1)
        self.assertIn("fmenu 1.update LCD parama(OK)", r.lines)
        self.assertIn("fmenu 2.update mcu software(fail)", r.lines)
        self.assertEqual(self.changed(), self.expected({0x70: panel_file(), 0x100000: b"mcuupdated"},
                                                       done_write(PANEL)))

    def test_spi_usb_root_reboots_without_a_pending_mcu_update(self):
        cases = [("no firmware file", None),
                 ("MCU already updated", {0x100000: b"mcuupdated"})]
        for name, marker in cases:
            with self.subTest(name):
                self.patch_partition({DONE_BITS: struct.pack("<I", 0), **(marker or {})})
                if marker:
                    self.unit.write(UPDATE_ROOT + "/STM32UD.bin", b"\0" * 16)
                self.unit.write(UPDATE_ROOT + "/7351lcdconfig.cfg", panel_file())
                r = self.run_pass(root_device="spiusbblk0")
                self.assertRebooted(r)


if __name__ == "__main__":
    unittest.main()
