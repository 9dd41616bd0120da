"""Checks of the application package and list.app fixture generator.

Packages are re-read with the generator's own reader and compared with the
spec they were built from; a few layouts are checked byte by byte against
offsets worked out by hand, and every corruption switch is shown to produce
exactly the fault it names.  Application archives are tested with Debian's
unzip.
"""

import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import allapp_gen as g  # noqa: E402

PY = "/usr/bin/python3"
GEN = os.path.join(HERE, "allapp_gen.py")


def demo_spec():
    return {
        "time": [2026, 12, 21, 10, 30, 5],
        "platform": "X9P",
        "main": [
            {"name": "Foo.apk", "zip": {
                "AndroidManifest.xml": "<manifest/>",
                "classes.dex": {"size": 3000, "seed": 1},
                "lib/armeabi-v7a/libfoo.so": {"size": 5000, "seed": 2}}},
            {"name": "libbar.so", "size": 1000, "seed": 3},
            {"name": "empty.txt"},
            {"name": "SettingsProvider.apk", "zip": {"a": "b"}},
            {"name": "ResHolderTheme.apk", "text": "res"},
            {"name": "tiqa_auto.sh", "lines": ["#!/system/bin/sh",
                                               "echo hi"]},
        ],
        "uninstallable": [
            {"name": "Vital.apk", "zip": {"lib/arm64-v8a/libv.so": "v"}},
            {"name": "userinstallpath.txt",
             "lines": ["copy user files!", "# c", "Vital.apk=/oem/x:644"]},
        ],
        "lib64": [{"name": "libbar.so", "size": 700, "seed": 4},
                  {"name": "data.bin", "hex": "00ff10"}],
    }


def entries(r, sec):
    if sec == "main":
        return r["main"]
    return r[sec]["entries"] if r[sec] else []


class EntryKinds(unittest.TestCase):
    def test_names(self):
        for name, want in [
                ("libx.so", ("library", None)),
                ("libx.so.1", ("library", None)),
                ("a.sox", ("library", None)),
                ("Foo.APK", ("application", "Foo")),
                ("Foo.apk.bak", ("application", "Foo")),
                ("a.b.apk", ("application", "a.b")),
                ("run.sh", ("plain", None)), (".so", ("plain", None)),
                ("x", ("plain", None)), ("x.s", ("plain", None)),
                ("lib.so.apk", ("application", "lib.so"))]:
            self.assertEqual(g.entry_kind(name), want, name)

    def test_placement(self):
        for sec, name, want in [
                ("main", "Foo.apk", "/oem/app/Foo/Foo.apk"),
                ("main", "SettingsProvider.apk",
                 "/oem/priv-app/SettingsProvider/SettingsProvider.apk"),
                ("main", "ResHolderTheme.apk", "/oem/res/ResHolderTheme.apk"),
                ("main", "libfoo.so", "/oem/lib/libfoo.so"),
                ("main", "tiqa_auto.sh", "/oem/app/tiqa_auto.sh"),
                ("uninstallable", "Foo.apk", "/oem/vital-app/Foo.apk"),
                ("uninstallable", "libv.so", "/oem/lib/libv.so"),
                ("lib64", "libbar.so", "/oem/lib64/libbar.so"),
                ("lib64", "SystemUI.apk", "/oem/vital-app/SystemUI.apk")]:
            self.assertEqual(g.final_path(sec, name)[1], want)
        self.assertIsNone(g.final_path("uninstallable", "SettingsX.apk"))


