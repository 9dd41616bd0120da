"""The application package reader and the installed-file index through
`probe allapp`, `probe listapp` and `probe listapp-add`, against packages and
indexes made by the independent generator (tests/gen/allapp_gen.py) and what
its own reader makes of them."""

import os
import subprocess
import sys
import tempfile
import unittest

BIN = os.environ.get("BIN", "")
PROBE = os.path.join(BIN, "probe")
sys.path.insert(0, os.path.join(os.environ.get("TESTS", ".."), "gen"))
import allapp_gen as gen  # noqa: E402
from benchlib import UPDATE_ROOT, Unit, needs_bench  # noqa: E402


def run_probe(*args):
    p = subprocess.run([PROBE] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    return p.returncode, p.stdout.decode("utf-8", "surrogateescape")


def parse_probe(out):
    """(pipe lines, readBinHearder result, entries, result words) of `probe allapp`."""
    pipe, check, entries, result = [], None, [], None
    for line in out.splitlines():
        if line.startswith(("ui_print", "zeqprint")):
            pipe.append(line)
        elif line.startswith("readBinHearder "):
            check = int(line.split()[1])
        elif line.startswith("entry "):
            head, name = line.split(" name=", 1)
            words = head.split()
            e = {"section": words[1], "index": int(words[2]), "name": name}
            for w in words[3:]:
                k, v = w.split("=", 1)
                e[k] = v if k in ("kind", "base") else int(v)
            entries.append(e)
        elif line.startswith("result "):
            result = line.split()[1:]
    return pipe, check, entries, result


def generator_entries(parsed):
    """The generator reader's entries in the installers' order, up to the
    first it could not read whole."""
    out = []
    sections = [("main", parsed["main"])]
    for sec in ("uninstallable", "lib64"):
        if parsed.get(sec):
            sections.append((sec, parsed[sec]["entries"]))
    for sec, entries in sections:
        for i, e in enumerate(entries):
            if e is None or "sum" not in e:
                return out  # read no further than it could be
            out.append({"section": sec, "index": i, "offset": e["offset"], "dataSize": e["dataSize"],
                        "checksum": e["checksum"], "nameLength": e["nameLength"], "name": e["name"],
                        "kind": e["kind"], "sum": e["sum"]})
    return out


# The generator reader's problem codes as the probe names its first failure.
PROBLEM_RESULT = {
    "short-file": "outside", "offset-range": "outside", "name-range": "outside", "data-range": "outside",
    "header-signature": "bad-signature", "entry-signature": "bad-signature",
    "section-signature": "bad-signature", "name-nul": "bad-name", "name-empty": "bad-name",
    "name-directory": "bad-name", "name-overlong": "bad-name", "count-over-table": "too-many",
}


def expected_failure(problems):
    """[result, where...] for the first problem the reader stops at (checksums
    and the interface record are the installers' business, not the reader's)."""
    for p in problems:
        code, _, at = p.partition("@")
        if code not in PROBLEM_RESULT:
            continue
        if code in ("short-file", "header-signature"):
            where = "main header"
        elif ":" in at:
            sec, idx = at.split(":")
            where = "%s entry %s" % (sec, idx)
        else:
            where = "%s section" % at
        return [PROBLEM_RESULT[code]] + where.split()
    return ["ok"]


FULL = {
    "time": [2021, 7, 3, 4, 5, 6],
    "main": [{"name": "Foo.apk", "zip": {"lib/armeabi-v7a/libx.so": {"size": 5000, "seed": 1}}},
             {"name": "libx.so.1", "size": 3000, "seed": 2},
             {"name": "empty.txt"},
             {"name": "tiqa_auto.sh", "lines": ["#!/system/bin/sh", "echo hi"]}],
    "uninstallable": [{"name": "Tool.APK", "text": "tool data"}, {"name": "userinstallpath.txt", "text": "copy"}],
    "lib64": [{"name": "libbar.so", "size": 700, "seed": 3}, {"name": "a.sox", "hex": "00ff10"}],
}


class Package(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.tmp.name, "Allapp.pkg")

    def tearDown(self):
        self.tmp.cleanup()

    def probe(self, spec, corrupt=(), bound=False, **options):
        data, summary = gen.build(spec, corrupt=corrupt, **options)
        with open(self.path, "wb") as f:
            f.write(data)
        rc, out = run_probe("allapp", *(["--bound"] if bound else []), self.path)
        return rc, parse_probe(out), gen.parse(data), summary

    def test_sound_packages_read_as_the_generator_reads_them(self):
        many_main = {"main": [{"name": "f%03d.bin" % i, "text": str(i)} for i in range(138)], "lib64": []}
        many_lib64 = {"main": [], "lib64": [{"name": "lib%03d.so" % i, "fill": 7, "size": i} for i in range(140)]}
        last_slot = {"main": [{"name": "a.bin", "text": "a"}],
                     "uninstallable": [{"name": "u%03d" % i, "text": "u"} for i in range(136)]}
        cases = [
            ("all sections", FULL, {}),
            ("scattered, reserved bytes filled", FULL, {"scatter": 7, "fill_reserved": True}),
            ("no sections", {"main": FULL["main"]}, {}),
            ("138 main entries", many_main, {}),
            ("140 lib64 entries", many_lib64, {}),
            ("uninstallable up to slot 137", last_slot, {}),
            ("5 MiB entry", {"main": [{"name": "big.bin", "size": 5 << 20, "seed": 9}]}, {}),
            ("empty package", {"main": []}, {}),
        ]
        for what, spec, options in cases:
            with self.subTest(what):
                rc, (pipe, check, entries, result), parsed, summary = self.probe(spec, **options)
                self.assertEqual(parsed["problems"], [])
                self.assertEqual((rc, result, check, pipe), (0, ["ok"], 0, []))
                self.assertEqual([{k: v for k, v in e.items() if k != "base"} for e in entries],
                                 generator_entries(parsed))
                bases = [e["base"] for sec in summary["sections"].values() for e in sec["entries"]]
                self.assertEqual([e["base"] for e in entries], [b if b is not None else "-" for b in bases])

    def test_corrupt_packages_are_refused_where_the_generator_finds_the_fault(self):
        cases = [
            "bad-signature", "short-file",
            "bad-section-signature@uninstallable", "bad-section-signature@lib64",
            "bad-entry-signature@main:1", "bad-entry-signature@uninstallable:1", "bad-entry-signature@lib64:0",
            "truncate-header@main:3", "truncate-name@uninstallable:0", "truncate-data@lib64:1",
            "truncate-data@main:0",
            "data-size-huge@main:1", "name-length-past-end@lib64:1",
            "name-no-nul@main:2", "empty-name@uninstallable:1", "name-slash@main:0", "name-slash@lib64:0",
            "long-name@main:1",
            "offset-past-end@main:2", "offset-past-end@uninstallable", "offset-past-end@lib64",
            "offset-past-end@lib64:1", "offset-straddle@main:0", "offset-straddle@uninstallable:0",
            "offset-low@uninstallable", "offset-low@lib64",
            "count-too-large@main", "count-too-large@uninstallable", "count-too-large@lib64",
            "count-over-table@main", "count-over-table@uninstallable", "count-over-table@lib64",
        ]
        for corrupt in cases:
            with self.subTest(corrupt):
                rc, (pipe, check, entries, result), parsed, _ = self.probe(FULL, corrupt=[corrupt])
                want = expected_failure(parsed["problems"])
                self.assertNotEqual(want, ["ok"], parsed["problems"])
                self.assertEqual(result, want, parsed["problems"])
                self.assertEqual(rc, 1)
                # What was read before the failure matches the generator.
                self.assertEqual([{k: v for k, v in e.items() if k != "base"} for e in entries],
                                 generator_entries(parsed)[:len(entries)])

    def test_checksum_fault_is_left_to_the_installer(self):
        rc, (_, _, entries, result), parsed, _ = self.probe(FULL, corrupt=["bad-checksum@main:1"])
        self.assertEqual(parsed["problems"], ["checksum@main:1"])
        self.assertEqual((rc, result), (0, ["ok"]))
        self.assertEqual([e["checksum"] != e["sum"] for e in entries], [False, True] + [False] * 6)

    def test_header_check(self):
        rc, (pipe, check, _, _), _, _ = self.probe(FULL, corrupt=["bad-signature"])
        self.assertEqual(check, -1)
        self.assertEqual(pipe, ["ui_print readBinHearder F_Signature_Error 41504b50 41504b51 ", "ui_print "])
        # Unset properties read as "update" here.
        for platform, accepted in (("update", True), ("t3l", False), ("A1", True), ("abcdefgh", False)):
            with self.subTest(platform):
                _, (pipe, check, _, result), _, _ = self.probe(dict(FULL, platform=platform))
                self.assertEqual(result, ["ok"])
                if accepted:
                    self.assertEqual((check, pipe), (0, []))
                else:
                    self.assertEqual(check, -1)
                    self.assertEqual(pipe, ["zeqprint 8 device:update  app :%s not same " % platform, "zeqprint 8 "])
        # An interface-bound package once its interface was accepted, the
        # uninstallable header carrying the same signature.
        bound = dict(FULL, signature="interface")
        _, (_, check, _, result), _, _ = self.probe(bound)
        self.assertEqual((check, result), (-1, ["bad-signature", "main", "header"]))
        _, (_, check, entries, result), parsed, _ = self.probe(bound, bound=True)
        self.assertEqual((check, result), (0, ["ok"]))
        self.assertEqual(len(entries), len(generator_entries(parsed)))


@needs_bench
class PlatformOnUnit(unittest.TestCase):
    """The header check against the unit's own platform properties."""

    def test_platform_name_against_both_properties(self):
        unit = Unit(self)
        data, _ = gen.build(dict(FULL, platform="t3l"))
        unit.write(UPDATE_ROOT + "/Allapp.pkg", data)
        cases = [
            ({"sys.zeq.platform": "t3l", "ro.zeq.realplatform": "x9"}, 0, []),
            ({"sys.zeq.platform": "t3", "ro.zeq.realplatform": "t3l"}, 0, []),
            ({"sys.zeq.platform": "t3lx", "ro.zeq.realplatform": "x9"}, -1,
             ["zeqprint 8 device:x9  app :t3l not same ", "zeqprint 8 "]),
        ]
        for props, check, pipe in cases:
            with self.subTest(props):
                unit.set_props(props)
                p = unit.exec("probe", "allapp", UPDATE_ROOT + "/Allapp.pkg")
                got_pipe, got_check, entries, result = parse_probe(p.stdout.decode())
                self.assertEqual((got_check, got_pipe, result), (check, pipe, ["ok"]))
                self.assertEqual(len(entries), 8)


class Index(unittest.TestCase):
    PATHS = ["/oem/app/Foo/Foo.apk", "/oem/lib/libx.so", "/oem/app/a", "/oem/app/ab", "/oem/app/a",
             "/oem/res/ResHolderTheme.apk", "/oem/lib/libx.so"]

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.tmp.name, "list.app")

    def tearDown(self):
        self.tmp.cleanup()

    def test_records_as_the_generator_writes_them(self):
        rc, out = run_probe("listapp-add", self.path, *self.PATHS)
        self.assertEqual(rc, 0)
        with open(self.path, "rb") as f:
            data = f.read()
        self.assertEqual(data, gen.listapp_bytes(self.PATHS))
        self.assertEqual(out.count("AddOne2ListFile  AppArreadyExist in list file"), 2)
        # Adding to the existing index appends after what is there.
        rc, _ = run_probe("listapp-add", self.path, "/oem/app/new", "/oem/app/a")
        with open(self.path, "rb") as f:
            self.assertEqual(f.read(), gen.listapp_bytes(self.PATHS + ["/oem/app/new"]))

    def test_walk_visits_what_the_generator_walk_visits(self):
        for corrupt in (None,) + gen.LISTAPP_CORRUPT:
            with self.subTest(corrupt or "sound"):
                data = gen.listapp_bytes(self.PATHS, corrupt=corrupt)
                with open(self.path, "wb") as f:
                    f.write(data)
                rc, out = run_probe("listapp", self.path)
                self.assertEqual(rc, 0)
                self.assertEqual(out.splitlines(), gen.listapp_walk(data))
        self.assertEqual(gen.listapp_walk(gen.listapp_bytes(self.PATHS))[0], "/oem/res/ResHolderTheme.apk")


if __name__ == "__main__":
    unittest.main()
