"""The DVD controller step of the content pass on the bench: the first step
of the pass, which stops it when the update fails."""
import os
import unittest

from benchlib import UPDATE_ROOT, Unit, needs_bench

CONTENT = "2,0,0,0,0,0,0"
ARG = UPDATE_ROOT + "/update.zip"
MENU = "1.update dvd firmware"


def patterned(size, seed=1):
    return bytes((i * 31 + seed + (i >> 8)) & 0xFF for i in range(size))


@needs_bench
class DvdStepWithoutController(unittest.TestCase):
    """No controller on the unit's /dev/ttyS1: every attempt fails before
    any traffic, and the pass stops at once."""

    def setUp(self):
        self.unit = Unit(self)
        self.unit.skip_waits()
        self.unit.set_props({"ro.product.locale.language": "en"})
        self.unit.write(UPDATE_ROOT + "/tiqa7351update/keep", "")
        self.unit.write(UPDATE_ROOT + "/DVDBOOT_7731.bin", patterned(64))
        # A later step's file and the clean-up script: neither may run.
        self.unit.write(UPDATE_ROOT + "/qmvprop/zeq.prop", "ro.x=1\n")
        self.unit.write(UPDATE_ROOT + "/tiqa_updatesh/tiqa.sh",
                        "#!/system/bin/sh\ntouch /tmp/tiqa_ran\n")

    def run_pass(self):
        r = self.unit.run("1", "@pipe", ARG, CONTENT, timeout=60)
        texts = [l for l in r.lines if l not in ("", "ui_print ", "zeqprint 8 ")]
        return r, texts

    def assert_stopped(self, r, texts):
        self.assertEqual(r.status, 1, r.console)
        self.assertIn("addmenu %s ..." % MENU, texts)
        self.assertEqual(texts[-2:], ["fmenu %s(fail)" % MENU, "zeqprint 8 update dvd firmware fail!"])
        # No later step opened its menu line; the clean-up script did not run.
        self.assertEqual([l for l in texts if l.startswith("addmenu")],
                         ["addmenu Android update(V11.42):", "addmenu %s ..." % MENU])
        self.assertNotIn("zeq.prop", "\n".join(texts))
        self.assertFalse(self.unit.exists("/tmp/tiqa_ran"))

    def test_no_port(self):
        self.unit.write(UPDATE_ROOT + "/pcdvdrom.bin", patterned(5000))
        r, texts = self.run_pass()
        self.assert_stopped(r, texts)
        self.assertEqual(texts.count("zeqprint 8 open /dev/ttyS1 fail! "), 4)
        self.assertEqual(texts.count("ui_print serial open fail !"), 4)
        self.assertEqual(texts.count("ui_print start DVD update ...... !"), 4)

    def test_rom_the_last_package_cannot_carry(self):
        # 8179 bytes: the last package would need 4089 bytes and 3 bytes of
        # padding, and its checksum would fall outside the frame.
        self.unit.write(UPDATE_ROOT + "/pcdvdrom.bin", patterned(8179))
        r, texts = self.run_pass()
        self.assert_stopped(r, texts)
        self.assertEqual(
            texts.count("zeqprint 8 file pcdvdrom.bin size 8179: the last package cannot hold it! "), 4)
        self.assertNotIn("zeqprint 8 open /dev/ttyS1 fail! ", texts)
        self.assertNotIn("start DVD update", "\n".join(texts))


if __name__ == "__main__":
    unittest.main()
