"""The DDR test word in the configuration pass, with the bench's stand-in
stress program: its arguments, the pipe lines and codes, the clean-up of
the log after a pass, and the endless wait, which the bench recognises and
ends (status 125)."""

import os
import unittest

from benchlib import ENDED, UPDATE_ROOT, Unit, needs_loops

CONFIG = "1,0,0,0,0,0,0"
EN = {"ro.product.locale.language": "en"}
STRESS = "/system/bin/stressapptest"
LOG = "/data/media/0/logddr.txt"
OPENING = ["addmenu Android update(V11.40):", "ui_print start UpdateConfig %x !", "",
           "ui_print ", "addmenu 1.DDR test ..."]
FOUND = ["ui_print ddr test file found", "", "ui_print "]
PASSED = ["ui_print DDR TEST : PASS ", "", "ui_print ", "zeqprint 9 ddr test OK!", "zeqprint 9 ",
          "fmenu 1.DDR test(OK)"]
FAILED = ["zeqprint 8 DDR TEST : FAIL", "", "zeqprint 8 ", "zeqprint 8 ddr test fail! ",
          "zeqprint 8 ", "fmenu 1.DDR test(fail)"]


def stand_in_args(time, size):
    """The vector after argv[0], as the stand-in records it (one a line)."""
    return "".join(a + "\n" for a in
                   ["-s", time, "-i", "8", "-C", "8", "-W", "--stop_on_errors", "-M", size])