class Layout(unittest.TestCase):
    def test_tiny_package_bytes(self):
        # One entry "a.txt" holding "AB": header, table, entry at 0x270.
        b, _ = g.build({"main": [{"name": "a.txt", "text": "AB"}]})
        self.assertEqual(len(b), 64 + 560 + 40 + 6 + 2)
        self.assertEqual(b[0:4], bytes.fromhex("504b5041"))
        self.assertEqual(b[0x0C:0x10], b"\1\0\0\0")
        self.assertEqual(b[0x20:0x2B], b"Allapp.pkg\0")
        self.assertEqual(b[0x40:0x44], struct.pack("<I", 0x270))
        self.assertEqual(b[0x44:0x270], bytes(556))
        self.assertEqual(b[0x270:0x27C], bytes.fromhex(
            "534b5041" "02000000" "83000000"))
        self.assertEqual(b[0x294:0x298], b"\6\0\0\0")
        self.assertEqual(b[0x298:], b"a.txt\0AB")

    def test_sections_and_trailer(self):
        spec = demo_spec()
        spec["signature"] = "interface"
        spec["uiinfo"] = {"name": "ui_blue"}
        b, s = g.build(spec)
        n, m = 6, 2
        def slot(base, i):
            return struct.unpack_from("<I", b, base + 4 * i)[0]
        uh = slot(0x40, n)
        self.assertEqual(uh, s["sections"]["uninstallable"]["header_offset"])
        self.assertEqual(b[uh:uh + 4], struct.pack("<I", 0x46785569))
        self.assertEqual(b[uh + 12:uh + 16], struct.pack("<I", m))
        self.assertEqual(b[0x20:0x2E], b"newqmvapk.pkg\0")
        self.assertEqual(slot(0x40, 138), 0x4C494236)
        lh = slot(0x40, 139)
        self.assertEqual(b[lh:lh + 4], b"6BIL")
        for j in range(2):
            self.assertEqual(slot(lh + 64, j),
                             s["sections"]["lib64"]["entries"][j]["offset"])
        self.assertEqual(b[0x18:0x20], bytes([0x88, 0xAA, 126, 12, 21, 10,
                                              30, 5]))
        self.assertEqual(b[0x34:0x3C], b"mftPX9P\0")
        ui = b[-256:]
        self.assertEqual(ui[:8], bytes.fromhex("695578460001" "0000"))
        self.assertEqual(struct.unpack_from("<I", ui, 8)[0],
                         zlib.crc32(ui[16:]))
        self.assertEqual(ui[16:24], b"ui_blue\0")

    def test_round_trip(self):
        spec = demo_spec()
        for opts in ({}, {"scatter": 7},
                     {"scatter": 8, "fill_reserved": True}):
            b, s = g.build(spec, **opts)
            r = g.parse(b)
            self.assertEqual(r["problems"], [], opts)
            h = r["header"]
            self.assertEqual((h["signature"], h["fileCount"], h["time"],
                              h["packageName"], h["platformName"]),
                             (0x41504B50, 6, spec["time"], "newqmvapk.pkg",
                              "X9P"))
            for sec in g.SECTIONS:
                got = entries(r, sec)
                self.assertEqual([e["name"] for e in got],
                                 [e["name"] for e in spec[sec]])
                for e, want in zip(got, spec[sec]):
                    self.assertEqual(e["data"], g.entry_data(want))
                    self.assertEqual(e["checksum"], sum(e["data"]))
            self.assertIsNone(r["uiinfo"])
        self.assertEqual(s["recorded"], [
            "/oem/app/Foo/Foo.apk", "/oem/lib/libbar.so",
            "/oem/priv-app/SettingsProvider/SettingsProvider.apk",
            "/oem/res/ResHolderTheme.apk", "/oem/app/tiqa_auto.sh"])

    def test_scatter_moves_blobs(self):
        a, sa = g.build(demo_spec())
        b, sb = g.build(demo_spec(), scatter=3)
        def offs(s):
            return [e["offset"] for e in s["sections"]["main"]["entries"]]
        self.assertNotEqual(offs(sa), offs(sb))
        self.assertNotEqual(sorted(offs(sb)), offs(sb))

    def test_fill_reserved_changes_only_unread_bytes(self):
        spec = {"main": [{"name": "a", "text": "x"}]}
        a, _ = g.build(spec)
        b, _ = g.build(spec, fill_reserved=True)
        diff = [i for i in range(len(a)) if a[i] != b[i]]
        unread = set(range(4, 12)) | set(range(16, 24)) | \
            set(range(0x44, 0x270)) | set(range(0x270 + 12, 0x270 + 36))
        self.assertTrue(diff and set(diff) <= unread)
        self.assertEqual(g.parse(b)["problems"], [])

    def test_apk_is_a_zip_with_its_libs(self):
        b, s = g.build(demo_spec())
        e = g.parse(b)["main"][0]
        self.assertEqual(s["sections"]["main"]["entries"][0]["lib_members"],
                         ["lib/armeabi-v7a/libfoo.so"])
        with tempfile.TemporaryDirectory() as d:
            p = os.path.join(d, "Foo.apk")
            with open(p, "wb") as f:
                f.write(e["data"])
            out = subprocess.run(["unzip", "-Z1", p], capture_output=True,
                                 text=True, check=True).stdout.split()
            self.assertEqual(sorted(out), ["AndroidManifest.xml",
                                           "classes.dex",
                                           "lib/armeabi-v7a/libfoo.so"])
            subprocess.run(["unzip", "-tq", p], check=True,
                           stdout=subprocess.DEVNULL)

    def test_checksum_wraps_modulo_2_32(self):
        size = (1 << 32) // 255 + 1000          # sum of 0xFF bytes wraps
        b, s = g.build({"main": [{"name": "big.bin", "size": size,
                                  "fill": 255}]})
        want = (size * 255) % (1 << 32)
        self.assertEqual(s["sections"]["main"]["entries"][0]["checksum"],
                         want)
        self.assertEqual(struct.unpack_from("<I", b, 0x270 + 8)[0], want)
        self.assertEqual(g.parse(b)["problems"], [])

    def test_unannounced_section_and_limits(self):
        spec = demo_spec()
        spec["package_name"] = "newqmvapk.pkgX"
        b, s = g.build(spec)
        r = g.parse(b)
        self.assertEqual(r["problems"], [])
        self.assertIsNone(r["uninstallable"])
        self.assertFalse(s["sections"]["uninstallable"]["announced"])
        self.assertEqual(struct.unpack_from("<I", b, 0x40 + 4 * 6)[0], 0)
        full = [{"name": "f%d" % i} for i in range(138)]
        g.build({"main": full})
        g.build({"main": full[:137], "uninstallable": []})
        for bad in ({"main": full + [{"name": "y"}]},
                    {"main": full[:137], "uninstallable": [{"name": "u"}]},
                    {"main": [], "lib64": full + full[:3]},
                    {"main": [], "platform": "TOOLONG99"}):
            self.assertRaises(ValueError, g.build, bad)
        eight = g.parse(g.build({"main": [], "platform": "ABCDEFGH"})[0])
        self.assertEqual(eight["header"]["platformName"], "ABCDEFGH")


