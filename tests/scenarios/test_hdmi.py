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

from benchlib import UPDATE_ROOT, Unit, needs_bench, needs_loops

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


@needs_loops
class BridgeUpdate(unittest.TestCase):
    def setUp(self):
        self.unit = Unit(self)
        self.unit.skip_waits()
        self.unit.set_props({"ro.product.locale.language": "en"})
        self.unit.write(UPDATE_ROOT + "/tiqa7351update/keep", "")
        # An old flash: firmware and a key block of its own.
        self.old = random_bytes(FLASH_SIZE, 2)
        self.seed = self.unit.write("/../old_flash.bin", self.old)

    def run_pass(self, spec, firmware=None, timeout=120):
        if firmware is not None:
            self.unit.write(FIRMWARE, firmware)
        spec = spec + ",flash=" + self.seed
        return self.unit.run("1", "@pipe", ARG, CONTENT, timeout=timeout, options=["--hdmi", spec])

    def flash(self):
        return self.unit.peer_file("hdmi", "flash.bin")

    def log(self):
        return self.unit.peer_log("hdmi")

    def key_kept(self):
        return self.flash()[KEY:KEY_END] == self.old[KEY:KEY_END]
