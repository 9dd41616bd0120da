"""The STM8 update through the configuration pass: the real program on the
unit's /dev/ttyS0 against the bench's MCU simulator in its STM8 role."""
import random
import unittest

from benchlib import UPDATE_ROOT, Unit, needs_loops

CONFIG = "1,0,0,0,0,0,0"
ARG = UPDATE_ROOT + "/update.zip"
MARKER = 0x100000
MENU_OK = "fmenu 1.update mcu software(OK)"
MENU_FAIL = "fmenu 1.update mcu software(fail)"


def stmk08_image(seed=3):
    """STMK08.bin: customer block at 0x86B0, data from 0x8700 (50 blocks),
    24-bit sum of 0x8000..0x9FEF big-endian at 0x9FF0."""
    rnd = random.Random(seed)
    img = bytearray(rnd.randrange(256) for _ in range(0xA000))
    img[0x86B0:0x86C0] = bytes([0, 1] * 7) + (65536 - 7).to_bytes(2, "big")
    img[0x9FF0:0x9FF3] = (sum(img[0x8000:0x9FF0]) & 0xFFFFFF).to_bytes(3, "big")
    return bytes(img)


@needs_loops
class Stm8Update(unittest.TestCase):
    def setUp(self):
        self.unit = Unit(self)
        self.unit.skip_waits()
        self.unit.set_props({"ro.product.locale.language": "en"})
        self.unit.write(UPDATE_ROOT + "/tiqa7351update/keep", "")

    def run_pass(self, mcu):
        return self.unit.run("1", "@pipe", ARG, CONFIG, mcu=mcu)

    def marker(self):
        return self.unit.read_image("zeqdata", MARKER, 10)

    def test_healthy_then_skipped(self):
        img = stmk08_image()
        self.unit.write(UPDATE_ROOT + "/STMK08.bin", img)
        r = self.run_pass("healthy,type=stm8")
        self.assertEqual(r.status, 0, r.stderr + r.console)
        self.assertIn(MENU_OK, r.lines)
        self.assertIn("ui_print mcu update ok", r.lines)
        self.assertIn("-0+50-+\nmcu update ok\n", r.console)
        flash = self.unit.peer_file("mcu", "flash.bin")
        self.assertEqual(flash[0x8700:], img[0x8700:])
        self.assertEqual(set(flash[:0x8700]), {0xFF})
        log = self.unit.peer_log("mcu")
        self.assertIn("line 38400/38400 baud 8N1", log)
        self.assertIn("rx block 000200 end -> ack:000200", log)
        self.assertEqual(self.marker(), b"mcuupdated")
        # The marker keeps the next pass from updating the MCU again.
        r = self.run_pass("healthy,type=stm8")
        self.assertEqual(r.status, 0, r.stderr + r.console)
        self.assertNotIn(MENU_OK, r.lines)
        self.assertNotIn("UpdateMcuSoftware", r.console)

    def test_refused_block_sent_again(self):
        img = stmk08_image(seed=4)
        self.unit.write(UPDATE_ROOT + "/STMK08.bin", img)
        r = self.run_pass("refuse,type=stm8,at=1")
        self.assertEqual(r.status, 0, r.stderr + r.console)
        self.assertIn(MENU_OK, r.lines)
        self.assertIn("rx block 008780 #1 -> refuse:008780", self.unit.peer_log("mcu"))
        self.assertEqual(self.unit.peer_file("mcu", "flash.bin")[0x8700:], img[0x8700:])
        self.assertEqual(self.marker(), b"mcuupdated")

    def test_silent_mcu_fails_the_step(self):
        self.unit.write(UPDATE_ROOT + "/STMK08.bin", stmk08_image())
        r = self.run_pass("silent,type=stm8,at=wake")
        self.assertEqual(r.status, 1, r.stderr + r.console)
        self.assertIn("zeqprint 8 serial comunication fail", r.lines)
        self.assertIn(MENU_FAIL, r.lines)
        self.assertNotEqual(self.marker(), b"mcuupdated")

    def test_bad_checksum_fails_the_step(self):
        img = bytearray(stmk08_image())
        img[0x9000] ^= 0x01
        self.unit.write(UPDATE_ROOT + "/STMK08.bin", bytes(img))
        r = self.run_pass("healthy,type=stm8")
        self.assertEqual(r.status, 1, r.stderr + r.console)
        self.assertIn("zeqprint 8 File checksum error!", r.lines)
        self.assertIn(MENU_FAIL, r.lines)
        self.assertNotEqual(self.marker(), b"mcuupdated")
        self.assertEqual(self.unit.peer_file("mcu", "flash.bin") or b"", b"")


if __name__ == "__main__":
    unittest.main()
