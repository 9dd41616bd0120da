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


def crc32_bitwise(data):
    """The reflected CRC-32 (polynomial 0xEDB88320) bit by bit, apart from
    zlib, to pin the interface record's checksum."""
    c = 0xFFFFFFFF
    for b in data:
        c ^= b
        for _ in range(8):
            c = (c >> 1) ^ (0xEDB88320 if c & 1 else 0)
    return c ^ 0xFFFFFFFF


class HandDumps(unittest.TestCase):
    def test_interface_bound_package_with_time_marks(self):
        b, _ = g.build({"signature": "interface", "uiinfo": {"name": "ui"},
                        "time_bytes": [0x88, 0xAA, 121, 7, 15, 12, 30, 45],
                        "main": [{"name": "a", "text": "Z"}]})
        head = bytes.fromhex(
            "69557846" "0000000000000000" "01000000" "0000000000000000"
            "88aa79070f0c1e2d") + b"Allapp.pkg" + bytes(10) + bytes(12)
        self.assertEqual(b[:64], head)
        self.assertEqual(b[0x40:0x44], bytes.fromhex("70020000"))
        self.assertEqual(b[0x270:0x29B], bytes.fromhex(
            "534b5041" "01000000" "5a000000") + bytes(24) +
            bytes.fromhex("02000000" "6100" "5a"))
        ui = b[0x29B:]
        self.assertEqual(len(ui), 256)
        self.assertEqual(ui[:8], bytes.fromhex("6955784600010000"))
        self.assertEqual(ui[8:12], struct.pack("<I", crc32_bitwise(ui[16:])))
        self.assertEqual(ui[12:], bytes(4) + b"ui" + bytes(238))

    def test_three_sections(self):
        b, _ = g.build({"main": [{"name": "a", "text": "Z"}],
                        "uninstallable": [{"name": "u", "hex": "02"}],
                        "lib64": [{"name": "l.so", "hex": "01"}]})
        self.assertEqual(b[0x20:0x2E], b"newqmvapk.pkg\0")
        table = struct.unpack_from("<140I", b, 0x40)
        self.assertEqual(table[:3], (0x270, 0x29B, 0x2DB))
        self.assertEqual(table[3:138], (0,) * 135)
        self.assertEqual(table[138:], (0x4C494236, 0x306))
        self.assertEqual(b[0x29B:0x2DB], bytes.fromhex(
            "504b5041" + "00" * 8 + "01000000") + bytes(48))
        self.assertEqual(b[0x2DB:0x306], bytes.fromhex(
            "534b5041" "01000000" "02000000") + bytes(24) +
            bytes.fromhex("02000000" "7500" "02"))
        self.assertEqual(b[0x306:0x346], bytes.fromhex(
            "3642494c" + "00" * 8 + "01000000") + bytes(48))
        self.assertEqual(b[0x346:0x576], bytes.fromhex("76050000") +
                         bytes(556))
        self.assertEqual(b[0x576:], bytes.fromhex(
            "534b5041" "01000000" "01000000") + bytes(24) +
            bytes.fromhex("05000000") + b"l.so\0\1")

    def test_install_time_record(self):
        def head(tb):
            return g.build({"main": [], "time_bytes": tb})[0][:64]
        rec = g.install_time_record(head([0x88, 0xAA, 121, 7, 15, 12, 30,
                                          45]), 0)
        self.assertEqual(rec, bytes.fromhex("55665566" "2d1e0c0f0779"))
        self.assertEqual(g.readdata_line(rec), "readdata(2021:7:15:12:30:45\n")
        # 1700000000 is 2023-11-14 22:13:20 UTC.
        from_mtime = bytes.fromhex("55665566" "140d160e0b7b")
        for tb in ([0x88, 0xAA, 0, 7, 15, 12, 30, 45],
                   [0x88, 0xAA, 121, 0, 15, 12, 30, 45],
                   [0x88, 0xAB, 121, 7, 15, 12, 30, 45], [0] * 8):
            self.assertEqual(g.install_time_record(head(tb), 1700000000),
                             from_mtime, tb)
        self.assertRaises(ValueError, g.install_time_record, head([0] * 8))