@needs_loops
class DdrTest(unittest.TestCase):
    def setUp(self):
        self.unit = Unit(self)
        self.unit.skip_waits()
        self.unit.set_props(EN)
        self.unit.write(UPDATE_ROOT + "/tiqa7351update/keep", "")
        # Would run after the test; the endless wait keeps it from running.
        self.unit.write(UPDATE_ROOT + "/tiqa_updatesh/bf_tiqa.sh",
                        "#!/system/bin/sh\ntouch /tmp/bf_ran\n")

    def behave(self, text):
        with open(os.path.join(self.unit.dir, "peers", "stressapptest", "behaviour"), "w") as f:
            f.write(text)

    def recorded_args(self):
        with open(os.path.join(self.unit.dir, "peers", "stressapptest", "args")) as f:
            return f.read()

    def run_test(self, memtest, words="test\n"):
        self.unit.write(UPDATE_ROOT + "/updatecfg.txt", words)
        if memtest is not None:
            self.unit.write(UPDATE_ROOT + "/usememtest.txt", memtest)
        return self.unit.run("1", "@pipe", UPDATE_ROOT + "/update.zip", CONFIG, timeout=40)

    def split(self, r, opening):
        """(lines before the counter, counter numbers, lines after it)."""
        lines = r.lines
        first = lines.index("ui_print  test ddr 1")
        end = first + 1
        while end < len(lines) and lines[end].startswith("ui_print \b test ddr "):
            end += 1
        counts = [1] + [int(l[len("ui_print \b test ddr "):]) for l in lines[first + 1:end]]
        self.assertEqual(lines[:len(opening)], opening)
        return lines[len(opening):first], counts, lines[end:]

    def assert_ended(self, r):
        self.assertEqual(r.status, ENDED, r)
        self.assertEqual(r.ended, "ddr test")
        self.assertFalse(self.unit.exists("/tmp/bf_ran"))

    def test_pass_with_time_from_the_file(self):
        self.unit.exec("sh", "-c", "mkdir -p /data/media/0 && echo old > " + LOG)
        self.behave("0\n0.3\nStatus: PASS - please verify no corrections\n")
        # usepctools comes after the test: never reached.
        r = self.run_test("120\n", words="test\nusepctools\n")
        self.assert_ended(r)
        opening = OPENING[:]
        opening[1] %= 0x8009
        before, counts, after = self.split(r, opening)
        self.assertEqual(before, FOUND + ["ui_print test time : 120", " ", "ui_print ",
                                          "ui_print testsize: 400 ", "ui_print "])
        self.assertEqual(counts, list(range(1, len(counts) + 1)))
        self.assertGreaterEqual(len(counts), 2)
        self.assertEqual(after, PASSED)
        # The line break of the time travels with it.
        self.assertEqual(self.recorded_args(), stand_in_args("120\n", "400"))
        self.assertIn("Status: PASS - please verify no corrections\n", r.console)
        self.assertNotEqual(self.unit.exec("test", "-e", LOG).returncode, 0)
        self.assertNotIn("setusepctools", r.pipe.decode())

    def test_fields_of_the_file(self):
        self.behave("0\n")
        cases = [("", "300", "400"),
                 ("60\n200\nextra\n", "60\n", "200\n"),
                 ("60", "60", "400"),
                 # At most 31 characters a read: the rest is the size.
                 ("1" * 40 + "\n", "1" * 31, "1" * 9 + "\n")]
        for text, time, size in cases:
            with self.subTest(text=text):
                r = self.run_test(text)
                self.assert_ended(r)
                self.assertEqual(self.recorded_args(), stand_in_args(time, size))
                self.assertIn("ui_print test time : %s \nui_print \nui_print testsize: %s \n"
                              % (time, size), r.pipe.decode())
                self.assertEqual(r.lines[-1], "fmenu 1.DDR test(OK)")

    def test_failures(self):
        cant_run = "E:Can't run %s (No such file or directory)\n" % STRESS
        cases = [("exit status", "1\n", FOUND, False),
                 ("signal", "-KILL\n", FOUND, False),
                 ("no program", None,
                  ["ui_print ddr test file not found!serach from external device!", "",
                   "ui_print "], True)]
        self.unit.exec("sh", "-c", "mkdir -p /data/media/0 && echo old > " + LOG)
        for what, behaviour, before_want, console in cases:
            with self.subTest(what):
                if behaviour is None:
                    os.remove(self.unit.path(STRESS))
                else:
                    self.behave(behaviour)
                r = self.run_test("5\n")
                self.assert_ended(r)
                opening = OPENING[:]
                opening[1] %= 9
                before, counts, after = self.split(r, opening)
                self.assertEqual(before, before_want + [
                    "ui_print test time : 5", " ", "ui_print ", "ui_print testsize: 400 ",
                    "ui_print "])
                self.assertEqual(after, FAILED)
                self.assertEqual(cant_run in r.console, console)
                # The log stays for a failed test.
                self.assertEqual(self.unit.exec("cat", LOG).stdout, b"old\n")

    def assert_skipped(self, r, root=UPDATE_ROOT):
        """The word's lines only, then the before-script's."""
        self.assertEqual(r.status, 0, r.console)
        self.assertEqual(r.lines[:5], [OPENING[0], OPENING[1] % 9, "", "ui_print ",
                                       "ui_print CheckAndPaseBFTiqaFiles %s/tiqa_updatesh/bf_tiqa.sh"
                                       % root])
        self.assertTrue(self.unit.exists("/tmp/bf_ran"))
        self.assertNotIn("DDR", r.pipe.decode())

    def test_file_absent_only_pauses(self):
        r = self.run_test(None)
        self.assert_skipped(r)
        self.assertFalse(os.path.exists(
            os.path.join(self.unit.dir, "peers", "stressapptest", "args")))

    def test_only_on_the_sd_root(self):
        root = UPDATE_ROOT + "/usb"
        self.unit.write(root + "/tiqa7351update/keep", "")
        self.unit.write(root + "/updatecfg.txt", "test\n")
        self.unit.write(root + "/usememtest.txt", "5\n")
        self.unit.write(root + "/tiqa_updatesh/bf_tiqa.sh", self.unit.read(
            UPDATE_ROOT + "/tiqa_updatesh/bf_tiqa.sh"))
        r = self.unit.run("1", "@pipe", root + "/update.zip", CONFIG, timeout=40)
        self.assert_skipped(r, root)

    def test_chinese_screen_is_recognised_too(self):
        self.unit.set_props({"ro.product.locale.language": "zh"})
        self.behave("0\n")
        r = self.run_test("5\n")
        self.assert_ended(r)
        self.assertEqual(r.lines[-1], "fmenu 1.DDR 测试(完成)")


if __name__ == "__main__":
    unittest.main()
