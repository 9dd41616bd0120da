"""Sticks and units that are not what they should be: volumes that are not
mounted or cannot be, links, FIFOs and device nodes on the stick, a broken
full update, a damaged parameter partition.  Nothing lands outside its
target, nothing blocks, and no failure is reported as a success."""

import hashlib
import os
import re
import socket
import stat
import unittest
import zipfile

from benchlib import BY_NAME, TIMED_OUT, UPDATE_ROOT, Unit, needs_loops
from test_copies import CopyCase
from test_mcu import MENU_OK, RECOVERY, V1, flashed, stm32_image
from test_ruvozavad import RUVO, Package

CONTENT = "2,0,0,0,0,0,0"
CONFIG = "1,0,0,0,0,0,0"
EN = {"ro.product.locale.language": "en"}
ALL_MOUNTED = ["root", "/cache", "/data", "/oem"]
VOLUME_IMAGES = {"userdata", "cache", "oem", "system", "vendor"}
IGNORED = ": not a regular file or folder, ignored\n"


def fmenus(r):
    return [l for l in r.lines if l.startswith("fmenu ")]


class HostileCase(unittest.TestCase):
    def setUp(self):
        self.unit = Unit(self)
        self.unit.skip_waits()
        self.unit.set_props(EN)
        self.unit.write(UPDATE_ROOT + "/tiqa7351update/keep", "")

    def stick(self, name):
        """Host path of `name` on the stick, its folders made."""
        host = self.unit.path(UPDATE_ROOT + "/" + name)
        os.makedirs(os.path.dirname(host), exist_ok=True)
        return host

    def put(self, name, data):
        self.unit.write(UPDATE_ROOT + "/" + name, data)

    # A command inside the unit.
    sh = CopyCase.sh

    def private_folder(self):
        """A folder of the unit that no stick may reach: /data/private."""
        self.sh("mkdir -p /data/private && echo secret > /data/private/secret && "
                "chmod 700 /data/private && chmod 600 /data/private/secret")

    def snapshot(self):
        """Raw partitions, /data and /oem (names, kinds, modes, contents) and
        the ramdisk's bare /data and /oem folders."""
        raw = {}
        for name in sorted(os.listdir(os.path.join(self.unit.dir, "parts"))):
            if name[:-4] not in VOLUME_IMAGES:
                with open(os.path.join(self.unit.dir, "parts", name), "rb") as f:
                    raw[name] = hashlib.sha1(f.read()).hexdigest()
        # Left out: the folders that the Bluetooth restore of every content
        # pass makes.
        skip = "\\( -path '*/lost+found' -o -path oem/bin -o -path oem/lib -o -path oem/etc \\) -prune"
        volumes = self.sh("cd / && find data oem %s -o -exec stat -c '%%n %%F %%a %%s' {} + | sort && "
                          "find data oem %s -o -type f -exec sha1sum {} + | sort" % (skip, skip))
        bare = sorted(os.path.join(d, n) for top in ("data", "oem")
                      for d, dirs, files in os.walk(self.unit.path("/" + top))
                      for n in dirs + files)
        return raw, volumes, bare

    def run_pass(self, config=CONTENT, mounted=ALL_MOUNTED, timeout=30):
        return self.unit.run("2", "@pipe", UPDATE_ROOT + "/update.zip", config,
                             mounted=mounted, timeout=timeout)


