"""The HDMI bridge step of the content pass on the bench: LT6911C_update.bin
into the bridge simulator's flash, the key block kept, the pipe lines, and
the faults the simulator injects.

The expected flash is built by srec_cat, not by the program's code: the
file's bytes over an erased (0xFF) flash, with the old flash's key block in
its place.  A NOR flash only clears bits, so this is what the flash holds
only when the firmware pass leaves the key area erased and the key pass
leaves the bytes after the key alone."""
import os
import random
import subprocess
import tempfile
import unittest

from benchlib import UPDATE_ROOT, Unit, needs_bench

CONTENT = "2,0,0,0,0,0,0"
ARG = UPDATE_ROOT + "/update.zip"
FIRMWARE = UPDATE_ROOT + "/LT6911C_update.bin"
FLASH_SIZE = 1 << 20
KEY, KEY_END = 0x6000, 0x611E
FAILED = 255  # the pass's -1 as the exit status

HEAD = "addmenu 1.update V6911C firmware ..."
STEPS = ["CheckChipId", "Config", "ReadKey", "BlockErase", "FirmWareWrite", "ReadFirmware",
         "KeyWrite", "end"]


def ui(text):
    return ["ui_print " + text, "", "ui_print "]


def zq(text):
    return ["zeqprint 8 " + text, "", "zeqprint 8 "]


OK_LINES = ([HEAD] + sum((ui("update 6911c    %s  " % s) for s in STEPS), [])
            + ["fmenu 1.update V6911C firmware(OK)"] + ui("update 6911c firmware ok!"))
FAIL_END = ["fmenu 1.update V6911C firmware(fail)"] + zq("update 6911c  firmware fail!")


def step_lines(r):
    """The pipe lines of the bridge step: from its menu line to the end of
    its closing message."""
    if HEAD not in r.lines:
        return []
    start = r.lines.index(HEAD)
    for i in range(start, len(r.lines)):
        if r.lines[i].startswith("fmenu 1.update V6911C firmware("):
            return r.lines[start:i + 4]
    return r.lines[start:]


def contains(lines, part):
    return any(lines[i:i + len(part)] == part for i in range(len(lines) - len(part) + 1))


def random_bytes(n, seed):
    return random.Random(seed).randbytes(n)


def expected_flash(old_flash, firmware):
    """srec_cat: the old key block, the firmware outside the key area, 0xFF
    everywhere else."""
    with tempfile.TemporaryDirectory() as d:
        old, fw, out = (os.path.join(d, n) for n in ("old.bin", "fw.bin", "out.bin"))
        with open(old, "wb") as f:
            f.write(old_flash)
        with open(fw, "wb") as f:
            f.write(firmware)
        subprocess.run(["srec_cat", "(", old, "-binary", "-crop", hex(KEY), hex(KEY_END),
                        fw, "-binary", "-exclude", hex(KEY), hex(KEY_END), ")",
                        "-fill", "0xFF", "0", hex(len(old_flash)), "-o", out, "-binary"],
                       check=True)
        with open(out, "rb") as f:
            return f.read()


@needs_bench
class NoBridge(unittest.TestCase):
    def test_no_i2c_bus_at_all(self):
        unit = Unit(self)
        unit.skip_waits()
        unit.set_props({"ro.product.locale.language": "en"})
        unit.write(UPDATE_ROOT + "/tiqa7351update/keep", "")
        unit.write(FIRMWARE, random_bytes(100, 1))
        r = unit.run("1", "@pipe", ARG, CONTENT)
        self.assertEqual(r.status, FAILED, r.console)
        self.assertEqual(step_lines(r), [HEAD] + ui("update 6911c    CheckChipId  ")
                         + zq("update 6911c CheckChipId error ") + FAIL_END)
        self.assertNotIn("length", r.console)


# Transaction numbers of an update in the simulator's log: the chip id (1-5),
# the configuration (6-13), the key read (14-202), the erase (203-212), then
# the firmware's prologue (213-221) and its first write chunk (222-234).
CONFIG_AT, KEY_READ_AT, FIRMWARE_AT = 10, 100, 230
FLASH_SEQUENCES = ("prologue", "read-chunk", "write-chunk", "write-end", "erase")


