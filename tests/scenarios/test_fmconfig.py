"""The FM tuner configuration: files whose line 1 Debian's cksum made compile
into the records that the generator in tests/gen builds from the format
alone, byte for byte at 0xB000 of the parameter partition, with nothing
else of the partition changed; every refusal leaves the partition as it was
(cmp).  The content pass's step in a unit: its menu line and the pass
result that it is ORed into."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from benchlib import BIN, UPDATE_ROOT, Unit, needs_loops

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gen"))
import fmcfg_gen as gen  # noqa: E402

PROBE = os.path.join(BIN, "probe")
PART_SIZE = 0x104000
SENTINEL = b"\xa5"
ROOM = 0x100000 - 0xB000
CONTENT = "2,0,0,0,0,0,0"
EN = {"ro.product.locale.language": "en"}
MENU_OK = "update fm configs(OK)"
MENU_FAIL = "update fm configs(fail)"
NOT_VALID = "zeqprint 8 nxpfmconfig.bin was not a valid fm config file!"
COMPILE_FAIL = "zeqprint 8 FormateNxpFmConfigs   fail!"

ARRAYS = ("[initdata]\ntuner_init_para\n{\n0x1F, 31, 300\n};\n"
          "PatchByteValues\n{\n0x01,0x02 // two\n0x03\n};\n"
          "LutByteValues\n{\n7, 8\n};\n[end]\n")

# (what, configuration text after line 1)
GOLDEN = [
    ("info line", "info:Radio 7 EU\n[configs]\nsurportlist = 0x1\n[end]\n"),
    ("support list", "[configs]\nsurportlist\t=\t0x1f2e3d4c\n[end]\n"),
    ("subname", "[configs]\nsubname = tuner-A\n[end]\n"),
    ("seek configuration", "[configs]\nseekconfig = 10 20 300 400 5\n[end]\n"),
    ("seek with a zero: stored, flag clear",
     "[configs]\nseekconfig 10 20 300 400 0\nsurportlist 0x1\n[end]\n"),
    ("subname of 16 characters: stored, flag clear",
     "[configs]\nsubname 0123456789abcdef\nsurportlist 0x2\n[end]\n"),
    ("three arrays, items 0x1F 31 300", ARRAYS),
    ("one array missing", "[initdata]\ntuner_init_para\n{\n1,2\n};\nLutByteValues\n{\n3\n};\n"
     "[end]\n[configs]\nsurportlist 0x1\n[end]\n"),
    ("everything, subname among the arrays",
     "// a comment\n# another\ninfo:All of it\n[configs]\nsurportlist 0x7\nseekconfig 1 2 3 4 5\n"
     "subname nxp-eu\n[end]\n" + ARRAYS.replace("LutByteValues", "[configs]\nsubname second\n"
                                                  "[initdata]\nLutByteValues")),
    ("[end] inside an array stops the compilation",
     "[configs]\nsurportlist 0x9\n[end]\n[initdata]\ntuner_init_para\n{\n1,2,3\n[end]\n"
     "[configs]\nsubname never\n"),
    ("line ends, blanks and tabs", "\r\n \t info:no, an info inside nothing\r\n"
     "\t[configs]\r\n  surportlist 0x3\r\n\t[end]\r\n[initdata]\r\n"
     "tuner_init_para\r\n{\r\n\t0x10,\t0x20\r\n};\r\n[end]\r\n"),
    ("narrowed seek values: 256 is 0, the flag clear",
     "[configs]\nseekconfig 256 1 65537 2 3\nsurportlist 0x4\n[end]\n"),
    ("a later support list of 0 keeps the flag", "[configs]\nsurportlist 0x5\nsurportlist 0x0\n"
     "surportlist 12\n[end]\n"),
    ("empty subname, then a second one", "[configs]\nsubname\nsurportlist 0x1\nsubname ==\tb c \n"),
    ("info only outside the sections", "info:first\n[configs]\ninfo:inside\nsurportlist 0x1\n[end]\n"
     "[initdata]\ninfo:data\n[end]\ninfo:last\n"),
    ("braces, closers and data on them",
     "[initdata]\ntuner_init_para 0x55\n{0x66\n0X0a, 007 ,x, 0xZ9\n};0x77\n"
     "PatchByteValues\n{\n/0x01/0x02\n};\nLutByteValues\n{\n  ,,9,\n};\n[end]\n"),
    ("an array opened again", "[initdata]\ntuner_init_para\n1\n};\ntuner_init_para\n2,3\n};\n"
     "PatchByteValues\n4\n};\nLutByteValues\n5\n};\n[end]\n"),
    ("a section start inside an array", "[initdata]\ntuner_init_para\n1,2\n[configs]\n"
     "surportlist 0x1\n[initdata]\n3\nPatchByteValues\n4\n};\n[end]\n"),
    ("a line of 5000 characters in pieces",
     "[configs]\nsurportlist 0x1\n[end]\n[initdata]\nPatchByteValues\n{\n" + "7," * 2500
     + "\n};\n[end]\n"),
]


def probe_fmconfig(path, part):
    p = subprocess.run([PROBE, "fmconfig", path, part], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE)
    out = p.stdout.decode("utf-8", "surrogateescape")
    lines = out.splitlines()
    result = [l for l in lines if l.startswith("result ")]
    assert p.returncode == 0 and result, out + p.stderr.decode()
    return int(result[-1].split()[1]), lines


class Records(unittest.TestCase):
    """UpdateNxpFmConfig through probe, on a sentinel-filled partition file."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="fmcfg-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.part = os.path.join(self.tmp, "zeqdata.img")
        self.before = os.path.join(self.tmp, "before.img")
        with open(self.before, "wb") as f:
            f.write(SENTINEL * PART_SIZE)
        shutil.copyfile(self.before, self.part)
        self.file = os.path.join(self.tmp, "nxpfmconfig.bin")

    def compile(self, data):
        with open(self.file, "wb") as f:
            f.write(data)
        shutil.copyfile(self.before, self.part)
        return probe_fmconfig(self.file, self.part)

    def assert_written(self, want):
        with open(self.part, "rb") as f:
            now = f.read()
        at = gen.RECORD_OFFSET
        self.assertEqual(now[at:at + len(want)], want)
        self.assertEqual(now[:at], SENTINEL * at)
        self.assertEqual(now[at + len(want):], SENTINEL * (PART_SIZE - at - len(want)))

    def assert_untouched(self):
        self.assertEqual(subprocess.run(["cmp", self.before, self.part]).returncode, 0)

    def test_golden_records(self):
        for what, body in GOLDEN:
            with self.subTest(what):
                data = gen.fm_file(body.encode())
                want = gen.expected_write(data)
                self.assertEqual(want["result"], 0)
                result, lines = self.compile(data)
                self.assertEqual(result, 0, "\n".join(lines))
                self.assert_written(want["write"])
                self.assertIn("ui_print SaveFmConfigs   %d !" % len(want["write"]), lines)
                stopped = "zeqprint 8 FormatInitDatas   fail!" in lines
                self.assertEqual(stopped, want["compiled"]["stopped"])

    def test_empty_file_clears(self):
        result, lines = self.compile(b"")
        self.assertEqual(result, 0)
        self.assertEqual(gen.expected_write(b"")["write"], b"\0" * 192)
        self.assert_written(b"\0" * 192)

    def test_refusals_leave_the_partition(self):
        good = "[configs]\nsurportlist 0x1\n[end]\n"
        too_long = ("[configs]\nsurportlist 0x1\n[end]\n[initdata]\ntuner_init_para\n{\n"
                    + "1," * (ROOM - 192 + 1) + "\n};\n[end]\n")
        cases = [
            ("wrong CRC", gen.fm_file(good.encode(), crc_delta=1), NOT_VALID),
            ("line 1 names another file", gen.fm_file(good.encode(), name="other.bin"), NOT_VALID),
            ("nothing usable", gen.fm_file(b"info:only\n[configs]\nsubname\n[end]\n"), COMPILE_FAIL),
            ("record past the room", gen.fm_file(too_long.encode()), COMPILE_FAIL),
        ]
        for what, data, code8 in cases:
            with self.subTest(what):
                result, lines = self.compile(data)
                self.assertEqual(result, 1)
                self.assertIn(code8, lines)
                self.assert_untouched()

    def test_record_filling_the_room(self):
        body = ("[configs]\nsurportlist 0x1\n[end]\n[initdata]\ntuner_init_para\n{\n"
                + "1," * (ROOM - 192) + "\n};\n[end]\n").encode()
        data = gen.fm_file(body)
        want = gen.expected_write(data)["write"]
        self.assertEqual(len(want), ROOM)
        result, _ = self.compile(data)
        self.assertEqual(result, 0)
        self.assert_written(want)


