"""Start-up of the program in a simulated unit: arguments, console lines,
device preparation and the update root's device."""

import os
import unittest

from benchlib import UPDATE_ROOT, Unit, needs_bench

ROOT_ARG = UPDATE_ROOT + "/tiqa7351update/a.zip"
HUNG_TASK = "/proc/sys/kernel/hung_task_timeout_secs"


@needs_bench
class StartupTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.unit = Unit()  # runs are independent; one unit serves the class
        with open(os.path.join(cls.unit.dir, "sleep"), "w") as f:
            f.write("0")  # skip the closing one-second wait
        # The marker folder of both update roots used here, so that the
        # passes go past their first check and return 0.
        os.makedirs(cls.unit.path(UPDATE_ROOT + "/tiqa7351update/tiqa7351update"), exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.unit.close()

    def test_too_few_arguments(self):
        r = self.unit.run("1", "@pipe", ROOT_ARG)
        self.assertEqual(r.status, 1)
        # The whole console: the banner and the count, nothing after it.
        self.assertRegex(r.console,
                         r"\A/\*={49}\n This is a update binary file\.\n"
                         r" make:[A-Z][a-z]{2} [ \d]\d \d{4} \d\d:\d\d:\d\d \.\n"
                         r" version:V11\.4\n={49}\*/\n"
                         r"unexpected number of arguments \(4\)\n\Z")
        self.assertEqual(r.pipe, b"")

    def test_interface_version(self):
        for api in ["0", "4", "12", "1x", ""]:
            with self.subTest(api=api):
                r = self.unit.run(api, "@pipe", ROOT_ARG, "2,0,0,0,0,0,0")
                self.assertEqual(r.status, 2)
                line = "wrong updater binary API; expected 1, 2, or 3; got %s\n" % api
                self.assertIn(line, r.console)
                # The update root and the flags were set up before the check.
                self.assertLess(r.console.index("path:/storage/sdcard1/tiqa7351update\n"),
                                r.console.index(line))
                self.assertNotIn("SerachAndPase", r.console)
                self.assertEqual(r.pipe, b"")
        for api in ["1", "2", "3"]:
            with self.subTest(api=api):
                r = self.unit.run(api, "@pipe", ROOT_ARG, "2,0,0,0,0,0,0")
                self.assertEqual(r.status, 0)
                self.assertNotIn("wrong updater binary API", r.console)
                self.assertIn("SerachAndPaseAfterFile  :/storage/sdcard1/tiqa7351update \n",
                              r.console)

    def test_console_order(self):
        r = self.unit.run("3", "@pipe", ROOT_ARG, "1,1,0,0,0,0,0", "7", "extra")
        self.assertEqual(r.status, 0)
        expected = ["/*=================================================\n",
                    " This is a update binary file.\n make:",
                    " version:V11.4\n",
                    "=================================================*/\n"]
        expected += ["argv[%d]=" % i for i in range(7)]
        expected += ["recoveryversion  :7\n", "recovery filesystem table\n",
                     "tiqa_init......", "type:1\n", "isHaveSwitchFile:1\n",
                     "path:/storage/sdcard1/tiqa7351update\n"]
        pos = -1
        for text in expected:
            found = r.console.find(text, pos + 1)
            self.assertGreater(found, pos, "%r out of order in:\n%s" % (text, r.console))
            pos = found
        self.assertIn("argv[3]=%s\n" % ROOT_ARG, r.console)
        self.assertIn("argv[6]=extra\n", r.console)

    def test_recovery_version_defaults_to_zero(self):
        for extra in [[], ["abc"]]:
            with self.subTest(extra=extra):
                r = self.unit.run("1", "@pipe", ROOT_ARG, "2,0,0,0,0,0,0", *extra)
                self.assertEqual(r.status, 0)
                self.assertIn("recoveryversion  :0\n", r.console)

    def test_mute_and_watchdog_stay_inside_the_unit(self):
        with open(HUNG_TASK) as f:
            host_before = f.read()
        self.unit.write("/sys/zeqver/muteAMP", "")
        self.unit.write(HUNG_TASK, "120\n")
        r = self.unit.run("1", "@pipe", ROOT_ARG)  # refused, after both
        self.assertEqual(r.status, 1)
        self.assertEqual(self.unit.read("/sys/zeqver/muteAMP"), b"1")
        self.assertEqual(self.unit.read(HUNG_TASK).strip(), b"0")
        with open(HUNG_TASK) as f:
            self.assertEqual(f.read(), host_before)

    def test_closed_standard_input_does_not_swallow_the_mute(self):
        # Started with descriptor 0 closed, the mute's open would get 0 and be
        # skipped as a failed open; /dev/null takes descriptor 0 first.
        self.unit.write("/sys/zeqver/muteAMP", "")
        rc, _ = self.unit.sh("updater 1 x %s <&-" % ROOT_ARG)
        self.assertEqual(rc, 1)  # too few arguments, after the mute
        self.assertEqual(self.unit.read("/sys/zeqver/muteAMP"), b"1")

    def test_missing_file_contexts_is_only_a_warning(self):
        # The pipe is not open yet when tiqa_init warns: the console says so.
        contexts = self.unit.read("/file_contexts")
        os.remove(self.unit.path("/file_contexts"))
        self.addCleanup(self.unit.write, "/file_contexts", contexts)
        r = self.unit.run("1", "@pipe", ROOT_ARG, "2,0,0,0,0,0,0")
        self.assertEqual(r.status, 0)
        self.assertIn("\ncmd_pipe was null\ntiqa_init......", r.console)
        self.assertNotIn("Warning: No file_contexts", r.console + r.pipe.decode())

    def test_update_root_that_does_not_fit_is_refused(self):
        long_arg = UPDATE_ROOT + "/" + "d" * 240 + "/a.zip"  # 264 bytes
        r = self.unit.run("1", "@pipe", long_arg, "2,0,0,0,0,0,0")
        self.assertEqual(r.status, 1)
        self.assertIn("update path too long", r.console)
        self.assertNotIn("path:", r.console)
        self.assertEqual(r.pipe, b"")

    def test_bad_pipe_argument_means_no_pipe(self):
        for fd in ["9x", "-9", " 9", ""]:
            with self.subTest(fd=fd):
                r = self.unit.run("1", fd, ROOT_ARG, "2,0,0,0,0,0,0")
                self.assertEqual(r.status, 0)
                self.assertIn("cannot open the recovery pipe", r.console)

    def test_update_root_device(self):
        # The device is looked up for exactly the update root: the root
        # mounted under a SPI-USB name is found, the folder below it is not.
        r = self.unit.run("1", "@pipe", UPDATE_ROOT + "/a.zip", "2,0,0,0,0,0,0",
                             root_device="spiusbblk0")
        self.assertEqual(r.status, 0)
        lines = [l for l in r.console.splitlines() if l.startswith("Device:")]
        self.assertEqual(len(lines), 1, r.console)
        self.assertIn("spiusbblk0", lines[0])
        self.assertTrue(lines[0].endswith("  mountpointis:" + UPDATE_ROOT), lines[0])

        r = self.unit.run("1", "@pipe", ROOT_ARG, "2,0,0,0,0,0,0", root_device="spiusbblk0")
        self.assertEqual(r.status, 0)
        self.assertNotIn("Device:", r.console)



@needs_bench
class LanguageAndBoardTest(unittest.TestCase):
    """Seen through the configuration pass's refusal of the other board's
    package, the first line it writes."""

    EN_NORMAL = "normal board: quvelit update file found,please delete it!"
    ZH_NORMAL = "发现有quvelit软件，请删除后升级！"
    EN_QUVELIT = "quvelit board: normal update file found,please delete it!"

    def setUp(self):
        self.unit = Unit(self)
        with open(os.path.join(self.unit.dir, "sleep"), "w") as f:
            f.write("0")
        self.unit.write(UPDATE_ROOT + "/tiqa7351update/.keep", "")
        self.unit.write(UPDATE_ROOT + "/7351_1.zip", "")
        self.unit.write(UPDATE_ROOT + "/7351_2.zip", "")

    def first_line(self, config="1,0,0,0,0,0,0"):
        r = self.unit.run("1", "@pipe", UPDATE_ROOT + "/a.zip", config)
        self.assertTrue(r.lines, r.console)
        return r.lines[0]

    def test_english_only_for_en_prefix(self):
        self.assertEqual(self.first_line(), "zeqprint 8 %s 7351_2.zip" % self.ZH_NORMAL)
        for value, text in [("en_US", self.EN_NORMAL), ("en", self.EN_NORMAL),
                            ("EN", self.ZH_NORMAL), ("e", self.ZH_NORMAL)]:
            with self.subTest(value=value):
                self.unit.set_props({"ro.product.locale.language": value})
                self.assertEqual(self.first_line(), "zeqprint 8 %s 7351_2.zip" % text)

    def test_quvelit_marker(self):
        self.unit.set_props({"ro.product.locale.language": "en"})
        self.assertEqual(self.first_line("1,0,1364610132,0,0,0,0"),
                         "zeqprint 8 %s 7351_1.zip" % self.EN_QUVELIT)
        self.assertEqual(self.first_line("1,0"), "zeqprint 8 %s 7351_2.zip" % self.EN_NORMAL)


if __name__ == "__main__":
    unittest.main()