class Binding(unittest.TestCase):
    def test_interface_record_limits(self):
        r240 = g.uiinfo_record("n" * 240)
        self.assertEqual(r240[16:], b"n" * 240)
        self.assertEqual(g.uiinfo_name(r240 + b"tail"), "n" * 240)
        self.assertTrue(g.uiinfo_valid(r240))
        self.assertRaises(ValueError, g.uiinfo_record, "n" * 241)
        self.assertEqual(struct.unpack_from("<I", r240, 8)[0],
                         crc32_bitwise(r240[16:]))

    def test_matrix(self):
        X, Y = g.uiinfo_record("X"), g.uiinfo_record("Y")
        bad = g.force_file("X", ["ui-bad-crc"])
        ok = g.force_file("anything")
        slash = g.uiinfo_record("../up")
        for pkg, board, files, want in [
                (None, Y, {}, (0, "plain")),
                (X, X, {}, (0, "same")),
                (X, Y, {}, (-4, None)),
                (X, Y, {"X.bin": ok}, (0, "X.bin")),
                (X, Y, {"X.bin": bad, "forceupdateui.bin": ok},
                 (-4, "X.bin")),
                (X, Y, {"forceupdateui.bin": ok}, (0, "forceupdateui.bin")),
                (X, Y, {"forceupdateui.bin": ok[:255]},
                 (-4, "forceupdateui.bin")),
                (X, Y, {"X.bin": g.force_file("Z", length=300)},
                 (0, "X.bin")),
                (X, bytes(256), {}, (-4, None)),
                (X, None, {"forceupdateui.bin": ok},
                 (0, "forceupdateui.bin")),
                (X, g.uiinfo_record("X", ["ui-bad-crc"]), {}, (-4, None)),
                (g.uiinfo_record("X", ["ui-bad-crc"]), X, {}, (-2, None)),
                (g.uiinfo_record("X", ["ui-bad-size"]), X, {"X.bin": ok},
                 (-2, None)),
                (slash, Y, {"../up.bin": ok}, (-4, None)),
                (slash, Y, {"../up.bin": ok, "forceupdateui.bin": ok},
                 (0, "forceupdateui.bin"))]:
            self.assertEqual(g.binding_expect(pkg, board, files), want,
                             (files, want))

    def test_zeqdata_regions(self):
        before = bytes(0x104000)
        after = bytearray(before)
        after[0x103000:0x103100] = g.uiinfo_record("X")
        after[0x5000:0x5002] = b"ab"
        after[0x5003] = 1
        self.assertEqual(g.zeqdata_changes(before, bytes(after)),
                         ["board-ui", "0x5000-0x5002", "0x5003-0x5004"])
        with tempfile.TemporaryDirectory() as d:
            img = os.path.join(d, "zeqdata.img")
            with open(img, "wb") as f:
                f.write(before)
            g.zeqdata_put(img, "format-flag", g.FORMAT_FLAG_SET)
            g.zeqdata_put(img, "install-time", bytes(range(10)))
            with open(img, "rb") as f:
                got = f.read()
            self.assertEqual(got[0x100C00:0x100C0F], b"formatesystem!\0")
            self.assertEqual(g.zeqdata_get(img, "install-time"),
                             bytes(range(10)))
            self.assertEqual(g.zeqdata_changes(before, got),
                             ["format-flag", "install-time"])


class Scripts(unittest.TestCase):
    def test_placement_plan(self):
        text = g.placement_script(["# comment", "mkdir -p /oem/x",
                                   "a.txt=/oem/x/a.txt:644", "b.txt=/oem/x/b",
                                   "", "nodest=", "=nodest", "c=/oem/c:"],
                                  eol="\r\n")
        plan = g.placement_plan(text)
        self.assertEqual((plan["status"], plan["result"]), ("ran", 0))
        self.assertEqual([(st["line"], st["kind"], st["commands"])
                          for st in plan["steps"]], [
            (2, "skip", []), (3, "shell", ["mkdir -p /oem/x"]),
            (4, "place", ["mv /oem/vital-app/a.txt /oem/x/a.txt ",
                          "chmod 644 /oem/x/a.txt"]),
            (5, "place", ["mv /oem/vital-app/b.txt /oem/x/b "]),
            (6, "skip", []), (7, "incomplete", []), (8, "incomplete", []),
            (9, "place", ["mv /oem/vital-app/c /oem/c "])])
        long = g.placement_plan(g.placement_script(
            ["# %d" % i for i in range(59)] + ["mv a b", "mv c d"]))
        self.assertEqual(long["steps"][-1]["line"], 61)
        self.assertEqual(long["steps"][-1]["commands"], ["mv a b"])
        for data, status, result in [
                (b"", "empty", 0), (b"copy user files\n", "signature", -1),
                (b"copy user files!" + b"#" * 4080, "ran", 0),
                (b"copy user files!" + b"#" * 4081, "too-big", -1)]:
            p = g.placement_plan(data)
            self.assertEqual((p["status"], p["result"]), (status, result))

    def test_install_plan(self):
        p = g.install_plan(g.install_script(["false", "echo ok", "", "\r"]))
        self.assertEqual((p["status"], p["result"], p["commands"]),
                         ("ran", 0, ["false", "echo ok"]))
        many = g.install_plan(g.install_script([""] * 199 + ["a", "b"]))
        self.assertEqual(many["commands"], ["a"])
        for data, status in [(None, "absent"), (b"", "empty"),
                             (b"#!/bin/sh\necho\n", "type"),
                             (b"#!/system/bin/sh" + b" " * 4081, "too-big")]:
            p = g.install_plan(data)
            self.assertEqual((p["status"], p["result"]),
                             (status, 0 if status == "absent" else -1))


