"""The compiled-cache snapshot: the make_updates builder of the configuration
pass packs /data/dalvik-cache as the test reader reads it back (paths, modes,
owners, contents, the checksums that standard tools compute), refuses in its
order and waits as the recovery version says; the content pass's restore
puts back what the test writer packed and what the builder made, refuses
tampered packs, another list.app, too little room and records that do not
belong below /data, and goes on without labels when /file_contexts is
missing."""

import io
import os
import subprocess
import sys
import tarfile
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.environ.get("TESTS", ".."), "gen"))
import snapshot_gen as gen  # noqa: E402
from benchlib import ENDED, UPDATE_ROOT, Unit, needs_loops  # noqa: E402

CONFIG = "1,0,0,0,0,0,0"
CONTENT = "2,0,0,0,0,0,0"
ARG = UPDATE_ROOT + "/update.zip"
EN = {"ro.product.locale.language": "en"}
FINGERPRINT = "zeq/t7351/t7351:8.1.0/OPM1/42:user/release-keys"
MOUNTED = ["root", "/cache", "/data", "/oem"]
MiB = 1 << 20
GEN = UPDATE_ROOT + "/generate"
DAL = GEN + "/dalcheckfile.bin"
EXT = GEN + "/extappfile.bin"
CACHE = "/data/dalvik-cache"
LIST_APP = b"IGKP" + bytes(12) + b"/oem/app/a.apk\0"   # any bytes: checksummed whole
DATA_LABEL = "u:object_r:system_data_file:s0"


def od_word_sum(data):
    """The word checksum as standard tools compute it."""
    out = subprocess.run(["od", "-An", "-tu4", "-v"], input=data, stdout=subprocess.PIPE,
                         check=True).stdout.split()
    return sum(int(w) for w in out) % (1 << 32)


def zip_with_target(target):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("META-INF/com/google/android/updater-script",
                   'ui_print("Target: %s");\nui_print("done");\n' % target)
    return buf.getvalue()