@needs_loops
class ContentPassStep(unittest.TestCase):
    def setUp(self):
        self.unit = Unit(self)
        self.unit.skip_waits()
        self.unit.set_props(EN)
        self.unit.write(UPDATE_ROOT + "/tiqa7351update/keep", "")
        self.before = os.path.join(self.unit.dir, "zeqdata.before")
        shutil.copyfile(self.unit.image("zeqdata"), self.before)

    def run_pass(self):
        return self.unit.run("2", "@pipe", UPDATE_ROOT + "/update.zip", CONTENT)

    def assert_untouched(self):
        self.assertEqual(subprocess.run(["cmp", self.before, self.unit.image("zeqdata")]).returncode, 0)

    def test_nxp_file_alone_is_compiled(self):
        body = ("info:unit\n[configs]\nsurportlist 0x1\n[end]\n" + ARRAYS).encode()
        data = gen.fm_file(body)
        self.unit.write(UPDATE_ROOT + "/nxpfmconfig.bin", data)
        r = self.run_pass()
        self.assertEqual(r.status, 0, r.console)
        self.assertEqual(r.menu()[-2:], ["update fm configs ...", MENU_OK])
        want = gen.expected_write(data)["write"]
        self.assertEqual(self.unit.read_image("zeqdata", gen.RECORD_OFFSET, len(want)), want)

    def test_failures_are_ored_into_the_pass_result(self):
        cases = [
            ("wrong CRC", {"nxpfmconfig.bin": gen.fm_file(b"[configs]\nsurportlist 0x1\n", crc_delta=7)},
             NOT_VALID),
            ("only tdafmconfig.bin", {"tdafmconfig.bin": b"tda\n"}, None),
        ]
        for what, files, code8 in cases:
            with self.subTest(what):
                for name in ("nxpfmconfig.bin", "tdafmconfig.bin"):
                    if self.unit.exists(UPDATE_ROOT + "/" + name):
                        os.unlink(self.unit.path(UPDATE_ROOT + "/" + name))
                for name, data in files.items():
                    self.unit.write(UPDATE_ROOT + "/" + name, data)
                r = self.run_pass()
                self.assertEqual(r.status, 1, r.console)
                self.assertEqual(r.menu()[-2:], ["update fm configs ...", MENU_FAIL])
                if code8:
                    self.assertIn(code8, r.lines)
                self.assert_untouched()


