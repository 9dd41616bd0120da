"""The DVD controller step of the content pass on the bench: the first step
of the pass, which stops it when the update fails."""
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


@needs_bench
class DvdStepOnTheBench(unittest.TestCase):
    """The step against the bench's controller chip."""

    ROM = patterned(10001, 5)  # three packages, the last padded with one 0xFF

    def setUp(self):
        self.unit = Unit(self)
        self.unit.skip_waits()
        self.unit.set_props({"ro.product.locale.language": "en"})
        self.unit.write(UPDATE_ROOT + "/tiqa7351update/keep", "")
        self.unit.write(UPDATE_ROOT + "/pcdvdrom.bin", self.ROM)
        self.unit.write(UPDATE_ROOT + "/tiqa_updatesh/tiqa.sh",
                        "#!/system/bin/sh\ntouch /tmp/tiqa_ran\n")

    def run_pass(self, spec, timeout=120):
        r = self.unit.run("1", "@pipe", ARG, CONTENT, timeout=timeout, dvd=spec)
        texts = [l for l in r.lines if l not in ("", "ui_print ", "zeqprint 8 ")]
        return r, texts, self.unit.peer_log("dvd")

    def assert_programmed(self, r, texts):
        self.assertEqual(r.status, 0, r.console)
        self.assertEqual(self.unit.peer_file("dvd", "flash.bin"), self.ROM + b"\xff")
        self.assertIn("fmenu %s(OK)" % MENU, texts)
        self.assertIn("ui_print update dvd firmware ok!", texts)
        self.assertTrue(self.unit.exists("/tmp/tiqa_ran"))

    def test_update_with_the_update_roots_loader(self):
        # The unit's stand-in loader, carried on the stick.
        self.unit.write(UPDATE_ROOT + "/DVDBOOT_7731.bin", self.unit.read("/res/DVDBOOT_7731.bin"))
        r, texts, log = self.run_pass("healthy")
        self.assert_programmed(r, texts)
        self.assertNotIn("ui_print use internal DVDBOOT ", texts)
        # The Part's lines, in order.
        want = ["addmenu %s ..." % MENU, "ui_print start DVD update ...... !",
                "ui_print Turn On The Power...", "ui_print number A success",
                "ui_print Cfg SDRAM...Succeed 0", "ui_print success set baudrate at 921600\r",
                "ui_print Erasing...", "ui_print Programing...", "ui_print \b 0%",
                "ui_print \b 40%", "ui_print \b 81%", "ui_print \b 100%",
                " Send file completed!\r", "ui_print CheckSum ok\r",
                "ui_print Device finish programming!\r", "ui_print Update DVD OK.",
                "fmenu %s(OK)" % MENU, "ui_print update dvd firmware ok!"]
        at = [texts.index(w) for w in want]
        self.assertEqual(at, sorted(at), texts)
        self.assertIn("Rom file size: 10001 bytes\r\nsize 9 K  \r\n: package 12288\r\n", r.console)
        # The loader and the size word where the chip looks for them; the
        # reset pulse after the chip's verdict.
        self.assertIn("rx W a00257fc 00002712 -> W", log)
        self.assertTrue(any(l.startswith("start: loader at a0019000 recognised") for l in log), log)
        verdict = next(i for i, l in enumerate(log) if l.startswith("check: ") and l.endswith("-> E after 20 ms"))
        self.assertEqual([l.split(":")[0] for l in log[verdict + 1:verdict + 3]],
                         ['reset "setio0"', 'reset "setio1"'])
        self.assertEqual(self.unit.read("/sys/zeqver/reset8288"), b"setio1")

    def test_built_in_loader(self):
        r, texts, log = self.run_pass("healthy")
        self.assert_programmed(r, texts)
        self.assertIn("ui_print use internal DVDBOOT ", texts)
        self.assertTrue(any('"DVDBOOT_7731 bench stand-in loader"' in l for l in log), log)

    def test_no_sync_for_three_reset_cycles(self):
        r, texts, log = self.run_pass("nosync,times=3")
        self.assert_programmed(r, texts)
        self.assertEqual(r.console.count("SPHE8288_Reset\r\n"), 4)
        self.assertEqual(texts.count("ui_print Turn On The Power..."), 1)

    def test_stuck_flush_in_the_first_probe(self):
        # The first 600 flush writes find the bus buffer stuck: the first
        # probe's flush gives up after 3 s (how many calls that takes
        # depends on the machine's speed), the configuration is run again
        # and succeeds.
        r, texts, log = self.run_pass("stuckflush,times=600")
        self.assert_programmed(r, texts)
        self.assertNotIn("zeqprint 8 Cfg SDRAM Fail", texts)
        done = [i for i, t in enumerate(texts) if t.startswith("ui_print Cfg SDRAM...Succeed ")]
        self.assertEqual(len(done), 1, texts)
        at = [texts.index("zeqprint 8 SDRAM error 51"), texts.index("zeqprint 8 Cfg SDRAM Again"), done[0]]
        self.assertEqual(at, sorted(at), texts)
        self.assertFalse([t for t in texts if t.startswith("zeqprint 8 SDRAM error ") and
                          t != "zeqprint 8 SDRAM error 51"], texts)

    def test_read_answer_short_of_a_byte(self):
        # The first register read loses its last byte: it is read again, and
        # the value written back is built from the whole word.
        r, texts, log = self.run_pass("dropbyte,at=0xBFFE94C0")
        self.assert_programmed(r, texts)
        reads = [l for l in log if l.startswith("rx R bffe94c0 -> R ")]
        self.assertEqual(len(reads), 2, log)
        self.assertIn("[dropbyte", reads[0])
        value = int(reads[1].split()[-1], 16)
        self.assertIn("rx W bffe94c0 %08x -> W" % (value | 0x40), log)

    def test_package_refused_three_times(self):
        r, texts, log = self.run_pass("refuse,at=1")
        self.assert_programmed(r, texts)
        self.assertIn("  ARM  >> Device  40% error times is 0003\r\n", r.console)

    def test_checksum_failure_every_attempt(self):
        r, texts, log = self.run_pass("verifyfail", timeout=180)
        self.assertEqual(r.status, 1, r.console)
        self.assertEqual(texts.count("zeqprint 8 CheckSum Fail!\r"), 4)
        self.assertEqual(texts.count("zeqprint 8 \tUpdate DVD Error"), 4)
        self.assertEqual(texts[-2:], ["fmenu %s(fail)" % MENU, "zeqprint 8 update dvd firmware fail!"])
        self.assertFalse(self.unit.exists("/tmp/tiqa_ran"))
        # Each verdict is followed by the reset pulse.
        self.assertEqual(sum(1 for l in log if l.startswith('reset "setio0": chip held')),
                         4 + 4, log)  # each attempt's first reset cycle, and its pulse


if __name__ == "__main__":
    unittest.main()