class SnapshotUnit(unittest.TestCase):
    def setUp(self):
        self.unit = Unit(self)
        self.unit.skip_waits()
        self.unit.set_props(EN)
        self.unit.write(UPDATE_ROOT + "/tiqa7351update/keep", "")

    def sh(self, script, mounted=("/data", "/oem")):
        rc, out = self.unit.sh(script, mounted=list(mounted))
        self.assertEqual(rc, 0, out)
        return out

    def tree(self, top):
        """{path: (type, mode bits, uid, gid, bytes or link target)} below `top`
        of the unit's volumes, read through tar inside the unit."""
        p = self.unit.exec("tar", "-cf", "-", "-C", "/", top.lstrip("/"), mounted=["/data"])
        if p.returncode != 0:
            # Only a tree that is not there reads as empty: any other
            # failure of the read must not pass for one.
            err = p.stderr.decode(errors="replace")
            self.assertIn("No such file or directory", err)
            return {}
        out = {}
        with tarfile.open(fileobj=io.BytesIO(p.stdout)) as t:
            for m in t.getmembers():
                path = "/" + m.name.rstrip("/")
                if m.isdir():
                    out[path] = ("dir", m.mode & 0o7777, m.uid, m.gid, None)
                elif m.issym():
                    out[path] = ("link", m.mode & 0o7777, m.uid, m.gid, m.linkname)
                else:
                    out[path] = ("file", m.mode & 0o7777, m.uid, m.gid, t.extractfile(m).read())
        return out

    def fscreatecon(self):
        try:
            with open(os.path.join(self.unit.dir, "records", "fscreatecon")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []


@needs_loops
class Builder(SnapshotUnit):
    def setUp(self):
        super().setUp()
        self.unit.write(UPDATE_ROOT + "/updatecfg.txt", "make_updates\n")

    def ready(self, boot="false", cache=True, list_app=True, zip_target=FINGERPRINT):
        """Each precondition of the build in turn; None leaves it out."""
        script = "mkdir -p /data/property /oem/app"
        if boot is not None:
            script += " && echo %s > /data/property/persist.sys.isfirstboot" % boot
        if cache:
            script += " && mkdir -p %s" % CACHE
        self.sh(script)
        if list_app:
            self.unit.write("/tmp/list.app", LIST_APP)
            self.sh("cp /tmp/list.app /oem/app/list.app")
        if zip_target is not None:
            self.unit.write(ARG, zip_with_target(zip_target))
        self.unit.set_props({"ro.build.fingerprint": FINGERPRINT})

    def build(self, version="100"):
        args = ["1", "@pipe", ARG, CONFIG] + ([version] if version is not None else [])
        return self.unit.run(*args, mounted=MOUNTED)

    def seed_cache(self):
        """A compiled cache with folders, owners and modes, a link to a
        file, an empty file, a file of several MiB, and entries the pack
        must leave out: a FIFO, a link to it and a link to a folder."""
        big = bytes((i * 7 + 3) & 0xFF for i in range(3 * MiB + 5))
        self.unit.write("/tmp/big.odex", big)
        self.sh(
            "cd %s && mkdir -p arm arm64/sub && echo -n 'classes dex' > arm/a@classes.dex && "
            "chown 1000:1000 arm/a@classes.dex && chmod 644 arm/a@classes.dex && "
            ": > arm64/empty.art && chmod 600 arm64/empty.art && chown 1012:1012 arm64/empty.art && "
            "cp /tmp/big.odex arm64/sub/big.odex && chmod 640 arm64/sub/big.odex && "
            "chown 1000:1065 arm64/sub/big.odex && "
            "ln -s arm/a@classes.dex link.dex && mkfifo fifo && ln -s fifo fifolink && "
            "ln -s arm64 dirlink" % CACHE)
        return {
            CACHE + "/arm/a@classes.dex": (0o100644, 1000, 1000, b"classes dex"),
            CACHE + "/arm64/empty.art": (0o100600, 1012, 1012, b""),
            CACHE + "/arm64/sub/big.odex": (0o100640, 1000, 1065, big),
            CACHE + "/link.dex": (0o120777, 0, 0, b"classes dex"),
        }

    def test_build_reads_back_and_restores(self):
        self.ready()
        want = self.seed_cache()
        # An earlier generate folder is emptied first, extappfile.bin too.
        self.unit.write(EXT, gen.pack([]))
        self.unit.write(GEN + "/old.txt", "old")

        r = self.build()
        self.assertEqual(r.status, 0, r.console)
        self.assertIn("ui_print make update files ok!", r.lines)
        self.assertIn("ui_print create %s " % DAL, r.lines)
        self.assertEqual(r.menu()[-2:], ["make update files ...", "make update files(OK)"])
        self.assertIn("make_updates ", r.lines)
        self.assertEqual(sorted(os.listdir(self.unit.path(GEN))), ["dalcheckfile.bin"])
        for left_out in ("fifo", "fifolink", "dirlink"):
            self.assertIn("%s/%s: not a regular file" % (CACHE, left_out), r.console)

        data = self.unit.read(DAL)
        got = gen.read_pack(data, dirs=False)
        self.assertEqual(got["problems"], [])
        records = {rec["path"].decode(): rec for rec in got["records"]}
        self.assertEqual(sorted(records), sorted(want))
        for path, (mode, uid, gid, content) in want.items():
            st = records[path]["status"]
            self.assertEqual((st["mode"], st["uid"], st["gid"]), (mode, uid, gid), path)
            self.assertEqual(records[path]["data"], content, path)
        # Header: list.app's checksum, the body's as od sums it, the size twice.
        self.assertEqual(data[16:32], b"make_updates" + bytes(4))
        self.assertEqual(int.from_bytes(data[32:36], "little"), gen.content_checksum(LIST_APP))
        self.assertEqual(int.from_bytes(data[36:40], "little"), od_word_sum(data[48:]))
        self.assertEqual(data[40:44], data[44:48])
        self.assertGreater(int.from_bytes(data[40:44], "little"), 3 * 1024)

        # Round trip: the restore puts back every file byte for byte, the link
        # as a regular file with the link's permission bits.
        self.unit.remake_volume("userdata", 2560)
        self.sh("mkdir -p /oem/app && cp /tmp/list.app /oem/app/list.app")
        r = self.unit.run("1", "@pipe", ARG, CONTENT, mounted=MOUNTED)
        self.assertEqual(r.status, 0, r.console)
        tree = self.tree(CACHE)
        for path, (mode, uid, gid, content) in want.items():
            self.assertEqual(tree[path], ("file", mode & 0o7777, uid, gid, content), path)

    def test_refusals_in_order(self):
        cases = [
            ("boot not completed!", dict(boot=None)),
            ("boot not completed!", dict(boot="true")),
            ("no dalvik-cache!", dict(cache=False)),
            ("no list file!", dict(list_app=False)),
            ("no zip file!", dict(zip_target=None)),
            ("  fingerprint not same! please check 7355_1.zip", dict(zip_target="other/build")),
        ]
        for text, leave in cases:
            with self.subTest(text=text, leave=leave):
                self.unit.close()
                self.setUp()
                self.ready(**leave)
                r = self.build()
                self.assertEqual(r.status, 1, r.console)
                self.assertIn("zeqprint 8 \bstart make update files......fail:%s " % text,
                              r.lines)
                self.assertEqual(r.menu()[-1], "make update files(fail)")
                self.assertEqual(r.lines[-1], "make_updates ")
                self.assertFalse(self.unit.exists(GEN))

    def test_version_99_and_none_wait_forever(self):
        # After a build and after a refusal alike; 100 returns (above).
        self.ready()
        for version in ("99", None):
            with self.subTest(version=version):
                r = self.build(version)
                self.assertEqual((r.status, r.ended), (ENDED, "make_updates"), r.stderr)
                self.assertIn("ui_print make update files ok!", r.lines)
        self.unit.set_props({"ro.build.fingerprint": "another"})
        r = self.build("0")
        self.assertEqual((r.status, r.ended), (ENDED, "make_updates"), r.stderr)
        self.assertIn("make update files(fail)", r.menu())

    def test_pack_never_written_through_a_link(self):
        # A stick whose generate folder is a link into the device: no pack is
        # made there, and the build fails instead of reporting ok.
        self.ready()
        self.seed_cache()
        os.makedirs(self.unit.path("/tmp/elsewhere"))
        os.symlink("/tmp/elsewhere", self.unit.path(GEN))
        r = self.build()
        self.assertEqual(r.status, 1, r.console)
        self.assertIn("zeqprint 8 \bstart make update files......fail: write error! ", r.lines)
        self.assertNotIn("ui_print make update files ok!", r.lines)
        self.assertEqual(os.listdir(self.unit.path("/tmp/elsewhere")), [])


@needs_loops
class Restore(SnapshotUnit):
    def setUp(self):
        super().setUp()
        # Room for the 1.5 GiB reserve.
        self.unit.remake_volume("userdata", 2560)
        self.unit.write("/tmp/list.app", LIST_APP)
        self.sh("mkdir -p /oem/app && cp /tmp/list.app /oem/app/list.app")
        self.list_sum = gen.content_checksum(LIST_APP)

    def restore(self, dal=None, ext=None):
        if dal is not None:
            self.unit.write(DAL, dal)
        if ext is not None:
            self.unit.write(EXT, ext)
        os.makedirs(self.unit.path(GEN), exist_ok=True)
        return self.unit.run("1", "@pipe", ARG, CONTENT, mounted=MOUNTED)

    def assert_restored(self, model, tree):
        for path, f in model["files"].items():
            path = path.decode() if isinstance(path, bytes) else path
            self.assertEqual(tree.get(path), ("file", f["mode"] & 0o7777, f["uid"], f["gid"],
                                              f["data"]), path)
        for path, d in model["dirs"].items():
            path = path.decode() if isinstance(path, bytes) else path
            self.assertEqual(tree.get(path)[:4], ("dir", d["mode"] & 0o7777, d["uid"], d["gid"]),
                             path)

    def test_writer_packs_restore_exactly(self):
        dal = gen.pack([
            {"path": CACHE + "/arm/boot.oat", "data": os.urandom(70000), "mode": 0o100644,
             "uid": 0, "gid": 0},
            {"path": CACHE + "/arm/data@app@x.apk@classes.dex", "data": b"dex\n" * 999,
             "mode": 0o100640, "uid": 1000, "gid": 1065},
            {"path": CACHE + "/empty.vdex", "data": b"", "mode": 0o100600, "uid": 1012,
             "gid": 1012},
        ], list_checksum=self.list_sum, size_kb=100)
        # First alone, then with a second pack that also holds folders.
        r = self.restore(dal)
        self.assertEqual(r.status, 0, r.console)
        self.assertIn("ui_print \b uppackage generate...... ......    done", r.lines)
        self.assertEqual(r.menu()[-2:], ["accelerate ...", "accelerate(OK)"])
        tree = self.tree(CACHE)
        self.assert_restored(gen.expected_restore(dal, None, LIST_APP), tree)
        self.assertFalse([p for p in tree if p.endswith(".tmp")])
        # The two folders made on the way carry the label of /data.
        self.assertEqual(self.fscreatecon().count(DATA_LABEL), 2)

        ext = gen.pack([
            {"path": "/data/app", "dir": True, "mode": 0o40771, "uid": 1000, "gid": 1000},
            {"path": "/data/app/com.x", "dir": True, "mode": 0o40751, "uid": 1000, "gid": 1000},
            {"path": "/data/app/com.x/base.apk", "data": b"apk" * 5000, "mode": 0o100644,
             "uid": 1000, "gid": 1000},
            {"path": "/data/app/com.x/lib", "dir": True, "mode": 0o40700, "uid": 1000,
             "gid": 1000},
        ])
        r = self.restore(dal, ext)
        self.assertEqual(r.status, 0, r.console)
        model = gen.expected_restore(dal, ext, LIST_APP)
        self.assertEqual(model["result"], 0)
        self.assert_restored(model, self.tree("/data"))

    def test_refused_packs_leave_data_untouched(self):
        good = [{"path": CACHE + "/a.dex", "data": b"a" * 5, "mode": 0o100644}]
        dal = gen.pack(good, list_checksum=self.list_sum)
        cases = [
            ("tampered body", gen.tamper(dal, "body-byte"), None,
             "zeqprint 8 dalcheckfile.bin checksum error !"),
            ("tampered extappfile", dal, gen.tamper(gen.pack(good), "body-byte"),
             "zeqprint 8 extappfile.bin checksum error!"),
            ("list.app one byte off", gen.pack(good, list_checksum=self.list_sum + 1), None,
             "zeqprint 8   generrate file check error!"),
            ("short header", gen.tamper(dal, "short-header"), None,
             "zeqprint 8   generrate file check error!"),
            ("no dalcheckfile.bin", None, None, "zeqprint 8 open dalcheckfile.bin fail !"),
        ]
        for name, d, e, text in cases:
            with self.subTest(name):
                for p in (DAL, EXT):
                    if self.unit.exists(p):
                        os.unlink(self.unit.path(p))
                r = self.restore(d, e)
                self.assertEqual(r.status, 1, r.console)
                self.assertTrue(any(line.startswith(text) for line in r.lines), r.lines)
                self.assertEqual(r.menu()[-1], "accelerate(fail)")
                if name == "tampered extappfile":
                    # dalcheckfile.bin came first and is in place.
                    self.assertIn(CACHE + "/a.dex", self.tree(CACHE))
                    self.sh("rm -rf %s" % CACHE)
                else:
                    self.assertEqual(self.tree(CACHE), {})
                if name == "list.app one byte off":
                    self.assertIn("list.app checksum not same! ", r.console)
        # The stored checksums, as od computes them, are what the tampering broke.
        tampered = gen.tamper(dal, "body-byte")
        self.assertNotEqual(int.from_bytes(tampered[36:40], "little"), od_word_sum(tampered[48:]))

    def test_generate_not_a_folder(self):
        # A link to a folder holding a good pack is not followed.
        self.unit.write("/tmp/packs/dalcheckfile.bin",
                        gen.pack([{"path": CACHE + "/a", "data": b"a"}],
                                 list_checksum=self.list_sum))
        os.symlink("/tmp/packs", self.unit.path(GEN))
        r = self.unit.run("1", "@pipe", ARG, CONTENT, mounted=MOUNTED)
        # The pass's probe already counts the link as absent: no step.
        self.assertEqual(r.status, 0, r.console)
        self.assertIn(GEN + ": not a regular file or folder, ignored\n", r.console)
        self.assertFalse([l for l in r.lines if "generate" in l], r.lines)
        self.assertEqual(self.tree(CACHE), {})

    def test_space_rule(self):
        dal = gen.pack([{"path": CACHE + "/a", "data": b"a"}], list_checksum=self.list_sum)
        # Fits, but leaves less than the 1.5 GiB reserve.
        self.unit.remake_volume("userdata", 128)
        r = self.restore(dal)
        self.assertEqual(r.status, 1, r.console)
        self.assertIn("zeqprint 8   internal sdcard has not enough preserve space!", r.lines)
        # The folder is bigger than the free space.
        self.unit.remake_volume("userdata", 16)
        self.unit.write(GEN + "/filler", os.urandom(20 * MiB))
        r = self.restore(dal)
        self.assertEqual(r.status, 1, r.console)
        self.assertIn("zeqprint 8   internal sdcard has not enough space!", r.lines)
        self.assertEqual(self.tree(CACHE), {})

    def test_path_limits_and_failure_carried_into_extappfile(self):
        at_limit = "/data/" + "d" * 200 + "/" + "f" * (351 - 207)
        over = at_limit + "g"
        dal = gen.pack([
            {"path": at_limit, "data": b"351"},
            {"path": over, "data": b"352"},
            {"path": CACHE + "/after", "data": b"never"},
        ], list_checksum=self.list_sum)
        ext = gen.pack([
            {"path": "/data/ext1", "data": b"first"},
            {"path": "/data/ext2", "data": b"second"},
        ])
        r = self.restore(dal, ext)
        self.assertEqual(r.status, 1, r.console)
        self.assertIn("zeqprint 8 \b uppackage generate......    error!", r.lines)
        model = gen.expected_restore(dal, ext, LIST_APP)
        self.assertEqual((model["result"], model["unpack"]), (1, 1))
        tree = self.tree("/data")
        self.assert_restored(model, tree)
        # The record before the failure and the first of extappfile.bin only.
        self.assertIn(at_limit, tree)
        self.assertIn("/data/ext1", tree)
        for absent in (over, CACHE + "/after", "/data/ext2"):
            self.assertNotIn(absent, tree)

    def test_folder_record_ends_dalcheckfile_list(self):
        # Only extappfile.bin holds folders: in dalcheckfile.bin a folder
        # record (or any other marker) ends the list, and that is no failure.
        dal = gen.pack([{"path": CACHE + "/first", "data": b"1"},
                        {"path": CACHE + "/sub", "dir": True},
                        {"path": CACHE + "/second", "data": b"2"}],
                       list_checksum=self.list_sum)
        r = self.restore(dal)
        model = gen.expected_restore(dal, None, LIST_APP)
        self.assertEqual((r.status, model["result"]), (0, 0), r.console)
        tree = self.tree(CACHE)
        self.assert_restored(model, tree)
        self.assertEqual(sorted(tree), [CACHE, CACHE + "/first"])

    def test_records_outside_data_are_refused(self):
        # These come from the placement rules, not from the writer's model,
        # which follows stored paths as given.
        self.sh("mkdir -p /data/dalvik-cache && ln -s /oem/app /data/dalvik-cache/linked && "
                "echo keep > /oem/app/victim && ln -s /oem/app/victim /data/dalvik-cache/x.tmp")
        for path in ("/oem/app/evil", "/data/../oem/app/evil", "data/rel", "/data/./a",
                     CACHE + "/linked/evil", CACHE + "/linked/new/evil"):
            with self.subTest(path=path):
                dal = gen.pack([{"path": CACHE + "/ok", "data": b"ok"},
                                {"path": path, "data": b"evil"},
                                {"path": CACHE + "/later", "data": b"later"}],
                               list_checksum=self.list_sum)
                r = self.restore(dal)
                self.assertEqual(r.status, 1, r.console)
                self.assertIn("%s: not a place for the compiled cache, record refused" % path,
                              r.console)
                out = self.sh("ls -A /oem/app; cat /oem/app/victim")
                self.assertNotIn("evil", out)
                tree = self.tree(CACHE)
                self.assertIn(CACHE + "/ok", tree)
                self.assertNotIn(CACHE + "/later", tree)
        # A link standing at the temporary name is replaced, never written through.
        dal = gen.pack([{"path": CACHE + "/x", "data": b"new", "mode": 0o100644}],
                       list_checksum=self.list_sum)
        r = self.restore(dal)
        self.assertEqual(r.status, 0, r.console)
        self.assertEqual(self.sh("cat /oem/app/victim"), "keep\n")
        self.assertEqual(self.tree(CACHE)[CACHE + "/x"][4], b"new")

    def test_folder_record_of_data_itself_is_refused(self):
        before = self.tree("/data")["/data"]
        for path in ("/data//", "/data///"):
            with self.subTest(path=path):
                ext = gen.pack([{"path": path, "dir": True, "mode": 0o40777, "uid": 1234,
                                 "gid": 1234}])
                r = self.restore(gen.pack([], list_checksum=self.list_sum), ext)
                self.assertEqual(self.tree("/data")["/data"], before)
                self.assertEqual(r.status, 1, r.console)
                self.assertIn("%s: not a place for the compiled cache, record refused" % path,
                              r.console)

    def test_missing_file_contexts(self):
        os.unlink(self.unit.path("/file_contexts"))
        dal = gen.pack([{"path": CACHE + "/arm/a", "data": b"a", "mode": 0o100644}],
                       list_checksum=self.list_sum)
        r = self.restore(dal)
        self.assertEqual(r.status, 0, r.console)
        # The restore's own warning, before its menu line (start-up's went
        # out before the pipe was open).
        self.assertEqual(r.lines.count("ui_print Warning: No file_contexts"), 1, r.lines)
        self.assertLess(r.lines.index("ui_print Warning: No file_contexts"),
                        r.lines.index("addmenu 1.accelerate ..."))
        self.assertEqual(self.tree(CACHE)[CACHE + "/arm/a"][4], b"a")
        self.assertEqual(self.fscreatecon(), [])


if __name__ == "__main__":
    unittest.main()
