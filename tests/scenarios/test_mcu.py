"""The MCU step of the configuration pass against the bench's MCU simulator:
STM32UD.bin and mcuall.bin, what the MCU's flash holds afterwards, the menu
line, the pass result and the MCU-updated marker."""
import os
import random
import struct
import unittest

from benchlib import UPDATE_ROOT, Unit, needs_loops

CONFIG = "1,0,0,0,0,0,0"
ARG = UPDATE_ROOT + "/update.zip"
RECOVERY = "101"  # from 101 on a successful update returns
MARKER = 0x100000
V1 = b"2020.10.01 10:00:00 NOR_93_932_S32P32F32_V1.00"
V2 = b"2020.10.01 10:00:00 NOR_93_932_S32P32F32_V2.00"
OLD = b"2020.09.28 13:59:59 NOR_93_932_S32P32F32_V1.00"
MENU_OK = "fmenu 1.update mcu software(OK)"
MENU_FAIL = "fmenu 1.update mcu software(fail)"


def stm32_image(version, length=0x1001, seed=1):
    """Random bytes, the version text at 0x280, the check byte last."""
    rnd = random.Random(seed)
    body = bytearray(rnd.randrange(256) for _ in range(length - 1))
    body[0x280:0x280 + len(version) + 1] = version + b"\0"
    return bytes(body) + bytes([~sum(body) & 0xFF])


def flashed(image):
    """The MCU's flash after the pages of `image`: its last page padded."""
    pages = (len(image) + 255) // 256
    return image + b"\xff" * (pages * 256 - len(image))


def container(images):
    """mcuall.bin: the table of lengths - 1, each image in its 64 KiB slot."""
    out = bytearray(b"".join(struct.pack("<I", len(i) - 1) for i in images).ljust(0x1000, b"\0"))
    for n, img in enumerate(images):
        out += b"\0" * (0x1000 + n * 0x10000 - len(out))
        out += img
    return bytes(out)


@needs_loops
class McuStepOnTheBench(unittest.TestCase):
    def setUp(self):
        self.unit = Unit(self)
        self.unit.skip_waits()
        self.unit.set_props({"ro.product.locale.language": "en"})
        self.unit.write(UPDATE_ROOT + "/tiqa7351update/keep", "")

    def run_pass(self, mcu=None, recovery=RECOVERY, **kw):
        return self.unit.run("1", "@pipe", ARG, CONFIG, recovery, mcu=mcu, **kw)

    def marker(self):
        return self.unit.read_image("zeqdata", MARKER, 10) == b"mcuupdated"

    def flash(self):
        return self.unit.peer_file("mcu", "flash.bin")

    def test_stm32_update_then_skipped(self):
        img = stm32_image(V1)
        self.unit.write(UPDATE_ROOT + "/STM32UD.bin", img)
        r = self.run_pass("healthy")
        self.assertEqual(r.status, 0, r.stderr + r.console)
        self.assertIn("addmenu 1.update mcu software ...", r.lines)
        self.assertIn(MENU_OK, r.lines)
        self.assertIn(" STM32UD update Successful", r.lines)
        self.assertEqual(self.flash(), flashed(img))
        self.assertTrue(self.marker())
        self.assertEqual(self.unit.prop("sys.zeq.updatemcu"), "1")
        # Returning, the flow closes the port without a leave frame.
        self.assertNotIn("rx leave", self.unit.peer_log("mcu") or [])

        # The marker keeps the next pass from updating again.
        r = self.run_pass()
        self.assertEqual(r.status, 0, r.stderr + r.console)
        self.assertFalse([l for l in r.lines if "mcu software" in l], r.lines)

    def test_refusals(self):
        cases = [
            ("MCU reports the file too large", "refuse,code=F002,at=3", None, 1, MENU_FAIL,
             "zeqprint 8 File Too Large Error!"),
            ("date check on platform 935", "healthy", "935", 0, MENU_OK,
             "zeqprint 8 Cannot update bin befor 20200928140000 !"),
        ]
        for name, spec, platform, status, menu, told in cases:
            with self.subTest(name):
                unit = self.unit = Unit(self)
                unit.skip_waits()
                unit.set_props({"ro.product.locale.language": "en"})
                if platform:
                    unit.set_props({"ro.zeq.platform": platform})
                unit.write(UPDATE_ROOT + "/tiqa7351update/keep", "")
                unit.write(UPDATE_ROOT + "/STM32UD.bin", stm32_image(OLD if platform else V1))
                r = self.run_pass(spec)
                self.assertEqual(r.status, status, r.stderr + r.console)
                self.assertIn(menu, r.lines)
                self.assertIn(told, r.lines)
                # The step sets the marker after every STM32 run.
                self.assertTrue(self.marker())
                if platform:
                    self.assertFalse(self.flash())
                else:
                    self.assertIn("zeqprint 8 Upgrade mcu error", r.lines)
                    self.assertIn("rx leave", unit.peer_log("mcu"))

    def test_mcuall_image_of_the_running_type(self):
        images = [stm32_image(V2, 0x1001, seed=2), stm32_image(V1, 0x1801, seed=3)]
        self.unit.write(UPDATE_ROOT + "/mcuall.bin", container(images))
        r = self.run_pass("healthy,version=2020.10.01 10:00:00 NOR_93_932_S32P32F32_V1.00")
        self.assertEqual(r.status, 0, r.stderr + r.console)
        self.assertIn(MENU_OK, r.lines)
        self.assertEqual(self.flash(), flashed(images[1]))
        self.assertTrue(self.marker())

    def test_mcuall_in_update_mode_tries_the_images(self):
        images = [stm32_image(V2, 0x1001, seed=2), stm32_image(V1, 0x1801, seed=3)]
        self.unit.write(UPDATE_ROOT + "/mcuall.bin", container(images))
        r = self.run_pass("healthy,mode=loader")
        self.assertEqual(r.status, 0, r.stderr + r.console)
        self.assertIn("zeqprint 7 get ver fail,will try All!", r.lines)
        self.assertEqual(self.flash(), flashed(images[0]))

    def test_mcuall_of_an_unknown_type_fails(self):
        self.unit.write(UPDATE_ROOT + "/mcuall.bin", container([stm32_image(V1)]))
        r = self.run_pass("healthy,version=2020.10.01 10:00:00 X9")
        self.assertEqual(r.status, 1, r.stderr + r.console)
        self.assertIn("zeqprint 8 error current!", r.lines)
        self.assertIn(MENU_FAIL, r.lines)
        self.assertTrue(self.marker())

    def test_file_over_2_mib_is_skipped(self):
        self.unit.write(UPDATE_ROOT + "/STM32UD.bin", b"\0" * (2 * 1024 * 1024 + 1))
        r = self.run_pass()
        self.assertEqual(r.status, 0, r.stderr + r.console)
        self.assertIn(MENU_OK, r.lines)
        self.assertFalse(self.marker())

    def test_success_on_an_old_recovery_keeps_sending_leave(self):
        self.unit.skip_waits(20)
        img = stm32_image(V1)
        self.unit.write(UPDATE_ROOT + "/STM32UD.bin", img)
        r = self.run_pass("healthy", recovery="100", timeout=12)
        self.assertEqual(r.status, 124, r.stderr + r.console)
        self.assertEqual(self.flash(), flashed(img))
        self.assertEqual(self.unit.prop("sys.zeq.updatemcu"), "1")
        leaves = [l for l in self.unit.peer_log("mcu") or [] if l == "rx leave"]
        self.assertGreater(len(leaves), 3)
        self.assertNotIn(MENU_OK, r.lines)


if __name__ == "__main__":
    unittest.main()