@needs_loops
class Volumes(HostileCase):
    def test_copies_land_on_the_volume_when_it_was_not_mounted(self):
        self.unit.remake_volume("oem", 192)
        self.unit.remake_volume("userdata", 1800)
        self.sh("mkdir -p /oem/app /data/media/0")
        files = {"bootanimation.zip": "anim", "oem/app/a.apk": "apk", "mcu/m.bin": "mcu",
                 "config.txt": "cfg\n", "qmvprop/zeq.prop": "p=1\n", "SettingsConfig": "s=1\n",
                 "VaudioShow/v.mp4": "video", "NaviDatatmp/Maps/city.dat": os.urandom(8000),
                 "logo.bmp": "BMlogo"}
        for name, data in files.items():
            self.put(name, data)
        _, _, bare = self.snapshot()
        r = self.run_pass(mounted=["root", "/cache"])
        self.assertEqual(r.status, 0, r.console)
        self.assertEqual(len(fmenus(r)), 9, r.lines)
        self.assertTrue(all(l.endswith("(OK)") for l in fmenus(r)), r.lines)
        out = self.sh("cd / && cat oem/media/bootanimation.zip oem/oem/app/a.apk oem/mcu/m.bin "
                      "oem/app/config.txt oem/app/zeq.prop data/media/0/prod/SettingsConfig "
                      "data/media/0/VaudioShow/v.mp4 data/media/0/logo.bmp && "
                      "sha1sum data/media/0/Maps/city.dat")
        self.assertIn("animapkmcucfg\np=1\ns=1\nvideoBMlogo", out)
        self.assertIn(hashlib.sha1(files["NaviDatatmp/Maps/city.dat"]).hexdigest(), out)
        # Nothing in the ramdisk's bare mount points.
        self.assertEqual(self.snapshot()[2], bare)

    def test_a_volume_that_cannot_be_mounted_fails_the_step(self):
        self.put("bootanimation.zip", "anim")
        before = self.snapshot()
        # The unit's volume table without /oem, for the run only.
        fstab = self.unit.path("/etc/recovery.fstab")
        with open(fstab) as f:
            table = f.read()
        with open(fstab, "w") as f:
            f.write("\n".join(l for l in table.split("\n") if " /oem " not in l))
        r = self.run_pass(mounted=["root", "/cache", "/data"])
        with open(fstab, "w") as f:
            f.write(table)
        self.assertEqual(r.status, 1, r.console)
        self.assertEqual(fmenus(r), ["fmenu 1.update boot animation(fail)"])
        self.assertEqual(self.snapshot(), before)


@needs_loops
class Links(HostileCase):
    def test_links_named_as_sources_are_absent(self):
        self.unit.remake_volume("userdata", 1800)
        self.private_folder()
        links = {"VaudioShow": "/data/private", "mcu": "/data/private", "oem": "/data/private",
                 "SettingsConfig": "/data/private/secret", "bootanimation.zip": "/data/private/secret",
                 "config.txt": "/data/private/secret", "qmvprop/zeq.prop": "/data/private/secret",
                 "logo.bmp": "/data/private/secret", "NaviDatatmp": "/data/private",
                 "Allapp.pkg": "/data/private/secret"}
        for name, target in links.items():
            os.symlink(target, self.stick(name))
        before = self.snapshot()
        r = self.run_pass()
        self.assertEqual(r.status, 0, r.console)
        for name in links:
            self.assertIn(UPDATE_ROOT + "/" + name + IGNORED, r.console)
        self.assertIn("SerachAndPaseAfterFile  0 \n", r.console)  # no bit set
        self.assertEqual(fmenus(r), [])
        self.assertEqual(self.snapshot(), before)

    def test_device_nodes_named_as_sources_are_absent(self):
        self.unit.remake_volume("userdata", 1800)
        self.sh("mkdir -p /data/media/0/prod")
        nodes = {"SettingsConfig": (1, 3), "bootanimation.zip": (1, 5), "config.txt": (1, 3),
                 "logo.bmp": (1, 3), "VaudioShow": (1, 5)}
        for name, (major, minor) in nodes.items():
            os.mknod(self.stick(name), stat.S_IFCHR | 0o666, os.makedev(major, minor))
        before = self.snapshot()
        r = self.run_pass(timeout=40)
        self.assertEqual(r.status, 0, r.console)
        for name in nodes:
            self.assertIn(UPDATE_ROOT + "/" + name + IGNORED, r.console)
        self.assertEqual(fmenus(r), [])
        self.assertEqual(self.snapshot(), before)

    def test_links_fifos_and_nodes_inside_a_tree_are_left_out(self):
        self.unit.remake_volume("oem", 192)
        self.unit.remake_volume("userdata", 1800)
        self.private_folder()
        self.sh("mkdir -p /data/media/0")
        self.put("NaviDatatmp/real.dat", os.urandom(8000))
        self.put("oem/app/a.apk", "apk")
        self.put("VaudioShow/v.mp4", "video")
        for tree in ("NaviDatatmp", "oem/app", "VaudioShow"):
            os.symlink("/data/private", self.stick(tree + "/link"))
            os.mkfifo(self.stick(tree + "/fifo"))
            os.mknod(self.stick(tree + "/null"), stat.S_IFCHR | 0o666, os.makedev(1, 3))
            s = socket.socket(socket.AF_UNIX)
            s.bind(self.stick(tree + "/sock"))
            s.close()
        r = self.run_pass()
        self.assertEqual(r.status, 0, r.console)
        self.assertEqual(len(fmenus(r)), 3, r.lines)
        self.assertTrue(all(l.endswith("(OK)") for l in fmenus(r)), r.lines)
        got = self.sh("cd / && find oem/oem data/media/0 | sort")
        self.assertEqual(got.split(), sorted(["oem/oem", "oem/oem/app", "oem/oem/app/a.apk",
                                              "data/media/0", "data/media/0/real.dat",
                                              "data/media/0/VaudioShow",
                                              "data/media/0/VaudioShow/v.mp4"]))
        self.assertEqual(self.sh("stat -c '%a' /data/private /data/private/secret").split(),
                         ["700", "600"])