class Corruptions(unittest.TestCase):
    CASES = [
        ("bad-signature", ["header-signature"]),
        ("bad-section-signature@uninstallable",
         ["section-signature@uninstallable"]),
        ("bad-section-signature@lib64", ["section-signature@lib64"]),
        ("bad-entry-signature@main:1", ["entry-signature@main:1"]),
        ("bad-checksum@lib64:1", ["checksum@lib64:1"]),
        ("bad-checksum@uninstallable:0", ["checksum@uninstallable:0"]),
        ("offset-past-end@main:2", ["offset-range@main:2"]),
        ("offset-straddle@lib64:0", ["offset-range@lib64:0"]),
        ("offset-past-end@uninstallable", ["offset-range@uninstallable"]),
        ("offset-past-end@lib64", ["offset-range@lib64"]),
        ("offset-low@uninstallable", ["offset-range@uninstallable"]),
        ("offset-low@main:0", ["entry-signature@main:0"]),
        ("count-too-large@uninstallable", ["entry-signature@uninstallable:2"]),
        ("count-too-large@lib64", ["entry-signature@lib64:2"]),
        ("count-over-table@main", ["count-over-table@main"]),
        ("count-over-table@uninstallable", ["count-over-table@uninstallable"]),
        ("count-over-table@lib64", ["count-over-table@lib64"]),
        ("truncate-header@main:1", ["offset-range@main:1"]),
        ("truncate-name@uninstallable:1", ["name-range@uninstallable:1"]),
        ("truncate-data@main:0", ["data-range@main:0"]),
        ("short-file", ["short-file"]),
        ("data-size-huge@main:1", ["data-range@main:1"]),
        ("name-length-past-end@main:1", ["name-range@main:1"]),
        ("name-no-nul@lib64:0", ["name-nul@lib64:0"]),
        ("empty-name@main:1", ["name-empty@main:1"]),
        ("name-slash@main:1", ["name-directory@main:1"]),
        ("long-name@main:1", ["name-overlong@main:1"]),
    ]

    def test_each_switch_breaks_what_it_names(self):
        clean, _ = g.build(demo_spec())
        for item, want in self.CASES:
            for scatter in (None, 5):
                b, _ = g.build(demo_spec(), [item], scatter=scatter)
                self.assertNotEqual(b, clean, item)
                self.assertEqual(g.parse(b)["problems"], want,
                                 (item, scatter))

    def test_main_count_too_large(self):
        # Slot N then holds the uninstallable header: read as an entry,
        # and the uninstallable section is looked for one slot further.
        b, _ = g.build(demo_spec(), ["count-too-large"])
        self.assertIn("entry-signature@main:6", g.parse(b)["problems"])

    def test_long_name_keeps_kind_and_length(self):
        b, _ = g.build(demo_spec(), ["long-name@main:1"],
                       long_name_length=700)
        e = g.parse(b)["main"][1]
        self.assertEqual((len(e["name"]), e["kind"]), (700, "library"))
        self.assertTrue(e["name"].endswith("libbar.so"))

    def test_interface_record(self):
        spec = {"signature": "interface", "uiinfo": {"name": "ui"},
                "main": [{"name": "a", "text": "1"}]}
        b, _ = g.build(spec)
        r = g.parse(b)
        self.assertEqual((r["problems"], r["uiinfo"]["name"]), ([], "ui"))
        for kind, code in (("ui-bad-magic", "uiinfo-magic"),
                           ("ui-bad-size", "uiinfo-size"),
                           ("ui-bad-crc", "uiinfo-crc")):
            self.assertEqual(g.parse(g.build(spec, [kind])[0])["problems"],
                             [code])
            rec = g.uiinfo_record("ui", [kind])
            self.assertEqual(len(rec), 256)
            self.assertNotEqual(rec, b[-256:])
        self.assertEqual(g.uiinfo_record("ui"), b[-256:])

    def test_unknown_switch_refused(self):
        for bad in (["nonsense"], ["bad-checksum@nowhere"],
                    ["bad-checksum@main:9"], ["truncate-data@main:2"],
                    ["truncate-name@main:0", "truncate-data@main:1"],
                    ["bad-section-signature"], ["count-too-large@main:1"],
                    ["ui-bad-crc"]):
            self.assertRaises(ValueError, g.build, demo_spec(), bad)
        self.assertRaises(ValueError, g.build, {"main": [{"name": "a"}]},
                          ["bad-checksum@lib64:0"])


