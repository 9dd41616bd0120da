"""The application install through the content pass: a generated Allapp.pkg
lands under /oem as the package format's rules give it (files, modes,
owners, list.app, unpacked libraries), the interface binding accepts and
refuses as its matrix says and changes only its records, failures stop the
install where they happen, the update-only install replaces what it
carries, the sections and scripts place their files, and config.txt
survives every outcome."""

import hashlib
import io
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.environ.get("TESTS", ".."), "gen"))
import allapp_gen as gen  # noqa: E402
from benchlib import UPDATE_ROOT, Unit, needs_loops  # noqa: E402

CONTENT = "2,0,0,0,0,0,0"
EN = {"ro.product.locale.language": "en"}
MOUNTED = ["root", "/cache", "/data"]
MiB = 1 << 20
STEP = ("Update appfiles ...", "Update appfiles(%s)")
ZEQ_UI, ZEQ_TIME, ZEQ_FLAG = 0x103000, 0x100400, 0x100C00
FLAG_SET = b"formatesystem!\0"


def apk(libs=None, **members):
    abis = {"armeabi-v7a": libs or {"libfoo.so": {"size": 40000, "seed": 3}}}
    return {"apk": {"abis": abis, "members": members}}


GOLDEN = {
    "time": [2021, 7, 4, 5, 6, 7],
    "main": [
        {"name": "readme.txt", "text": "plain\n"},
        {"name": "libplain.so", "size": 3000, "seed": 1},
        dict(name="Nav_com.example.map.apk", **apk()),
        dict(name="SettingsProvider.apk", **apk({"libs.so": {"size": 100, "seed": 4}})),
        dict(name="ResHolderTheme.apk", **apk()),
        {"name": "big.bin", "size": 5 * MiB, "seed": 5},
        {"name": "empty.dat"},
        {"name": "tiqa_auto.sh", "text": "#!/system/bin/sh\nfalse\necho ran > /oem/app/ran.txt\n"},
    ],
}