@needs_loops
class NotRegularFiles(HostileCase):
    """A FIFO where the program reads a file must not block it; each row is
    one stick (name, pass, mounted, expected status)."""

    ROWS = [
        ("updatecfg.txt", CONTENT, 0),
        ("tiqa_updatesh/tiqa.sh", CONTENT, 0),
        ("tiqa_updatesh/bf_tiqa.sh", CONFIG, 0),
        ("logo.bmp", CONTENT, 0),
        ("7351lcdconfig.cfg", CONFIG, 0),
        ("ruvozavad/system.transfer.list", CONTENT, 1),
        ("ruvozavad/boot.img", CONTENT, 1),
    ]

    def test_fifos_count_as_missing(self):
        for name, config, status in self.ROWS:
            with self.subTest(name=name):
                self.setUp()
                os.mkfifo(self.stick(name))
                before = self.snapshot()
                r = self.run_pass(config=config, timeout=40)
                self.assertNotEqual(r.status, TIMED_OUT, r.console)
                self.assertEqual(r.status, status, r.console)
                self.assertIn(IGNORED, r.console)
                self.assertEqual(self.snapshot(), before)


@needs_loops
class OtaPackage(HostileCase):
    """The OTA zip that decides whether /oem is wiped for a full package."""

    def oem_wipe(self):
        rc, out = self.unit.sh("probe mount /oem >/dev/null; touch /oem/marker; probe wipe oem 2>&1; "
                               "ls /oem/marker", timeout=20)
        self.assertNotEqual(rc, TIMED_OUT, out)
        return out

    def test_fifo_or_link_as_the_package(self):
        full = os.path.join(self.unit.root, "full.zip")
        with zipfile.ZipFile(full, "w") as z:
            for entry, data in {"system.patch.dat": "", "vendor.patch.dat": "",
                                "vendor.transfer.list": "4\n"}.items():
                z.writestr(entry, data)
        for kind in ("fifo", "link"):
            with self.subTest(kind=kind):
                host = self.stick("ota.zip")
                if os.path.lexists(host):
                    os.remove(host)
                if kind == "fifo":
                    os.mkfifo(host)
                else:
                    os.symlink("/full.zip", host)
                self.unit.set_props({"sys.zeq.upname": "ota.zip"})
                out = self.oem_wipe()
                # /oem is not wiped for what the name does not hold itself.
                self.assertIn("result: 0", out)
                self.assertIn("/oem/marker", out)
                self.assertIn(UPDATE_ROOT + "/ota.zip" + IGNORED, out)
                self.assertIn("ui_print getzipfilelen fail!\n", out)