@needs_bench
class BridgeUpdate(unittest.TestCase):
    def setUp(self):
        self.unit = Unit(self)
        self.unit.skip_waits()
        self.unit.set_props({"ro.product.locale.language": "en"})
        self.unit.write(UPDATE_ROOT + "/tiqa7351update/keep", "")
        # An old flash: firmware and a key block of its own.
        self.old = random_bytes(FLASH_SIZE, 2)
        self.seed = os.path.join(self.unit.dir, "old_flash.bin")
        with open(self.seed, "wb") as f:
            f.write(self.old)

    def run_pass(self, spec, firmware, timeout=120):
        self.unit.write(FIRMWARE, firmware)
        r = self.unit.run("1", "@pipe", ARG, CONTENT, timeout=timeout,
                          hdmi=spec + ",flash=" + self.seed)
        self.assertNotEqual(r.status, 126, r.stderr)
        return r

    def flash(self):
        return self.unit.peer_file("hdmi", "flash.bin")

    def log(self):
        return self.unit.peer_log("hdmi")

    def transactions(self):
        return [l for l in self.log() if l.startswith("#")]

    def flash_traffic(self):
        return [l for l in self.transactions()
                if any(("| %s " % s) in l for s in FLASH_SEQUENCES)]

    def test_update_keeps_the_old_key_and_every_firmware_byte(self):
        # The file covers the key area with bytes of its own, and ends
        # inside a chunk.
        firmware = random_bytes(0x6200 + 5, 3)
        r = self.run_pass("healthy", firmware)
        self.assertEqual(r.status, 0, r.console)
        self.assertEqual(step_lines(r), OK_LINES)
        self.assertIn("CheckAndUpdate6911C checkid ok; \n", r.console)
        self.assertEqual(self.flash(), expected_flash(self.old, firmware))

        log = self.transactions()
        for mark in ("unknown", "unfinished", "not taken"):
            self.assertFalse([l for l in log if mark in l], mark)
        # Programming over cleared bits happens once: the key's last chunk
        # leaves the file's bytes at 0x611E and 0x611F as they are.
        kept = [l.split(": ", 1)[1] for l in log if "kept 0 bits" in l]
        self.assertEqual(kept, ["programmed 0x006110 (key block); "
                                "2 bytes kept 0 bits the data has at 1"])
        self.assertEqual(len([l for l in log if "flash erased" in l]), 1)
        chunks = (len(firmware) + 15) // 16
        self.assertEqual(len([l for l in log if ": programmed 0x" in l]), chunks + 18)
        self.assertEqual(len([l for l in log if ": read 0x" in l]), 18 + chunks)

    def test_refusals_leave_the_bridge_untouched(self):
        # name, SPEC, file, message, the transactions the bridge sees
        small = random_bytes(100, 4)
        cases = [
            ("no bus", "nobus", small, "update 6911c CheckChipId error ", 0),
            ("nothing at 0x2B", "nodevice", small, "update 6911c CheckChipId error ", None),
            ("another chip", "chipid=0x1606", small, "update 6911c CheckChipId error ", 5),
            ("file over 1 MiB", "healthy", random_bytes(FLASH_SIZE + 1, 5),
             "update 6911c no buffer ", 5),
            ("empty file", "healthy", b"", "update 6911c no buffer ", 5),
        ]
        for name, spec, firmware, message, seen in cases:
            with self.subTest(name):
                r = self.run_pass(spec, firmware)
                self.assertEqual(r.status, FAILED, r.console)
                self.assertEqual(step_lines(r)[-7:], zq(message) + FAIL_END)
                self.assertEqual(self.flash_traffic(), [])
                self.assertIn(self.flash(), (None, self.old))
                log = self.transactions()
                if seen is not None:
                    self.assertEqual(len(log), seen, log)
                self.assertFalse([l for l in log if "not taken" not in l and "chip-id" not in l],
                                 log)

    def test_a_failed_transfer_before_the_erase_stops_the_update(self):
        for at in (CONFIG_AT, KEY_READ_AT):
            with self.subTest(at=at):
                r = self.run_pass("nak,at=%d" % at, random_bytes(0x100, 6))
                self.assertEqual(r.status, FAILED, r.console)
                lines = step_lines(r)
                self.assertTrue(contains(lines, zq("6911c i2c transfer fail!")), lines)
                self.assertTrue(contains(lines, FAIL_END), lines)
                self.assertNotIn("ui_print update 6911c    BlockErase  ", lines)
                self.assertEqual(self.flash(), self.old)
                log = self.transactions()
                self.assertIn("not taken", log[at - 1])
                self.assertFalse([l for l in log if "| erase " in l])

    def test_after_the_erase_the_key_is_written_back(self):
        firmware = random_bytes(0x6200, 7)
        for spec, message in (("nak,at=%d" % FIRMWARE_AT, "6911c i2c transfer fail!"),
                              ("flip,addr=0x20,bit=3", "6911c verify fail!"),
                              ("flip,addr=0x611e", "6911c verify fail!"),
                              ("flip,addr=0x5fff,bit=7", "6911c verify fail!")):
            with self.subTest(spec):
                r = self.run_pass(spec, firmware)
                self.assertEqual(r.status, FAILED, r.console)
                lines = step_lines(r)
                self.assertTrue(contains(lines, ui("update 6911c    KeyWrite  ")), lines)
                self.assertTrue(contains(lines, zq(message)), lines)
                self.assertTrue(contains(lines, FAIL_END), lines)
                self.assertNotIn("ui_print update 6911c    end  ", lines)
                self.assertNotIn("checkid ok", r.console)
                flash = self.flash()
                self.assertEqual(flash[KEY:KEY_END], self.old[KEY:KEY_END])
                if spec.startswith("flip"):
                    # The flash holds the update; its read-back did not.
                    self.assertEqual(flash, expected_flash(self.old, firmware))

    def test_an_erase_that_outlasts_the_wait_fails_the_update(self):
        # Each of the program's seconds lasts 200 ms here, the erase 500 ms:
        # what the update writes right after its wait is lost, the key is
        # written again a "second" later and then holds.
        self.unit.skip_waits(200)
        r = self.run_pass("slowerase,ms=500", random_bytes(0x100, 9))
        self.assertEqual(r.status, FAILED, r.console)
        lines = step_lines(r)
        self.assertTrue(contains(lines, zq("6911c verify fail!")), lines)
        self.assertTrue(contains(lines, FAIL_END), lines)
        self.assertTrue([l for l in self.transactions() if "erase still running" in l])
        self.assertIn("6911c key not in place, writing it again", r.console)
        flash = self.flash()
        self.assertEqual(flash[KEY:KEY_END], self.old[KEY:KEY_END])