class ListApp(unittest.TestCase):
    def test_exact_bytes(self):
        self.assertEqual(g.listapp_empty(), bytes.fromhex(
            "49474b50" "10000000" "00000000" "00000000"))
        d = g.listapp_bytes(["/oem/app/a"])
        self.assertEqual(d, bytes.fromhex("49474b50" "27000000" "00000000"
                                          "01000000") + b"/oem/app/a\0" +
                         bytes.fromhex("0b000000" "10000000" "28262a29"))

    def test_append_walk_and_read(self):
        paths = ["/oem/app/ab", "/oem/lib/x.so", "/oem/app/Foo/Foo.apk"]
        d = g.listapp_bytes(paths + ["/oem/lib/x.so"])
        self.assertEqual(g.listapp_read(d), paths)
        self.assertEqual(g.listapp_walk(d), paths[::-1])
        self.assertEqual(struct.unpack_from("<I", d, 4)[0], len(d))
        self.assertNotIn("/oem/app/a", g.listapp_walk(d))

    def test_corrupt_variants(self):
        paths = ["/oem/app/a", "/oem/app/b", "/oem/app/c"]
        for kind, walk in (("torn", paths[::-1]), ("bad-magic", paths[::-1]),
                           ("bad-total", paths[::-1]),
                           ("offset-outside", []),
                           ("offset-loop", ["/oem/app/c"])):
            d = g.listapp_bytes(paths, kind)
            self.assertRaises(g.ListAppError, g.listapp_read, d)
            self.assertEqual(g.listapp_walk(d), walk, kind)
        self.assertEqual(g.listapp_walk(g.listapp_empty()), [])


class Cli(unittest.TestCase):
    def run_gen(self, *args, ok=True):
        p = subprocess.run([PY, GEN] + list(args), capture_output=True,
                           text=True, timeout=120)
        self.assertEqual(p.returncode == 0, ok, p.stderr)
        return p.stdout

    def test_make_parse_listapp(self):
        with tempfile.TemporaryDirectory() as d:
            spec = os.path.join(d, "spec.json")
            with open(spec, "w") as f:
                json.dump(demo_spec(), f)
            pkg, summ = os.path.join(d, "Allapp.pkg"), os.path.join(d, "s")
            out = json.loads(self.run_gen("make", spec, "-o", pkg,
                                          "--scatter", "2", "--summary",
                                          summ))
            with open(summ) as f:
                self.assertEqual(json.load(f), out)
            self.assertEqual(out["size"], os.path.getsize(pkg))
            r = json.loads(self.run_gen("parse", pkg))
            self.assertEqual(r["lib64"]["entries"][1]["name"], "data.bin")
            self.run_gen("make", spec, "-o", pkg, "--corrupt",
                         "bad-checksum@main:1")
            r = json.loads(self.run_gen("parse", pkg, ok=False))
            self.assertEqual(r["problems"], ["checksum@main:1"])
            self.run_gen("make", spec, "-o", pkg, "--corrupt", "bogus",
                         ok=False)
            la = os.path.join(d, "list.app")
            self.run_gen("listapp", "write", la, "/oem/a", "/oem/b")
            self.assertEqual(self.run_gen("listapp", "read", la),
                             "/oem/a\n/oem/b\n")
            self.assertEqual(self.run_gen("listapp", "read", "--walk", la),
                             "/oem/b\n/oem/a\n")
            self.run_gen("listapp", "write", "--corrupt", "torn", la, "/oem/a")
            self.run_gen("listapp", "read", la, ok=False)
            ui = os.path.join(d, "forceupdateui.bin")
            self.run_gen("uiinfo", ui, "--name", "ui_blue")
            with open(ui, "rb") as f:
                self.assertEqual(f.read(), g.uiinfo_record("ui_blue"))


if __name__ == "__main__":
    unittest.main()