@needs_loops
class FullUpdate(HostileCase):
    """A broken full update fails the content pass; the later steps and the
    clean-ups still run."""

    def run_broken(self):
        self.put("tiqa_updatesh/tiqa.sh", "#!/system/bin/sh\n")
        r = self.run_pass(timeout=60)
        self.assertEqual(r.status, 1, r.console)
        self.assertIn("fmenu 1.accelerate update(fail)", r.lines)
        # The clean-ups ran (the script step is the last; /system is the
        # rebuilt volume by then, so its commands find no shell).
        self.assertIn("CheckAndPaseTiqaFiles 00\n", r.console)
        return r

    def test_broken_system_update(self):
        # A whole package for system and vendor, then system's part broken:
        # the vendor update after it still runs.
        def cut_list():
            # The last command cut in its middle, as a copy that broke off.
            data = self.unit.read(RUVO + "system.transfer.list").rstrip(b"\n")
            last = data.rindex(b"\n") + 1
            self.unit.write(RUVO + "system.transfer.list", data[:last + (len(data) - last) // 2])

        def fifo_data():
            os.remove(self.unit.path(RUVO + "system.new.dat.br"))
            os.mkfifo(self.unit.path(RUVO + "system.new.dat.br"))

        def cut_data():
            data = self.unit.read(RUVO + "system.new.dat.br")
            self.unit.write(RUVO + "system.new.dat.br", data[:len(data) // 2])
        breaks = [
            ("truncated transfer list", cut_list),
            ("short new data", cut_data),
            ("garbage new data", lambda: self.unit.write(RUVO + "system.new.dat.br",
                                                         b"not a brotli stream" * 10)),
            ("missing system partition", lambda: os.remove(self.unit.image("system"))),
            ("new data a FIFO", fifo_data),
        ]
        for name, breakage in breaks:
            with self.subTest(name):
                self.setUp()
                pkg = Package(self, self.unit, seed=7)
                pkg.add_block_update("system", 71)
                pkg.add_block_update("vendor", 72)
                breakage()
                before = self.snapshot()
                self.run_broken()
                pkg.check_block_update(self, "vendor")
                self.assertEqual(self.snapshot(), before)

    def test_missing_partition_is_not_created(self):
        os.remove(self.unit.image("wcnmodem"))
        self.put("ruvozavad/wcnmodem.bin", b"w" * 5000)
        self.run_broken()
        # The copy alone: a failure, and no file in place of the partition.
        rc, out = self.unit.sh("probe tiqacopy %s/ruvozavad/wcnmodem.bin %s/wcnmodem; ls %s"
                               % (UPDATE_ROOT, BY_NAME, BY_NAME))
        self.assertIn("package_tiqa_file: 1\n", out)
        self.assertNotIn("wcnmodem", out.split("\n", 1)[1])



@needs_loops
class McuPeerThatAsksOnce(HostileCase):
    def test_every_page_request_is_read(self):
        # 256 pages: the requests of pages 0x61 and 0xBC end in the check
        # bytes 0x88 and 0x55.  The peer repeats a request only after 5 s;
        # the flow leaves the request that ends its start phase unanswered,
        # so that one comes twice, and no other request may need a repeat.
        img = stm32_image(V1, 256 * 256, seed=5)
        self.put("STM32UD.bin", img)
        r = self.unit.run("1", "@pipe", UPDATE_ROOT + "/update.zip", CONFIG, RECOVERY,
                          mcu="healthy,retry=5000", timeout=90)
        self.assertEqual(r.status, 0, r.stderr + r.console)
        self.assertIn(MENU_OK, r.lines)
        self.assertEqual(self.unit.peer_file("mcu", "flash.bin"), flashed(img))
        log = self.unit.peer_log("mcu")
        self.assertEqual([l for l in log if l.startswith("retry")], ["retry -> 0000"], log)
        self.assertEqual(len([l for l in log if l.startswith("rx page ")]), 256, log)


@needs_loops
class DamagedParameterPartition(HostileCase):
    def test_no_reboot_loop(self):
        # Out-of-range limits: the customer step counts as done without
        # touching the partition, but its done bit has nowhere to go.
        os.remove(self.unit.image("zeqdata"))
        self.put("customercfg.txt", "set-blduty-max=200\nset-blduty-min=10\n")
        for _ in range(2):
            r = self.run_pass(config=CONFIG)
            self.assertIsNone(r.ended, r.console)
            self.assertEqual(r.status, 1, r.console)
            self.assertEqual(r.lines.count("zeqprint 8 done flag not saved!"), 1, r.lines)
            self.assertIsNone(self.unit.prop("sys.powerctl"))

@needs_loops
class Descriptors(HostileCase):
    def test_children_inherit_only_the_standard_descriptors(self):
        # The script's own stream, the pipe, the stick's files: none of
        # them may reach a command (ls's own listing descriptor aside).
        self.put("tiqa_updatesh/tiqa.sh",
                 "#!/system/bin/sh\nls /proc/self/fd > /tmp/fds\n")
        r = self.run_pass(config=CONTENT)
        self.assertEqual(r.status, 0, r.console)
        fds = sorted(int(n) for n in self.unit.read("/tmp/fds").split())
        self.assertLessEqual(len(fds), 4, fds)
        self.assertEqual(fds[:3], [0, 1, 2])

@needs_loops
class VersionStamp(HostileCase):
    def test_version_line_has_the_banners_date_and_time(self):
        self.put("supl.xml", "x")
        r = self.run_pass(config=CONTENT)
        stamp = re.search(r" make:(.*) \.\n", r.console).group(1)
        self.assertIn("ui_print V11.4 " + stamp, r.lines)

if __name__ == "__main__":
    unittest.main()