@needs_loops
class AppInstall(unittest.TestCase):
    def setUp(self):
        self.unit = Unit(self)
        self.unit.skip_waits()
        self.unit.set_props(EN)
        self.unit.write(UPDATE_ROOT + "/tiqa7351update/keep", "")
        self.remake_oem(256)

    # --- helpers
    def remake_oem(self, mb):
        self.unit.remake_volume("oem", mb)

    def package(self, spec, corrupt=(), name="Allapp.pkg"):
        data, summary = gen.build(spec, corrupt=list(corrupt))
        self.unit.write(UPDATE_ROOT + "/" + name, data)
        return data, summary

    def run_pass(self):
        r = self.unit.run("1", "@pipe", UPDATE_ROOT + "/update.zip", CONTENT, mounted=MOUNTED,
                          timeout=120)
        return r

    def sh(self, script, mounted=("/oem",)):
        rc, out = self.unit.sh(script, mounted=list(mounted))
        self.assertEqual(rc, 0, out)
        return out

    def oem_tree(self):
        """path -> (mode, uid, gid, sha256) of every file under /oem."""
        out = self.sh("cd /oem && find . -type f ! -path './lost+found/*' | while read f; do "
                      "echo \"$(stat -c '%a %u %g' \"$f\") $(sha256sum < \"$f\" | cut -c1-64) $f\"; done")
        tree = {}
        for line in out.splitlines():
            mode, uid, gid, sha, path = line.split(" ", 4)
            tree["/oem" + path[1:]] = (int(mode, 8), int(uid), int(gid), sha)
        return tree

    def oem_free(self):
        """Bytes free on /oem."""
        avail, size = self.sh("stat -f -c '%a %S' /oem").split()
        return int(avail) * int(size)

    def zeqdata(self):
        return self.unit.read_image("zeqdata")

    def assert_tree(self, expected, extra=()):
        got = self.oem_tree()
        want = {p: (mode, 0, 0, hashlib.sha256(data).hexdigest())
                for p, (mode, data) in expected["tree"].items()}
        for p in list(want):
            if want[p][0] is None:  # list.app: its mode is not the model's to fix
                want[p] = (got.get(p, (None,))[0],) + want[p][1:]
        for p in extra:
            want[p] = got.get(p)
        self.assertEqual(got, want)

    # --- the main road
    def test_golden_install(self):
        data, summary = self.package(GOLDEN)
        self.sh("mkdir -p /oem/app && echo keep=1 > /oem/app/config.txt")
        r = self.run_pass()
        self.assertEqual(r.status, 0, r.console)
        self.assertEqual(r.menu(), [STEP[0], STEP[1] % "OK"])
        expected = gen.expected_install(GOLDEN)
        self.assertTrue(expected["ok"])
        for text in expected["progress"]:
            self.assertIn("ui_print " + text.rstrip("\n"), r.lines)
        self.assertIn("ui_print update allapp.pkg   ok !", r.lines)
        self.assertIn("readdata(2021:7:4:5:6:7\n", r.console)
        # The install script ran (its failing line told) and is gone.
        self.assertIn("zeqprint 8  false fail!", r.lines)
        # config.txt was backed up and restored around the install.
        self.assert_tree(expected, extra=["/oem/app/ran.txt", "/oem/app/config.txt"])
        self.assertEqual(self.unit.read_volume("/oem", "app/config.txt"), b"keep=1\n")
        self.assertEqual(self.unit.read_volume("/oem", "app/list.app"), expected["index"])
        # The libraries are what Debian's unzip takes out of the same application.
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "a.apk"), "wb") as f:
                f.write(expected["tree"]["/oem/app/Nav_com.example.map/Nav_com.example.map.apk"][1])
            subprocess.run(["unzip", "-q", "a.apk", "lib/*", "-d", "x"], cwd=tmp, check=True)
            with open(os.path.join(tmp, "x/lib/armeabi-v7a/libfoo.so"), "rb") as f:
                ref = f.read()
        self.assertEqual(self.unit.read_volume("/oem", "app/Nav_com.example.map/lib/arm/libfoo.so"), ref)
        self.assertEqual(self.zeqdata()[ZEQ_TIME:ZEQ_TIME + 10],
                         bytes([0x55, 0x66, 0x55, 0x66, 7, 6, 5, 4, 7, 121]))

    def test_binding_matrix(self):
        X, Y = gen.uiinfo_record("X"), gen.uiinfo_record("Y")
        valid = gen.force_file("any")
        cases = [
            # what, package record corruption, board record, files in the root, result
            ("same interface", (), X, {}, 0),
            ("another interface", (), Y, {}, -4),
            ("another interface, valid X.bin", (), Y, {"X.bin": valid}, 0),
            ("invalid X.bin beside forceupdateui.bin", (), Y,
             {"X.bin": gen.force_file("X", corrupt=["ui-bad-crc"]), "forceupdateui.bin": valid}, -4),
            ("blank partition", (), None, {}, -4),
            ("bad record checksum", ("ui-bad-crc",), X, {}, -2),
        ]
        spec = {"signature": "interface", "uiinfo": {"name": "X"},
                "main": [{"name": "a.txt", "text": "a"}]}
        for what, corrupt, board, files, result in cases:
            with self.subTest(what):
                self.unit = Unit(self)
                self.unit.skip_waits()
                self.unit.set_props(EN)
                self.unit.write(UPDATE_ROOT + "/tiqa7351update/keep", "")
                self.remake_oem(256)
                if board is not None:
                    gen.zeqdata_put(self.unit.image("zeqdata"), "board-ui", board)
                gen.zeqdata_put(self.unit.image("zeqdata"), "format-flag", FLAG_SET)
                for name, data in files.items():
                    self.unit.write(UPDATE_ROOT + "/" + name, data)
                pkg, _ = self.package(spec, corrupt)
                before = self.zeqdata()
                r = self.run_pass()
                after = self.zeqdata()
                if result == 0:
                    self.assertEqual(r.status, 0, r.console)
                    self.assertEqual(after[ZEQ_UI:ZEQ_UI + 256], pkg[-256:])
                    self.assertEqual(sorted(gen.zeqdata_changes(before, after)),
                                     ["board-ui", "format-flag", "install-time"]
                                     if before[ZEQ_UI:ZEQ_UI + 256] != pkg[-256:] else
                                     ["format-flag", "install-time"])
                else:
                    self.assertEqual(r.status, 1, r.console)
                    self.assertEqual(after, before)  # the checks write nothing
                    self.assertIn("zeqprint 8 update allapp.pkg   fail !", r.lines)
                    self.assertNotIn("app/a.txt", self.sh("ls -R /oem"))

    def test_plain_package_leaves_the_board_record(self):
        gen.zeqdata_put(self.unit.image("zeqdata"), "board-ui", gen.uiinfo_record("Y"))
        self.package({"main": [{"name": "a.txt", "text": "a"}]})
        os.utime(self.unit.path(UPDATE_ROOT + "/Allapp.pkg"), (1000000000, 1000000000))
        before = self.zeqdata()
        r = self.run_pass()
        self.assertEqual(r.status, 0, r.console)
        after = self.zeqdata()
        self.assertEqual(gen.zeqdata_changes(before, after), ["install-time"])
        self.assertIn("readdata(2001:9:9:1:46:40\n", r.console)

    def test_no_room(self):
        self.remake_oem(64)
        self.package({"main": [{"name": "a.txt", "text": "a"}]})
        r = self.run_pass()
        self.assertEqual(r.status, 1, r.console)
        self.assertIn("zeqprint 8 System have not enough space!", r.lines)
        self.assertEqual(r.menu(), [STEP[0], STEP[1] % "fail"])
        self.assertEqual(self.sh("ls /oem"), "lost+found\n")

    def test_failures_stop_at_the_entry(self):
        spec = {"main": [{"name": "first.txt", "text": "1"},
                         {"name": "second.txt", "size": 3 * MiB, "seed": 9},
                         {"name": "third.txt", "text": "3"}]}
        cases = [
            # corruption, coded line, what stays of second.txt
            ("bad-entry-signature@main:1", "File signature error!", False),
            ("truncate-name@main:1", "Read file fail!", False),
            ("truncate-data@main:1", "Read file fail!", False),
            ("bad-checksum@main:1", "File checksum error!", True),
        ]
        for corrupt, line, stays in cases:
            with self.subTest(corrupt):
                self.remake_oem(256)
                self.package(spec, [corrupt])
                r = self.run_pass()
                self.assertEqual(r.status, 1, r.console)
                self.assertIn("zeqprint 8 " + line, r.lines)
                files = self.sh("ls /oem/app")
                self.assertIn("first.txt", files)
                self.assertNotIn("third.txt", files)
                self.assertEqual("second.txt" in files, stays)
                recorded = gen.listapp_read(self.unit.read_volume("/oem", "app/list.app"))
                self.assertEqual(recorded, ["/oem/app/first.txt"] + (["/oem/app/second.txt"] if stays else []))

    def test_unwritable_target_fails_the_entry(self):
        # A folder in the way of the second file: its rename cannot succeed.
        self.sh("mkdir -p /oem/app/second.txt/inside && echo keep=3 > /oem/app/config.txt")
        spec = {"main": [{"name": "first.txt", "text": "1"}, {"name": "second.txt", "text": "2"},
                         {"name": "third.txt", "text": "3"}]}
        self.package(spec)
        r = self.run_pass()
        self.assertEqual(r.status, 1, r.console)
        self.assertIn("write to system failed errno", r.console)
        self.assertIn("zeqprint 8 File checksum error!", r.lines)
        self.assertEqual(r.menu(), [STEP[0], STEP[1] % "fail"])
        self.assertEqual(self.sh("ls /oem/app/second.txt"), "inside\n")
        self.assertNotIn("third.txt", self.sh("ls /oem/app"))
        self.assertEqual(gen.listapp_read(self.unit.read_volume("/oem", "app/list.app")), ["/oem/app/first.txt"])
        self.assertEqual(self.unit.read_volume("/oem", "app/config.txt"), b"keep=3\n")

    def test_full_ota_package_wipes_oem_and_cleans_data(self):
        # A full OTA package (no system or vendor patch data) named by the
        # property: /oem is wiped before the install, config.txt survives it,
        # and the per-user state in /data goes afterwards.
        with zipfile.ZipFile(self.unit.path(UPDATE_ROOT + "/ota.zip"), "w") as z:
            for entry, data in {"system.patch.dat": "", "vendor.patch.dat": "", "vendor.transfer.list": "4\n"}.items():
                z.writestr(entry, data)
        self.unit.set_props({"sys.zeq.upname": "ota.zip"})
        self.sh("mkdir -p /oem/app && echo keep=4 > /oem/app/config.txt && echo old > /oem/app/stale.txt")
        self.sh("mkdir -p /data/data/com.x /data/app /data/property /data/system/users /data/ylog "
                "/data/media/0/ylog /data/gnss/config && touch /data/data/com.x/f /data/app/.delrecord "
                "/data/system/users/0.xml /data/ylog/a /data/media/0/ylog/b /data/gnss/config/config.xml "
                "/data/gnss/config/other.xml /data/media/0/keep.txt && echo false > "
                "/data/property/persist.sys.first_update && echo 1 > /data/property/persist.other",
                mounted=("/data",))
        self.package({"main": [{"name": "a.txt", "text": "new"}]})
        r = self.run_pass()
        self.assertEqual(r.status, 0, r.console)
        self.assertIn("ui_print it was a full package! wipe oem!", r.lines)
        self.assertIn("ui_print delete  data/data  !", r.lines)
        self.assertEqual(self.sh("cd /oem/app && ls"), "a.txt\nconfig.txt\nlist.app\n")
        self.assertEqual(self.unit.read_volume("/oem", "app/config.txt"), b"keep=4\n")
        left = self.sh("cd /data && find data app property system gnss ylog media -print 2>/dev/null | sort",
                       mounted=("/data",))
        self.assertEqual(left.split(), ["app", "gnss", "gnss/config", "gnss/config/other.xml", "media",
                                        "media/0", "media/0/keep.txt", "property",
                                        "property/persist.sys.first_update", "system"])
        self.assertEqual(self.unit.read_volume("/data", "property/persist.sys.first_update"), b"true")

    def test_bad_library_entry_fails_and_config_is_restored(self):
        spec = {"main": [dict(name="Evil.apk", **{"zip": {"lib/../../x.so": "x"}})]}
        self.sh("mkdir -p /oem/app && echo keep=2 > /oem/app/config.txt")
        self.package(spec)
        r = self.run_pass()
        self.assertEqual(r.status, 1, r.console)
        self.assertIn("zeqprint 8 unpack Evil.apk lib fail!", r.lines)
        self.assertEqual(self.unit.read_volume("/oem", "app/config.txt"), b"keep=2\n")

    def test_failed_library_leaves_no_file_and_special_modes_are_dropped(self):
        # An application whose lib tree holds a set-user-ID library and a
        # sticky folder, then a 1000-byte library that declares 0xFFFFFFF0
        # bytes (in both of its records), then one more library.
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
            for name, mode, data in [("lib/armeabi-v7a/", 0o41777, b""),
                                     ("lib/armeabi-v7a/liba.so", 0o104777, b"a" * 2000),
                                     ("lib/armeabi-v7a/libb.so", 0o100644, bytes(range(250)) * 4),
                                     ("lib/armeabi-v7a/libc.so", 0o100644, b"c")]:
                zi = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
                zi.compress_type = zipfile.ZIP_DEFLATED
                zi.external_attr = mode << 16
                z.writestr(zi, data)
        apk_bytes = bytearray(buf.getvalue())
        for sig, size_at, name_at in ((b"PK\3\4", 22, 30), (b"PK\1\2", 24, 46)):
            pos = -1
            for _ in range(3):  # libb.so's record is the third of its kind
                pos = apk_bytes.index(sig, pos + 1)
            self.assertEqual(apk_bytes[pos + name_at:pos + name_at + 23], b"lib/armeabi-v7a/libb.so")
            apk_bytes[pos + size_at:pos + size_at + 4] = struct.pack("<I", 0xFFFFFFF0)
        self.package({"main": [{"name": "Foo.apk", "data": bytes(apk_bytes)}]})
        free_before = self.oem_free()
        r = self.run_pass()
        self.assertEqual(r.status, 1, r.console)
        self.assertIn("zeqprint 8 unpack Foo.apk lib fail!", r.lines)
        lib = "/oem/app/Foo/lib/arm"
        self.assertEqual(self.sh("cd %s && stat -c '%%a %%n' . *" % lib), "755 .\n755 liba.so\n")
        self.assertEqual(self.unit.read_volume("/oem", lib[5:] + "/liba.so"), b"a" * 2000)
        # Nothing of libb.so holds space (it had reserved all of /oem).
        self.assertGreater(self.oem_free(), free_before - MiB)

    CONFIG = b"".join(b"key%05d=%s\n" % (i, b"v" * 60) for i in range(1000))

    def fill_cache(self):
        """A small /cache with no room left, and an older backup on it."""
        self.unit.remake_volume("cache", 16)
        self.sh("echo older > /cache/bkconfig.txt && mkdir /cache/fill && "
                "cat /dev/zero > /cache/fill/big 2>/dev/null; sync; i=0; "
                "while head -c 4096 /dev/zero > /cache/fill/$i 2>/dev/null; do i=$((i+1)); done; "
                "sync", mounted=("/cache",))

    def install_config(self):
        self.unit.write("/tmp/config.txt", self.CONFIG)
        self.sh("mkdir -p /oem/app && cp /tmp/config.txt /oem/app/config.txt")

    def test_config_is_kept_when_cache_has_no_room_for_its_backup(self):
        # A full /cache: no backup is made, the one left by an earlier run
        # goes (the live file is newer), and config.txt is put back from the
        # bytes read before the install; it still holds them, so nothing is
        # written.
        self.install_config()
        inode = self.sh("stat -c %i /oem/app/config.txt")
        self.fill_cache()
        self.package({"main": [{"name": "a.txt", "text": "new"}]})
        r = self.run_pass()
        self.assertEqual(r.status, 0, r.console)
        self.assertEqual(r.menu(), [STEP[0], STEP[1] % "OK"])
        self.assertIn("can't back up /oem/app/config.txt to /cache/bkconfig.txt\n", r.console)
        self.assertEqual(self.unit.read_volume("/oem", "app/config.txt"), self.CONFIG)
        self.assertEqual(self.sh("stat -c %i /oem/app/config.txt"), inode)
        self.assertEqual(self.sh("ls /cache", mounted=("/cache",)), "fill\nlost+found\n")

    def test_config_survives_the_wipes(self):
        # Each wipe of /oem takes config.txt; it comes back from memory
        # whether /cache had no room for the backup or a wipe word emptied
        # /cache, and also when the install fails before it makes /oem/app.
        cases = [
            # what, words, full OTA package, /cache full, /oem in MiB, result
            ("full package, /cache full", "", True, True, 256, 0),
            ("wipeoem, /cache full", "wipeoem\n", False, True, 256, 0),
            ("wipeoem and twipe_all", "wipeoem\ntwipe_all\n", False, False, 256, 0),
            ("wipeoem and twipe_data", "wipeoem\ntwipe_data\n", False, False, 256, 0),
            ("wipeoem, no room for the package", "wipeoem\n", False, False, 64, 1),
        ]
        for what, words, full, cache_full, oem_mb, status in cases:
            with self.subTest(what):
                self.setUp()
                self.remake_oem(oem_mb)
                self.install_config()
                if cache_full:
                    self.fill_cache()
                if words:
                    self.unit.write(UPDATE_ROOT + "/updatecfg.txt", words)
                if full:
                    with zipfile.ZipFile(self.unit.path(UPDATE_ROOT + "/ota.zip"), "w") as z:
                        for entry, data in {"system.patch.dat": "", "vendor.patch.dat": "",
                                            "vendor.transfer.list": "4\n"}.items():
                            z.writestr(entry, data)
                    self.unit.set_props({"sys.zeq.upname": "ota.zip"})
                self.package({"main": [{"name": "a.txt", "text": "new"}]})
                r = self.run_pass()
                self.assertEqual(r.status, status, r.console)
                self.assertEqual(r.menu(), [STEP[0], STEP[1] % ("fail" if status else "OK")])
                self.assertIn("oem wipe.......2 complete." if words else
                              "it was a full package! wipe oem!", "\n".join(r.lines))
                self.assertEqual(("can't back up /oem/app/config.txt to /cache/bkconfig.txt\n"
                                  in r.console), cache_full)
                self.assertEqual(self.unit.read_volume("/oem", "app/config.txt"), self.CONFIG)
                self.assertEqual(self.sh("stat -c %a /oem/app/config.txt"), "644\n")
                if status:
                    # The restore made the folder (the last creation label
                    # asked for in the run) with its label from the file contexts.
                    self.assertEqual(self.sh("ls /oem/app"), "config.txt\n")
                    with open(os.path.join(self.unit.dir, "records", "fscreatecon")) as f:
                        self.assertEqual(f.read().splitlines()[-1], "u:object_r:oemfs:s0")

    def test_update_only_replaces_what_it_carries(self):
        first = {"main": [{"name": "Old_com.example.map.apk", "zip": {"a": "1"}},
                          {"name": "keep.txt", "text": "k"}]}
        second = {"main": [{"name": "Nav_com.example.map.apk", "zip": {"a": "2"}},
                           {"name": "keep.txt", "text": "k2"}]}
        self.package(first)
        self.assertEqual(self.run_pass().status, 0)
        before = gen.expected_install(first)
        self.package(second)
        r = self.run_pass()
        self.assertEqual(r.status, 0, r.console)
        self.assertIn("ui_print start update only allapp.pkg!", r.lines)
        self.assertIn("ui_print update only allapp.pkg   ok !", r.lines)
        expected = gen.expected_install(second, before=before)
        self.assertEqual(self.unit.read_volume("/oem", "app/list.app"), expected["index"])
        files = self.sh("find /oem/app -type f | sort")
        self.assertNotIn("Old_com.example.map.apk", files)
        self.assertIn("/oem/app/Nav_com.example.map/Nav_com.example.map.apk", files)
        self.assertEqual(self.unit.read_volume("/oem", "app/keep.txt"), b"k2")

    def test_sections_and_placement(self):
        placement = gen.placement_script(["# comment", "mkdir -p /oem/placed",
                                          "one.txt=/oem/placed/one.txt:600", "missing.txt=/oem/placed/m",
                                          "two.txt=/oem/placed/two.txt"], eol="\r\n")
        spec = {"main": [{"name": "a.txt", "text": "a"}],
                "uninstallable": [{"name": "Vital.apk", "zip": {"x": "y"}},
                                  {"name": "libv.so", "text": "v"},
                                  {"name": "one.txt", "text": "1"}, {"name": "two.txt", "text": "2"},
                                  {"name": "userinstallpath.txt", "data": placement}],
                "lib64": [{"name": "lib64x.so", "text": "64"}, {"name": "other.bin", "text": "o"}]}
        self.package(spec)
        r = self.run_pass()
        self.assertEqual(r.status, 0, r.console)
        got = self.oem_tree()
        self.assertEqual(got["/oem/vital-app/Vital.apk"][0], 0o644)
        self.assertEqual(got["/oem/lib/libv.so"][0], 0o644)
        self.assertEqual(got["/oem/lib64/lib64x.so"][0], 0o777)
        self.assertEqual(got["/oem/vital-app/other.bin"][0], 0o777)
        self.assertEqual(got["/oem/placed/one.txt"][0], 0o600)
        self.assertIn("/oem/placed/two.txt", got)
        self.assertNotIn("/oem/vital-app/userinstallpath.txt", got)
        self.assertIn(" mv missing.txt fail!\n", r.console)
        self.assertIn("mv two.txt /oem/placed/two.txt \n", r.console)
        self.assertEqual(gen.listapp_read(self.unit.read_volume("/oem", "app/list.app")), ["/oem/app/a.txt"])
        for name in ("SystemUIx.apk", "SettingsX.apk"):
            with self.subTest(name):
                self.remake_oem(256)
                self.package({"main": [], "uninstallable": [{"name": name, "zip": {"x": "y"}}]})
                r = self.run_pass()
                self.assertEqual(r.status, 1, r.console)
                self.assertIn("zeqprint 8 %s cannot use as uninstallable!" % name[:8], r.lines)


if __name__ == "__main__":
    unittest.main()