@needs_loops
class TunerCheck(unittest.TestCase):
    """Both files present: the driver module is loaded, the node waited for
    and the tuner asked for its name; the simulated tuner makes its node
    only after the load is recorded."""

    BODY = b"info:tuner\n[configs]\nsurportlist 0x1\nsubname eu\n[end]\n"

    def setUp(self):
        self.unit = Unit(self)
        self.unit.skip_waits()
        self.unit.set_props(EN)
        self.unit.write(UPDATE_ROOT + "/tiqa7351update/keep", "")
        self.data = gen.fm_file(self.BODY)
        self.unit.write(UPDATE_ROOT + "/nxpfmconfig.bin", self.data)
        self.unit.write(UPDATE_ROOT + "/tdafmconfig.bin", b"tda\n")
        self.before = os.path.join(self.unit.dir, "zeqdata.before")
        shutil.copyfile(self.unit.image("zeqdata"), self.before)

    def run_pass(self, fm):
        start = time.monotonic()
        r = self.unit.run("2", "@pipe", UPDATE_ROOT + "/update.zip", CONTENT, fm=fm, timeout=90)
        return r, time.monotonic() - start

    def modules(self):
        try:
            with open(os.path.join(self.unit.dir, "records", "modules")) as f:
                return [l.split()[0] for l in f.read().splitlines() if l.strip()]
        except FileNotFoundError:
            return []

    def assert_untouched(self):
        self.assertEqual(subprocess.run(["cmp", self.before, self.unit.image("zeqdata")]).returncode, 0)

    def calls(self):
        """The tuner's log lines of opens and requests."""
        return [l for l in self.unit.peer_log("fm") if l.startswith(("open", "ioctl"))]

    def assert_failed(self, r):
        self.assertEqual(r.status, 1, r.console)
        self.assertEqual(r.menu()[-2:], ["update fm configs ...", MENU_FAIL])
        self.assert_untouched()

    def test_nxp_tuner_compiles(self):
        # The second name fills the driver's whole buffer, without a zero.
        for name in ("nxp6851", "nxp" + "a" * 253):
            with self.subTest(name[:10]):
                shutil.copyfile(self.before, self.unit.image("zeqdata"))
                r, _ = self.run_pass("healthy" if name == "nxp6851" else "healthy,name=" + name)
                self.assertEqual(r.status, 0, r.console)
                self.assertIn("ui_print found nxpfmconfig.bin and tdafmconfig.bin  need to check type! ",
                              r.lines)
                self.assertEqual(r.menu()[-2:], ["update fm configs ...", MENU_OK])
                self.assertEqual(self.modules()[-1:], ["/lib/modules/nxp685x_fm.ko"])
                calls = self.calls()
                self.assertEqual(len(calls), 2, calls)
                self.assertEqual(calls[0], "open -> 0")
                self.assertTrue(calls[1].startswith('ioctl 0xc004f60f -> 0: "%s"' % name), calls)
                want = gen.expected_write(self.data)["write"]
                self.assertEqual(self.unit.read_image("zeqdata", gen.RECORD_OFFSET, len(want)), want)

    def test_node_wait_ends_when_the_node_arrives(self):
        r, took = self.run_pass("healthy,delay=3000")
        self.assertEqual(r.status, 0, r.console)
        self.assertEqual(r.menu()[-1], MENU_OK)
        self.assertGreaterEqual(took, 3.0)
        self.assertLess(took, 9.0)

    def test_other_tuner_or_no_answer_fails(self):
        for spec in ("healthy,name=tda7708", "healthy,name=NXP6851", "healthy,name=", "failopen",
                     "failioctl"):
            with self.subTest(spec):
                r, _ = self.run_pass(spec)
                self.assert_failed(r)
                self.assertTrue(self.calls(), self.unit.peer_log("fm"))
                self.assertIsNone(self.unit.prop("persist.zeq.externalfm"))

    def test_absent_node_waits_about_ten_seconds(self):
        # Whole-second waits are skipped on this unit: the node's wait is not one.
        r, took = self.run_pass("absent")
        self.assert_failed(r)
        self.assertIn(" stat exit !", r.console)
        self.assertEqual(self.unit.prop("persist.zeq.externalfm"), "0")
        self.assertGreaterEqual(took, 10.0)
        self.assertLess(took, 20.0)

    def test_failing_module_load(self):
        r, took = self.run_pass("healthy,insmod=fail")
        self.assert_failed(r)
        self.assertIn("zeqprint 8 fm type check fail!", r.lines)
        self.assertEqual(self.modules(), [])
        self.assertEqual(self.calls(), [])
        self.assertLess(took, 9.0)


if __name__ == "__main__":
    unittest.main()
