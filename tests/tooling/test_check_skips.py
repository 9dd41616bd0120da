"""scripts/check-skips on canned CTest JUnit reports and unittest output:
which skips it finds, that all but the harmless ones make the run fail, what
ALLOW_SKIPS=1 changes, that a unittest run of no tests fails, and that the
harmless skip reasons it knows are still the tests' own."""

import importlib.machinery
import importlib.util
import os
import subprocess
import tempfile
import unittest

REPO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SCRIPT = os.path.join(REPO, "scripts", "check-skips")


def load_script():
    loader = importlib.machinery.SourceFileLoader("check_skips", SCRIPT)
    spec = importlib.util.spec_from_loader("check_skips", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def junit(*cases):
    body = "".join(
        '\t<testcase name="%s" classname="%s" time="0.01" status="%s">\n%s'
        "\t\t<system-out>%s</system-out>\n\t</testcase>\n"
        % (name, name, status,
           '\t\t<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>\n' if status == "notrun" else "",
           out.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;"))
        for name, status, out in cases)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="(empty)"\n\ttests="%d"\n\t>\n%s'
            "</testsuite>\n" % (len(cases), body))


def gtest(name, skip=None):
    """A discovered GoogleTest's output; skip= the GTEST_SKIP message."""
    lines = ["Running main() from ./googletest/src/gtest_main.cc",
             "Note: Google Test filter = " + name, "[ RUN      ] " + name]
    if skip is None:
        lines += ["[       OK ] %s (3 ms)" % name, "[  PASSED  ] 1 test."]
    else:
        lines += ["/src/x_test.cpp:22: Skipped", skip, "", "[  SKIPPED ] %s (4 ms)" % name,
                  "[  PASSED  ] 0 tests.", "[  SKIPPED ] 1 test, listed below:", "[  SKIPPED ] " + name]
    return "\n".join(lines) + "\n", "notrun" if skip is not None else "run"


def gtest_case(name, skip=None):
    out, status = gtest(name, skip)
    return (name, status, out)


NO_LOOPS = "no loop devices on this host (No such file or directory)"
NO_ROOT = "the bench needs root (mount namespaces, chroot, loop devices)"

# What python3 -m unittest -v prints: a docstring's first line after the
# name, a test's own output before its status, a class skipped whole, one
# skipped in setUpClass, a reason in double quotes, output that only looks
# like a skip.
SCENARIO_OUTPUT = (
    "test_layout (test_bench.Bench.test_layout) ... ok\n"
    "test_block_semantics (test_bench.BlockDevices.test_block_semantics) ... skipped '%s'\n"
    "test_doc (test_x.A.test_doc)\n"
    "What the doc says. ... skipped '%s'\n"
    "test_out (test_newdata.NewDataOnLoop.test_out) ... some output\n"
    "skipped 'no loop device: losetup: cannot find an unused loop device\\n'\n"
    "test_probe (test_dirsize.DirSizeTest.test_probe) ... skipped 'probe is not built'\n"
    "test_quote (test_x.A.test_quote) ... skipped \"it's not here\"\n"
    "test_talk (test_x.A.test_talk) ... skipped 'no loop devices here: x' said the output\n"
    "ok\n"
    "setUpClass (test_x.Cls) ... skipped 'cannot mount a tmpfs: Operation not permitted'\n"
    "\n" + "-" * 70 + "\nRan 7 tests in 0.5s\n\nOK (skipped=6)\n") % (NO_LOOPS, NO_ROOT)

HOST_REPORT = junit(
    gtest_case("FileTest.RoundTrip"),
    gtest_case("BlockImgTest.EraseAndTheDeviceEnd", "no loop devices here: No such file or directory"),
    gtest_case("BlockImgTest.Other", "no free loop device: Device or resource busy"),
    gtest_case("CacheSpaceTest.Frees", "cannot mount a tmpfs: Operation not permitted"),
    gtest_case("SnapshotTest.FullDevice", "no /dev/full"),
    gtest_case("McuLinkTest.Speeds", "this host's terminals cannot hold the speeds 921600"),
    ("scenario.test_bench", "run", SCENARIO_OUTPUT),
)

MCU_SPEEDS = "this host's terminals cannot hold the speeds 3500000 4000000"
DVD_SPEED = "this host's terminals cannot hold 921600; that speed was not checked"
HARMLESS_ONLY = junit(
    gtest_case("FileTest.RoundTrip"),
    gtest_case("McuSerialPort.Speeds", MCU_SPEEDS),
    gtest_case("DvdTest.UartInit", DVD_SPEED),
)

# Skips that no rule knew: the label tests' only run, a program not built,
# the stress program on the host, a reason made up, one that only holds a
# harmless reason, a ctest skip that gives none.
OTHER_SKIPS = junit(
    gtest_case("FileTest.RoundTrip"),
    gtest_case("LabelsTest.Xattr", "no user extended attributes here: Operation not supported"),
    gtest_case("DdrTest.Host", "/system/bin/stressapptest exists here"),
    gtest_case("MadeUp.Test", "a reason nobody listed"),
    gtest_case("Quoting.Test", "not so: " + DVD_SPEED),
    ("scenario.test_dirsize", "run",
     "test_x (test_dirsize.DirSizeTest.test_x) ... skipped 'probe is not built'\n"
     "\nRan 1 test in 0.001s\n\nOK (skipped=1)\n"),
    ("other.SaysNothing", "notrun", "no reason given\n"),
)

# A class skipped in setUpClass runs no test, but its skip is judged as a skip.
CLASS_SKIPPED_LOG = ("setUpClass (test_x.Cls) ... skipped 'cannot mount a tmpfs: Operation not permitted'\n"
                     "\n" + "-" * 70 + "\nRan 0 tests in 0.000s\n\nOK (skipped=1)\n")
NOTHING_RAN = "\n" + "-" * 70 + "\nRan 0 tests in 0.000s\n\nOK\n"

ARM_LOG = ("test_startup (test_startup.StartupTest.test_startup) ... ok\n"
           "test_logo (test_logo.LogoTest.test_logo) ... skipped '%s'\n"
           "test_more (test_logo.LogoTest.test_more) ... skipped '%s'\n"
           "\nOK (skipped=2)\n") % (NO_LOOPS, NO_LOOPS)


class CheckSkips(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def file(self, name, text):
        path = os.path.join(self.dir.name, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def run_script(self, *args, allow=None):
        env = dict(os.environ)
        env.pop("ALLOW_SKIPS", None)
        if allow is not None:
            env["ALLOW_SKIPS"] = allow
        return subprocess.run([SCRIPT] + list(args), capture_output=True, text=True, env=env)

    def test_skips_found_and_judged(self):
        host_to_run = [
            ("BlockImgTest.EraseAndTheDeviceEnd", "no loop devices here: No such file or directory"),
            ("BlockImgTest.Other", "no free loop device: Device or resource busy"),
            ("CacheSpaceTest.Frees", "cannot mount a tmpfs: Operation not permitted"),
            ("SnapshotTest.FullDevice", "no /dev/full"),
            ("test_bench.BlockDevices.test_block_semantics", NO_LOOPS),
            ("test_x.A.test_doc", NO_ROOT),
            ("test_newdata.NewDataOnLoop.test_out", "no loop device: losetup: cannot find an unused loop device"),
            ("test_dirsize.DirSizeTest.test_probe", "probe is not built"),
            ("test_x.A.test_quote", "it's not here"),
            ("test_x.Cls.setUpClass", "cannot mount a tmpfs: Operation not permitted"),
        ]
        host_harmless = [("McuLinkTest.Speeds", "this host's terminals cannot hold the speeds 921600")]
        arm_to_run = [("test_logo.LogoTest.test_logo", NO_LOOPS), ("test_logo.LogoTest.test_more", NO_LOOPS)]
        for what, files, to_run, harmless in (
                ("host report", [("host.xml", HOST_REPORT)], host_to_run, host_harmless),
                ("ARM scenarios' output", [("arm.log", ARM_LOG)], arm_to_run, []),
                ("both", [("host.xml", HOST_REPORT), ("arm.log", ARM_LOG)], host_to_run + arm_to_run,
                 host_harmless),
                ("harmless skips only", [("h.xml", HARMLESS_ONLY)], [],
                 [("McuSerialPort.Speeds", MCU_SPEEDS), ("DvdTest.UartInit", DVD_SPEED)]),
                ("other skips", [("o.xml", OTHER_SKIPS)], [
                    ("LabelsTest.Xattr", "no user extended attributes here: Operation not supported"),
                    ("DdrTest.Host", "/system/bin/stressapptest exists here"),
                    ("MadeUp.Test", "a reason nobody listed"),
                    ("Quoting.Test", "not so: " + DVD_SPEED),
                    ("test_dirsize.DirSizeTest.test_x", "probe is not built"),
                    ("other.SaysNothing", "SKIP_REGULAR_EXPRESSION_MATCHED")], []),
                ("class skipped in setUpClass", [("c.log", CLASS_SKIPPED_LOG)],
                 [("test_x.Cls.setUpClass", "cannot mount a tmpfs: Operation not permitted")], []),
                ("no skips", [("n.xml", junit(gtest_case("FileTest.RoundTrip"))),
                              ("n.log", "test_a (t.A.test_a) ... ok\n\nRan 1 test in 0.1s\n\nOK\n")], [], [])):
            with self.subTest(what):
                paths = [self.file(n, t) for n, t in files]
                count = self.run_script("--count", *paths)
                self.assertEqual((count.returncode, count.stdout), (0, "%d\n" % len(to_run)), count.stderr)

                strict = self.run_script(*paths)
                listed = strict.stdout.splitlines()
                self.assertEqual(sorted(l for l in listed if l.startswith("skipped")),
                                 sorted(["skipped (has to run): %s: %s" % s for s in to_run] +
                                        ["skipped: %s: %s" % s for s in harmless]))
                self.assertEqual(len(listed), len(to_run) + len(harmless) + (1 if to_run else 0))
                self.assertEqual(strict.returncode, 1 if to_run else 0, strict.stdout)
                allowed = self.run_script(*paths, allow="1")
                self.assertEqual(allowed.returncode, 0, allowed.stdout)
                if to_run:
                    summary = ("%d test%s skipped for a reason not known to be harmless"
                               % (len(to_run), "s" if len(to_run) > 1 else ""))
                    self.assertEqual(listed[-1], summary + "; they have to run (ALLOW_SKIPS=1 lets them skip)")
                    self.assertEqual(allowed.stdout.splitlines(), listed[:-1] + [summary + " (ALLOW_SKIPS=1)"])
                else:
                    self.assertEqual(allowed.stdout.splitlines(), listed)
                # Only "1" allows them.
                self.assertEqual(self.run_script(*paths, allow="0").returncode, 1 if to_run else 0)

    def test_a_run_of_no_tests_fails_whatever_is_allowed(self):
        # A module or name that stopped matching: unittest (3.11) ends 0.
        empty_case = junit(gtest_case("FileTest.RoundTrip"), ("scenario.test_gone", "run", NOTHING_RAN))
        beside_skips = junit(("scenario.test_gone", "run", NOTHING_RAN), ("scenario.test_x", "run", CLASS_SKIPPED_LOG),
                             gtest_case("McuSerialPort.Speeds", MCU_SPEEDS))
        for what, name, text, listed in (
                ("unittest output", "empty.log", NOTHING_RAN, ["ran no tests: {path}"]),
                ("a scenario in the ctest report", "empty.xml", empty_case, ["ran no tests: scenario.test_gone"]),
                ("beside skips", "both.xml", beside_skips, None)):
            with self.subTest(what):
                path = self.file(name, text)
                for allow in (None, "1"):
                    p = self.run_script(path, allow=allow)
                    self.assertEqual(p.returncode, 1, p.stdout)
                    if listed is not None:
                        self.assertEqual(p.stdout.splitlines(), [l.format(path=path) for l in listed])
                    count = self.run_script("--count", path, allow=allow)
                    self.assertEqual(count.returncode, 1, count.stdout)
                    self.assertEqual(count.stdout, "")
                    self.assertIn("ran no tests: ", count.stderr)

    def test_cut_output_or_missing_report_fails(self):
        out, _ = gtest("BlockImgTest.X")
        cut = junit(("scenario.test_bench", "run", "test_a (t.A.test_a) ... ok\ntest_b (t.A.test_b...\n"
                     "[This part of the test output was removed since it exceeds the threshold of "
                     "1024 bytes.]\n"), ("BlockImgTest.X", "run", out))
        for args in ([self.file("cut.xml", cut)], [os.path.join(self.dir.name, "none.xml")],
                     ["--count", self.file("cut2.xml", cut)]):
            with self.subTest(args=args):
                p = self.run_script(*args, allow="1")
                self.assertNotEqual(p.returncode, 0, p.stdout)
                self.assertNotIn("all tests passed", p.stdout)

    def test_reasons_are_still_the_tests_own(self):
        # A harmless test that rewords its skip would otherwise fail every run,
        # and a listed text no test words any more would let a new one through.
        for text, source in load_script().HARMLESS:
            with self.subTest(text=text):
                with open(os.path.join(REPO, source)) as f:
                    self.assertIn(text, f.read())


if __name__ == "__main__":
    unittest.main()