class ExpectedInstall(unittest.TestCase):
    def test_unpacked_libs(self):
        def libs(members):
            return sorted(g.unpacked_libs(g.entry_data({"zip": members})))
        self.assertEqual(libs({"lib/armeabi-v7a/a.so": "1",
                               "lib/armeabi/b.so": "2", "library.txt": "3",
                               "assets/lib/c": "4", "classes.dex": "5"}),
                         ["lib/arm/a.so", "lib/armeabi/b.so", "library.txt"])
        self.assertEqual(libs({"lib/armeabi/b.so": "2"}), ["lib/arm/b.so"])
        self.assertEqual(libs({"lib/arm64/x.so": "1",
                               "lib/armeabi-v7a/a.so": "2"}),
                         ["lib/arm64/x.so", "lib/armeabi-v7a/a.so"])
        got = g.unpacked_libs(g.entry_data({"apk": {"abis": {
            "armeabi-v7a": {"libfoo.so": "F"}}}}))
        self.assertEqual(got, {"lib/arm/libfoo.so": (0o644, b"F")})
        for bad in ("lib/../../etc/x", "lib/a/../../b"):
            self.assertRaises(ValueError, g.unpacked_libs,
                              g.entry_data({"zip": {bad: "x"}}))
        # The prefix is tested first: a name not beginning with "lib" is
        # passed over, however bad.
        self.assertEqual(libs({"../lib/x": "1"}), [])
        self.assertRaises(ValueError, g.unpacked_libs, b"not a zip")

    def test_golden_full_install(self):
        spec = demo_spec()
        spec["main"].insert(2, {"name": "big.bin", "size": 5 << 20,
                                "seed": 7})
        r = g.expected_install(spec)
        self.assertEqual((r["ok"], r["failed"]), (True, None))
        self.assertEqual({p: m for p, (m, _) in r["tree"].items()}, {
            "/oem/app/Foo/Foo.apk": 0o644,
            "/oem/app/Foo/lib/arm/libfoo.so": 0o644,
            "/oem/app/big.bin": 0o644, "/oem/app/list.app": 0o644,
            "/oem/lib/libbar.so": 0o644, "/oem/lib64/libbar.so": 0o777,
            "/oem/priv-app/SettingsProvider/SettingsProvider.apk": 0o644,
            "/oem/res/ResHolderTheme.apk": 0o644,
            "/oem/vital-app/data.bin": 0o777, "/oem/x": 0o644})
        self.assertEqual(r["dirs"], {"/oem/app/Foo": 0o755,
                                     "/oem/priv-app/SettingsProvider": 0o755})
        self.assertEqual(r["tree"]["/oem/x"][1],
                         g.entry_data(spec["uninstallable"][0]))
        self.assertEqual(g.listapp_read(r["index"]), [
            "/oem/app/Foo/Foo.apk", "/oem/lib/libbar.so", "/oem/app/big.bin",
            "/oem/priv-app/SettingsProvider/SettingsProvider.apk",
            "/oem/res/ResHolderTheme.apk", "/oem/app/tiqa_auto.sh"])
        self.assertEqual(r["index"], g.expected_listapp(spec))
        self.assertEqual(r["progress"][:3], ["  1/7:update Foo.apk done.\n",
                                             "  2/7:update libbar.so done.\n",
                                             "  3/7:update big.bin done.\n"])
        # empty.txt counts as entry 4 but prints nothing.
        self.assertEqual(r["progress"][3],
                         "  5/7:update SettingsProvider.apk done.\n")
        self.assertEqual(r["install_script"]["commands"], ["echo hi"])

    def test_failures(self):
        spec = {"main": [{"name": "a.txt", "text": "A"},
                         {"name": "b.txt", "text": "B", "checksum": 1},
                         {"name": "c.txt", "text": "C"}]}
        r = g.expected_install(spec)
        self.assertEqual(r["failed"], "main:1")
        self.assertEqual(r["tree"]["/oem/app/b.txt"], (0o644, b"B"))
        self.assertEqual(r["tree"]["/oem/app/list.app"][0], None)
        self.assertNotIn("/oem/app/c.txt", r["tree"])
        self.assertEqual(r["index"], g.expected_listapp(spec, upto=1))
        last_empty = g.expected_install({"main": [{"name": "a", "text": "A"},
                                                  {"name": "e"}]})
        self.assertEqual(last_empty["tree"]["/oem/app/temp"], (None, b""))
        for spec, failed in [
                ({"main": [], "uninstallable": [{"name": "SettingsX.apk"}]},
                 "uninstallable:0"),
                ({"main": [{"name": "T.apk", "zip": {"lib/../../x": "1"}}]},
                 "unpack:0"),
                ({"main": [], "uninstallable": [
                    {"name": "userinstallpath.txt", "text": "copy user\n"}]},
                 "placement"),
                ({"main": [{"name": "tiqa_auto.sh", "text": "#!/bin/sh\n"}],
                  "lib64": [{"name": "x.so", "text": "1", "checksum": 0}]},
                 "lib64:0"),
                ({"main": [{"name": "tiqa_auto.sh", "text": "#!/bin/sh\n"}]},
                 "install-script")]:
            self.assertEqual(g.expected_install(spec)["failed"], failed)
        self.assertTrue(g.expected_install(
            {"main": [{"name": "T.apk", "zip": {"lib/x": "1"}}]},
            unpacklib=True)["ok"])

    def test_update_only_over_first_install(self):
        first = g.expected_install({"main": [
            {"name": "Old_com.example.map.apk", "zip": {"lib/arm/l.so": "1"}},
            {"name": "x_com.a.so", "text": "old"},
            {"name": "keep.txt", "text": "k"},
            {"name": "libfoo.so", "text": "f1"}]})
        second = g.expected_install({"main": [
            {"name": "Nav_com.example.map.apk", "zip": {"a": "b"}},
            {"name": "y_com.a.so", "text": "new"},
            {"name": "libfoo.so", "text": "f2"}]}, before=first)
        self.assertEqual(second["deleted"], [
            "/oem/app/Old_com.example.map/Old_com.example.map.apk",
            "/oem/lib/x_com.a.so"])
        t = second["tree"]
        self.assertIn("/oem/app/Old_com.example.map/lib/arm/l.so", t)
        self.assertEqual(t["/oem/lib/libfoo.so"][1], b"f2")
        self.assertEqual(t["/oem/app/keep.txt"][1], b"k")
        self.assertIn("/oem/app/Nav_com.example.map/Nav_com.example.map.apk",
                      t)
        paths = g.listapp_read(second["index"])
        self.assertEqual(len(paths), len(set(paths)))
        self.assertEqual(paths[4:], [
            "/oem/app/Nav_com.example.map/Nav_com.example.map.apk",
            "/oem/lib/y_com.a.so"])
        self.assertEqual(g.bare_package_name("Nav_com.example.map.apk"),
                         "com.example.map.apk")
        self.assertIsNone(g.bare_package_name("libfoo.so"))

    def test_stream_writer_matches_build(self):
        spec = demo_spec()
        spec["signature"] = "interface"
        spec["time_bytes"] = [0x88, 0xAA, 121, 7, 1, 2, 3, 4]
        spec["main"].append({"name": "big.bin", "size": (3 << 20) + 5,
                             "seed": 11})
        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(d, "src")
            with open(src, "wb") as f:
                f.write(b"from a file" * 1000)
            spec["main"].append({"name": "f.bin", "file": src})
            want, ws = g.build(spec)
            out = os.path.join(d, "p.pkg")
            got = g.write_package(spec, out)
            with open(out, "rb") as f:
                self.assertEqual(f.read(), want)
            self.assertEqual(got, ws)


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
            self.run_gen("uiinfo", ui, "--name", "u", "--length", "100")
            self.assertEqual(os.path.getsize(ui), 100)

    def test_stream_script_installtime(self):
        with tempfile.TemporaryDirectory() as d:
            spec = os.path.join(d, "spec.json")
            with open(spec, "w") as f:
                json.dump({"main": [{"name": "a", "size": 10, "fill": 1}]},
                          f)
            pkg = os.path.join(d, "Allapp.pkg")
            self.run_gen("make", spec, "-o", pkg, "--stream")
            with open(pkg, "rb") as f:
                self.assertEqual(f.read(), g.build(
                    {"main": [{"name": "a", "size": 10, "fill": 1}]})[0])
            self.run_gen("make", spec, "-o", pkg, "--stream", "--scatter",
                         "1", ok=False)
            os.utime(pkg, (1700000000, 1700000000))
            self.assertEqual(self.run_gen("installtime", pkg),
                             "55665566140d160e0b7b\n"
                             "readdata(2023:11:14:22:13:20\n")
            sh = os.path.join(d, "s")
            self.run_gen("script", "placement", "--crlf", sh, "a=b")
            with open(sh, "rb") as f:
                self.assertEqual(f.read(), b"copy user files!\r\na=b\r\n")


if __name__ == "__main__":
    unittest.main()
