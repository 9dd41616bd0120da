"""Start-up of the program in a simulated unit: arguments, console lines,
device preparation and the update root's device."""

import os
import shutil
import subprocess
import tempfile
import unittest

BIN = os.environ.get("BIN", "")
BENCH = os.path.join(BIN, "bench")
ROOT_ARG = "/storage/sdcard1/tiqa7351update/a.zip"


def bench(*args, timeout=120):
    return subprocess.run([BENCH, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout)


class Unit:
    """One simulated unit, shared by a test class (each run starts afresh)."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="startup-")
        r = bench("new", self.dir)
        if r.returncode != 0:
            raise RuntimeError("bench new failed: " + r.stderr.decode(errors="replace"))
        with open(os.path.join(self.dir, "sleep"), "w") as f:
            f.write("0")  # skip the closing one-second wait
        # The marker folder of both update roots used here, so that the
        # passes go past their first check and return 0.
        os.makedirs(self.path("/storage/sdcard1/tiqa7351update/tiqa7351update"), exist_ok=True)

    def run(self, *args, options=()):
        r = bench("run", self.dir, *options, "--", *args)
        return r.returncode, r.stdout, self.console()

    def console(self):
        with open(os.path.join(self.dir, "console.log"), "rb") as f:
            return f.read().decode("utf-8", errors="replace")

    def path(self, rel):
        return os.path.join(self.dir, "root", rel.lstrip("/"))

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class StartupTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.unit = Unit()

    @classmethod
    def tearDownClass(cls):
        cls.unit.remove()

    def test_too_few_arguments(self):
        rc, pipe, console = self.unit.run("1", "@pipe", ROOT_ARG)
        self.assertEqual(rc, 1)
        self.assertIn("unexpected number of arguments (4)\n", console)
        self.assertIn("=================================================*/\n", console)
        self.assertNotIn("argv[", console)
        self.assertEqual(pipe, b"")

    def test_interface_version(self):
        for api in ["0", "4", "12", "1x", ""]:
            with self.subTest(api=api):
                rc, pipe, console = self.unit.run(api, "@pipe", ROOT_ARG, "2,0,0,0,0,0,0")
                self.assertEqual(rc, 2)
                line = "wrong updater binary API; expected 1, 2, or 3; got %s\n" % api
                self.assertIn(line, console)
                # The update root and flags were set up before the check.
                self.assertLess(console.index("path:/storage/sdcard1/tiqa7351update\n"),
                                console.index(line))
                self.assertNotIn("SerachAndPase", console)
                self.assertEqual(pipe, b"")
        for api in ["1", "2", "3"]:
            with self.subTest(api=api):
                rc, _, console = self.unit.run(api, "@pipe", ROOT_ARG, "2,0,0,0,0,0,0")
                self.assertEqual(rc, 0)
                self.assertNotIn("wrong updater binary API", console)
                self.assertIn("SerachAndPaseAfterFile  :/storage/sdcard1/tiqa7351update \n",
                              console)

    def test_console_order(self):
        args = ["3", "@pipe", ROOT_ARG, "1,1,0,0,0,0,0", "7", "extra"]
        rc, _, console = self.unit.run(*args)
        self.assertEqual(rc, 0)
        expected = ["/*=================================================\n",
                    " This is a update binary file.\n make:",
                    " version:V11.4\n",
                    "=================================================*/\n",
                    "argv[0]="]
        expected += ["argv[%d]=" % i for i in range(1, 7)]
        expected += ["recoveryversion  :7\n", "recovery filesystem table\n",
                     "tiqa_init......", "type:1\n", "isHaveSwitchFile:1\n",
                     "path:/storage/sdcard1/tiqa7351update\n"]
        pos = -1
        for text in expected:
            found = console.find(text, pos + 1)
            self.assertGreater(found, pos, "%r out of order in:\n%s" % (text, console))
            pos = found
        self.assertIn("argv[3]=%s\n" % ROOT_ARG, console)
        self.assertIn("argv[6]=extra\n", console)

    def test_recovery_version_defaults_to_zero(self):
        for extra in [[], ["abc"]]:
            with self.subTest(extra=extra):
                rc, _, console = self.unit.run("1", "@pipe", ROOT_ARG, "2,0,0,0,0,0,0", *extra)
                self.assertEqual(rc, 0)
                self.assertIn("recoveryversion  :0\n", console)

    def test_mute_and_watchdog_stay_inside_the_unit(self):
        with open("/proc/sys/kernel/hung_task_timeout_secs") as f:
            host_before = f.read()
        mute = self.unit.path("/sys/zeqver/muteAMP")
        hung = self.unit.path("/proc/sys/kernel/hung_task_timeout_secs")
        open(mute, "w").close()
        with open(hung, "w") as f:
            f.write("120\n")
        rc, _, _ = self.unit.run("1", "@pipe", ROOT_ARG)  # refused, after both
        self.assertEqual(rc, 1)
        with open(mute) as f:
            self.assertEqual(f.read(), "1")
        with open(hung) as f:
            self.assertEqual(f.read().strip(), "0")
        with open("/proc/sys/kernel/hung_task_timeout_secs") as f:
            self.assertEqual(f.read(), host_before)

    def test_update_root_that_does_not_fit_is_refused(self):
        long_arg = "/storage/sdcard1/" + "d" * 240 + "/a.zip"  # 264 bytes
        rc, pipe, console = self.unit.run("1", "@pipe", long_arg, "2,0,0,0,0,0,0")
        self.assertEqual(rc, 1)
        self.assertIn("update path too long", console)
        self.assertNotIn("path:", console)
        self.assertEqual(pipe, b"")

    def test_bad_pipe_argument_means_no_pipe(self):
        for fd in ["3x", "-1", ""]:
            with self.subTest(fd=fd):
                rc, _, console = self.unit.run("1", fd, ROOT_ARG, "2,0,0,0,0,0,0")
                self.assertEqual(rc, 0)
                self.assertIn("cannot open the recovery pipe", console)

    def test_update_root_device(self):
        # The device is looked up for exactly the update root: the root
        # mounted under a SPI-USB name is found, the folder below it is not.
        opts = ["--root-device", "spiusbblk0"]
        rc, _, console = self.unit.run("1", "@pipe", "/storage/sdcard1/a.zip",
                                       "2,0,0,0,0,0,0", options=opts)
        self.assertEqual(rc, 0)
        lines = [l for l in console.splitlines() if l.startswith("Device:")]
        self.assertEqual(len(lines), 1, console)
        self.assertIn("spiusbblk0", lines[0])
        self.assertTrue(lines[0].endswith("  mountpointis:/storage/sdcard1"), lines[0])

        rc, _, console = self.unit.run("1", "@pipe", ROOT_ARG, "2,0,0,0,0,0,0", options=opts)
        self.assertEqual(rc, 0)
        self.assertNotIn("Device:", console)


if __name__ == "__main__":
    unittest.main()
