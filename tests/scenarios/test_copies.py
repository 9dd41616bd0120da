"""The content copies in a unit: the boot animation, settings file, OEM tree,
MCU images, videos, config.txt, property file and navigation data land in
/oem and /data with their names, modes and owners; the space rules refuse
with their texts; the pass stops or goes on as each step's result says."""

import hashlib
import os
import subprocess
import time
import unittest

from benchlib import UPDATE_ROOT, Unit, needs_loops

CONTENT = "2,0,0,0,0,0,0"
EN = {"ro.product.locale.language": "en"}
ALL_MOUNTED = ["root", "/cache", "/data", "/oem"]

# Menu texts of the steps (English), as opened and as closed.
ANIMATION = ("update boot animation ...", "update boot animation(%s)")
SETTINGS = ("copy setting config file ......", "copy setting config file(%s)")
OEM = ("copy oem app ...", "copy oem app(%s)")
MCU = ("copy internal mcu bins ...", "copy internal mcu bins(%s)")
VIDEOS = ("copy video and audio fils ......", "copy video and audio fils(%s)")
CONFIG = ("copy config file  ......", "copy config file (%s)")
PROP = ("copy prop file ......", "copy prop file(%s)")
NAVI = ("copy map files ...", "copy map files(%s)")
LOGO = ("update logo file ...", "update logo file(%s)")

NO_ROOM_OEM = "zeqprint 8 System have not enough space!"
NO_ROOM_DATA = "zeqprint 8 internal storage not enough space!"
NO_RESERVE_DATA = "zeqprint 8 internal storage preserve not enough space!"


def arg(root=UPDATE_ROOT):
    return root + "/update.zip"




def opened_and(step, outcome):
    return [step[0], step[1] % outcome]


class CopyCase(unittest.TestCase):
    def setUp(self):
        self.unit = Unit(self)
        self.unit.skip_waits()
        self.unit.set_props(EN)
        self.root = UPDATE_ROOT
        self.unit.write(self.root + "/tiqa7351update/keep", "")

    def put(self, name, data, mode=0o644, owner=None):
        host = self.unit.write(self.root + "/" + name, data, mode)
        if owner is not None:
            os.chown(host, owner, owner)
        return host

    def sh(self, script, mounted=("/data", "/oem")):
        rc, out = self.unit.sh(script, mounted=list(mounted))
        self.assertEqual(rc, 0, out)
        return out

    def run_pass(self, root=None, mounted=ALL_MOUNTED):
        return self.unit.run("1", "@pipe", arg(root or self.root), CONTENT, mounted=mounted)

    def modes(self, *paths):
        """path -> (octal mode, uid, gid) inside the unit."""
        out = self.sh("stat -c '%n %a %u %g' " + " ".join("'%s'" % p for p in paths))
        got = {}
        for line in out.splitlines():
            name, mode, uid, gid = line.rsplit(" ", 3)
            got[name] = (int(mode, 8), int(uid), int(gid))
        return got

    def free_blocks_kb(self, mount_point):
        out = self.sh("stat -f -c '%%f %%S' %s" % mount_point)
        blocks, size = out.split()
        return int(blocks) * int(size) // 1024


@needs_loops
class AllCopies(CopyCase):
    """Every item at once, on volumes with room for them."""

    def test_everything_lands(self):
        self.unit.remake_volume("oem", 192)
        self.unit.remake_volume("userdata", 1800)
        self.sh("mkdir /oem/app && chmod 771 /oem/app")
        anim = os.urandom(300000)
        self.put("bootanimation.zip", anim, 0o600, owner=1234)
        self.put("SettingsConfig", "a=1\n", 0o600)
        self.put("oem/app/Foo.apk", b"apk" * 5000, 0o600, owner=1234)
        self.put("oem/etc/x.conf", "x\n", 0o640)
        self.put("mcu/stm32.bin", os.urandom(20000), 0o600)
        self.put("VaudioShow/intro.mp4", os.urandom(70000), 0o600)
        self.put("config.txt", "ro.sf.swrotation=90\n", 0o600)
        self.put("qmvprop/zeq.prop", "ro.zeq=1\n", 0o600)
        self.put("NaviDatatmp/Maps/city.dat", os.urandom(9000), 0o600)
        self.put("NaviDatatmp/top.idx", "idx\n", 0o600)
        anim_kb = int(subprocess.run(["du", "-sk", self.unit.path(self.root + "/bootanimation.zip")],
                                     stdout=subprocess.PIPE, check=True).stdout.split()[0])
        oem_free = self.free_blocks_kb("/oem")

        r = self.run_pass()
        self.assertEqual(r.status, 0, r.console)
        self.assertEqual(r.menu(), opened_and(ANIMATION, "OK") + opened_and(SETTINGS, "OK") +
                         opened_and(OEM, "OK") + opened_and(MCU, "OK") +
                         opened_and(VIDEOS, "OK") + opened_and(CONFIG, "OK") +
                         opened_and(PROP, "OK") + opened_and(NAVI, "OK"))
        self.assertIn("ui_print filesize: %d k ,freesize:%d k " % (anim_kb, oem_free), r.lines)
        self.assertIn("UpdateAnimation ......cp -rf %s/bootanimation.zip  /oem/media/bootanimation.zip \n"
                      % self.root, r.console)
        self.assertIn("ui_print cp -rf %s/NaviDatatmp/* /data/media/0" % self.root, r.lines)
        self.assertFalse([l for l in r.lines if l.startswith("zeqprint 8 ") and l != "zeqprint 8 "])

        want = {
            "/oem/media/bootanimation.zip": (0o644, 0, 0),
            # The navigation step makes all of /data/media/0 777 at the end.
            "/data/media/0/prod": (0o777, 0, 0),
            "/data/media/0/prod/SettingsConfig": (0o777, 0, 0),
            "/oem/oem": (0o755, 0, 0),
            "/oem/oem/app/Foo.apk": (0o755, 0, 0),
            "/oem/oem/etc/x.conf": (0o755, 0, 0),
            "/oem/app": (0o771, 0, 0),        # only the copied tree is made 755
            "/oem/mcu": (0o755, 0, 0),
            "/oem/mcu/stm32.bin": (0o755, 0, 0),
            "/data/media/0/VaudioShow/intro.mp4": (0o777, 0, 0),
            "/oem/app/config.txt": (0o644, 0, 0),
            "/oem/app/zeq.prop": (0o644, 0, 0),
            "/data/media/0/Maps/city.dat": (0o777, 0, 0),
            "/data/media/0/top.idx": (0o777, 0, 0),
        }
        self.assertEqual(self.modes(*want), want)
        # Contents as on the card; the navigation folder's contents, not the folder.
        out = self.sh("cd / && sha1sum oem/media/bootanimation.zip oem/oem/app/Foo.apk "
                      "oem/mcu/stm32.bin data/media/0/VaudioShow/intro.mp4 "
                      "data/media/0/Maps/city.dat && cat oem/app/config.txt oem/app/zeq.prop "
                      "data/media/0/prod/SettingsConfig && ls /data/media/0")
        want = subprocess.run(
            "cd %s && sha1sum bootanimation.zip oem/app/Foo.apk mcu/stm32.bin VaudioShow/intro.mp4 "
            "NaviDatatmp/Maps/city.dat" % self.unit.path(self.root), shell=True,
            stdout=subprocess.PIPE, check=True).stdout.decode()
        self.assertEqual([l.split()[0] for l in out.splitlines()[:5]],
                         [l.split()[0] for l in want.splitlines()])
        self.assertEqual(out.splitlines()[5:8], ["ro.sf.swrotation=90", "ro.zeq=1", "a=1"])
        self.assertEqual(sorted(out.splitlines()[8:]), ["Maps", "VaudioShow", "prod", "top.idx"])

    def test_names_with_shell_text(self):
        # A card folder whose name is shell text: copied as it stands, never run.
        self.unit.remake_volume("oem", 192)
        self.unit.remake_volume("userdata", 1800)
        self.sh("mkdir -p /data/media/0")
        self.root = UPDATE_ROOT + "/u;touch hacked 'q\" $(touch hacked2) *"
        self.unit.write(self.root + "/tiqa7351update/keep", "")
        self.put("bootanimation.zip", "anim")
        self.put("oem/a", "a")
        self.put("NaviDatatmp/b;c $(x)", "b" * 5000)
        r = self.run_pass()
        self.assertEqual(r.status, 0, r.console)
        self.assertEqual(r.menu(), opened_and(ANIMATION, "OK") + opened_and(OEM, "OK") +
                         opened_and(NAVI, "OK"))
        out = self.sh("cat /oem/media/bootanimation.zip /oem/oem/a '/data/media/0/b;c $(x)' | md5sum; "
                      "find /data /oem -name 'hacked*'")
        self.assertEqual(out.split()[0], hashlib.md5(b"anim" + b"a" + b"b" * 5000).hexdigest())
        self.assertEqual(out.split()[1:], ["-"])
        # Nothing the name says was run, wherever the commands ran.
        for top, dirs, files in os.walk(self.unit.root):
            self.assertFalse({"hacked", "hacked2"} & set(dirs + files), top)


@needs_loops
class SpaceRules(CopyCase):
    def test_oem_reserve_stops_the_pass(self):
        # /oem of 64 MiB never has the 100 MiB beside anything.
        for item, step in (("bootanimation.zip", ANIMATION), ("oem/a", OEM)):
            with self.subTest(item=item):
                self.setUp()
                self.put(item, "x")
                self.put("config.txt", "later\n")
                self.put("tiqa_updatesh/tiqa.sh", "#!/system/bin/sh\ntouch /tmp/cleanup_ran\n")
                self.sh("mkdir /oem/app")
                r = self.run_pass()
                self.assertEqual(r.status, 1, r.console)
                self.assertIn(NO_ROOM_OEM, r.lines)
                self.assertEqual(r.menu(), opened_and(step, "fail"))
                if step is ANIMATION:
                    self.assertIn("zeqprint 8 start update bootanimation fail!", r.lines)
                    self.assertFalse(any(l.startswith("ui_print filesize") for l in r.lines))
                # Stopped: no later step, no clean-up.
                self.assertFalse(self.unit.exists("/tmp/cleanup_ran"))
                self.assertEqual(self.sh("ls -A /oem /oem/app"), "/oem:\napp\nlost+found\n\n/oem/app:\n")

    def test_oem_not_queried_counts_as_minus_one(self):
        os.rmdir(self.unit.path("/oem"))  # not mounted and not there
        self.put("bootanimation.zip", "x")
        r = self.run_pass(mounted=["root", "/cache", "/data"])
        self.assertEqual(r.status, 1, r.console)
        # The step mounts /oem before it measures it (the small default
        # volume then lacks the reserve); an unmountable /oem counts as -1.
        self.assertNotIn("failed to statfs /oem", r.console)
        self.assertIn(NO_ROOM_OEM, r.lines)

    def test_mcu_rule_after_the_old_images_are_gone(self):
        self.unit.remake_volume("oem", 16)
        free = self.free_blocks_kb("/oem")
        self.sh("mkdir -p /oem/mcu && echo old > /oem/mcu/old.bin")
        # About one and a half times the folder's KB must be free.
        big = (free * 2 // 3 + 512) * 1024
        self.put("mcu/a.bin", os.urandom(big))
        self.put("config.txt", "later\n")
        r = self.run_pass()
        self.assertEqual(r.status, 1, r.console)
        self.assertIn(NO_ROOM_OEM, r.lines)
        self.assertEqual(r.menu(), opened_and(MCU, "fail"))
        self.assertEqual(self.sh("ls -A /oem"), "lost+found\n")

        # A folder that fits by the same rule is copied.
        os.truncate(self.unit.path(self.root + "/mcu/a.bin"), (free * 2 // 3 - 512) * 1024)
        r = self.run_pass()
        self.assertEqual(r.status, 0, r.console)
        self.assertEqual(r.menu()[:2], opened_and(MCU, "OK"))
        self.assertEqual(self.modes("/oem/mcu/a.bin")["/oem/mcu/a.bin"], (0o755, 0, 0))

    def test_data_rules(self):
        # A small /data: a small folder leaves less than the reserve, a
        # folder bigger than the free space gets the shorter text.
        self.unit.remake_volume("userdata", 24)
        self.sh("mkdir -p /data/media/0")
        self.put("tiqa_updatesh/tiqa.sh", "#!/system/bin/sh\ntouch /tmp/cleanup_ran\n")
        free = self.free_blocks_kb("/data")
        for size, text in ((64 * 1024, NO_RESERVE_DATA), ((free + 1024) * 1024, NO_ROOM_DATA)):
            with self.subTest(size=size):
                self.put("VaudioShow/v.mp4", b"v" * size)
                self.put("NaviDatatmp/m.dat", b"m" * size)
                self.put("config.txt", "later\n")
                # Videos stop the pass.
                r = self.run_pass()
                self.assertEqual(r.status, 1, r.console)
                self.assertIn(text, r.lines)
                self.assertEqual(r.menu(), opened_and(VIDEOS, "fail"))
                self.assertFalse(self.unit.exists("/tmp/cleanup_ran"))
                # The navigation step's failure becomes the pass result after the clean-up.
                os.remove(self.unit.path(self.root + "/VaudioShow/v.mp4"))
                os.rmdir(self.unit.path(self.root + "/VaudioShow"))
                os.remove(self.unit.path(self.root + "/config.txt"))
                r = self.run_pass()
                self.assertEqual(r.status, 2, r.console)
                self.assertIn(text, r.lines)
                self.assertEqual(r.menu(), opened_and(NAVI, "fail"))
                self.assertTrue(self.unit.exists("/tmp/cleanup_ran"))
                os.remove(self.unit.path("/tmp/cleanup_ran"))
                self.assertEqual(self.sh("ls -A /data/media/0"), "")


@needs_loops
class FullVolumes(CopyCase):
    """A single-file copy replaces the installed file only with a complete
    new one: on a full volume the old file stays byte for byte."""

    # (item on the stick, installed file, menu line)
    ITEMS = [
        ("SettingsConfig", "/data/media/0/prod/SettingsConfig", SETTINGS),
        ("config.txt", "/oem/app/config.txt", CONFIG),
        ("qmvprop/zeq.prop", "/oem/app/zeq.prop", PROP),
        ("logo.bmp", "/data/media/0/logo.bmp", LOGO),
    ]

    def seed(self, files, owner=None):
        """Installs `files` (path -> bytes) through the unit's /tmp."""
        for i, (path, data) in enumerate(files.items()):
            self.unit.write("/tmp/seed%d" % i, data)
            self.sh("mkdir -p '%s' && cp /tmp/seed%d '%s'" % (os.path.dirname(path), i, path))
            if owner is not None:
                self.sh("chown %d:%d '%s' && chmod 600 '%s'" % (owner, owner, path, path))

    def fill(self, volume):
        """Fills `volume` until not one more block goes in (what stays free
        then is ext4's own reserve)."""
        self.sh("cd %s && mkdir fill && cat /dev/zero > fill/big 2>/dev/null; sync; i=0; "
                "while head -c 4096 /dev/zero > fill/$i 2>/dev/null; do i=$((i+1)); done; sync; "
                "! head -c 4096 /dev/zero > fill/probe 2>/dev/null" % volume)

    def test_full_volumes_keep_the_old_files(self):
        self.unit.remake_volume("oem", 16)
        self.unit.remake_volume("userdata", 16)
        old = {path: ("old %s\n" % path).encode() + os.urandom(60000) for _, path, _ in self.ITEMS}
        self.seed(old)
        for item, _, _ in self.ITEMS:
            self.put(item, os.urandom(80000))  # more than the old one frees
        for volume in ("/oem", "/data"):
            self.fill(volume)

        r = self.run_pass()
        # The three file copies fail without stopping the pass; the logo's copy stops it.
        self.assertEqual(r.status, 2, r.console)
        self.assertEqual(r.menu(), sum((opened_and(step, "fail") for _, _, step in self.ITEMS), []))
        for path, data in old.items():
            _, volume, rest = path.split("/", 2)
            self.assertEqual(self.unit.read_volume("/" + volume, rest), data, path)
        listing = self.sh("ls -A /oem/app /data/media/0 /data/media/0/prod")
        self.assertNotIn(".tmp", listing)

    # The volume each item's file is on, as the bench names its image.
    IMAGES = {"/oem": "oem", "/data": "userdata"}

    def labelled(self, paths):
        """path -> its recorded label, paths of the unit."""
        got = {}
        for path in paths:
            _, volume, rest = path.split("/", 2)
            got.update({"/%s/%s" % (volume, k[1:]): v for k, v in
                        self.unit.labels(self.IMAGES["/" + volume], ["/" + rest]).items()})
        return got

    def label(self, labels):
        for path, con in labels.items():
            _, volume, rest = path.split("/", 2)
            self.unit.set_labels(self.IMAGES["/" + volume], {"/" + rest: con})
        self.assertEqual(self.labelled(labels), labels)

    def test_nearly_full_volumes_take_files_in_the_old_ones_place(self):
        # 200 KiB files and about 100 KiB usable on /oem and /data: a new
        # file as big as the old one goes in the old one's place, owner,
        # mode and label kept; one that fits in neither way leaves the old
        # file as it was.
        KiB = 1024
        paths = [path for _, path, _ in self.ITEMS] + ["/data/media/0/logo_sp.bmp"]
        steps = [step for _, _, step in self.ITEMS]
        for what, size, outcome, status in [("fits", 200 * KiB, "OK", 0),
                                            ("no room", 400 * KiB, "fail", 2)]:
            with self.subTest(what):
                self.setUp()
                self.unit.remake_volume("oem", 16)
                self.unit.remake_volume("userdata", 16)
                old = {path: os.urandom(200 * KiB) for path in paths}
                self.seed(old, owner=1000)
                labels = {path: "u:object_r:item%d_file:s0" % i for i, path in enumerate(paths)}
                self.label(labels)
                new = {}
                for item, path in [(i, p) for i, p, _ in self.ITEMS] + [("logo_r90.bmp", paths[-1])]:
                    new[path] = os.urandom(size)
                    self.put(item, new[path])
                for volume in ("/oem", "/data"):
                    # About 100 KiB usable: what a spacer held before the fill.
                    self.sh("head -c %d /dev/zero > %s/room" % (100 * KiB, volume))
                    self.fill(volume)
                    self.sh("rm %s/room; sync" % volume)
                free = {v: self.free_blocks_kb(v) for v in ("/oem", "/data")}
                r = self.run_pass()
                self.assertEqual(r.status, status, r.console)
                self.assertEqual(r.menu(), sum((opened_and(step, outcome) for step in steps), []))
                want = new if outcome == "OK" else old
                for path in paths:
                    _, volume, rest = path.split("/", 2)
                    self.assertEqual(self.unit.read_volume("/" + volume, rest), want[path], path)
                # The mode commands run after a failed copy too.
                modes = {p: 0o666 if p.startswith("/data") else 0o644 for p in paths}
                self.assertEqual(self.modes(*paths), {p: (m, 1000, 1000) for p, m in modes.items()})
                self.assertEqual(self.labelled(paths), labels)
                self.assertNotIn(".tmp", self.sh("ls -A /oem/app /data/media/0 /data/media/0/prod"))
                if outcome == "fail":
                    # Nothing of a reservation stays.
                    self.assertEqual({v: self.free_blocks_kb(v) for v in free}, free)
                    self.assertIn("copy: can't write /data/media/0/logo.bmp.tmp: "
                                  "No space left on device\n", r.console)

    def test_replaced_file_keeps_its_owner_and_an_old_temporary_goes(self):
        self.sh("mkdir -p /oem/app")
        self.seed({"/oem/app/config.txt": b"old\n", "/data/media/0/prod/SettingsConfig": b"old\n"},
                  owner=1000)
        # Left by a run that was cut off; one of them a link, never written through.
        self.seed({"/oem/app/config.txt.tmp": b"cut"})
        self.sh("echo secret > /data/secret && "
                "ln -s /data/secret /data/media/0/prod/SettingsConfig.tmp")
        self.put("config.txt", "new=1\n")
        self.put("SettingsConfig", "new=2\n")
        r = self.run_pass()
        self.assertEqual(r.status, 0, r.console)
        self.assertEqual(r.menu(), opened_and(SETTINGS, "OK") + opened_and(CONFIG, "OK"))
        want = {"/oem/app/config.txt": (0o644, 1000, 1000),
                "/data/media/0/prod/SettingsConfig": (0o666, 1000, 1000)}
        self.assertEqual(self.modes(*want), want)
        self.assertEqual(self.sh("cat /oem/app/config.txt /data/media/0/prod/SettingsConfig "
                                 "/data/secret && ls -A /oem/app && ls -A /data/media/0/prod"),
                         "new=1\nnew=2\nsecret\nconfig.txt\nSettingsConfig\n")


@needs_loops
class Labels(CopyCase):
    def test_config_keeps_its_label(self):
        self.sh("mkdir -p /oem/app && echo old=1 > /oem/app/config.txt")
        self.unit.set_labels("oem", {"/app/config.txt": "u:object_r:own_config:s0"})
        self.put("config.txt", "new=1\n")
        r = self.run_pass()
        self.assertEqual(r.status, 0, r.console)
        self.assertEqual(r.menu(), opened_and(CONFIG, "OK"))
        self.assertEqual(self.unit.read_volume("/oem", "app/config.txt"), b"new=1\n")
        self.assertEqual(self.unit.labels("oem", ["/app/config.txt"]),
                         {"/app/config.txt": "u:object_r:own_config:s0"})


@needs_loops
class StepOutcomes(CopyCase):
    def test_empty_navigation_folder(self):
        os.makedirs(self.unit.path(self.root + "/NaviDatatmp"))
        r = self.run_pass()
        self.assertEqual(r.status, 2, r.console)
        self.assertIn("zeqprint 8 no files in dir", r.lines)
        self.assertEqual(r.menu(), opened_and(NAVI, "fail"))
        self.assertEqual(r.lines[5:8], ["ui_print copy files in NaviDatatmp ...", "", "ui_print "])

    def test_navigation_data_without_media_user_folder(self):
        self.unit.remake_volume("userdata", 1800)
        self.put("NaviDatatmp/Maps/a.dat", "a" * 5000)
        self.put("NaviDatatmp/b.dat", "b" * 5000)
        r = self.run_pass()
        self.assertEqual(r.status, 0, r.console)
        self.assertIn("ui_print copy NaviDatatmp", r.lines)
        got = self.modes("/data/media", "/data/media/Maps/a.dat", "/data/media/b.dat")
        self.assertEqual(got["/data/media/Maps/a.dat"], (0o777, 0, 0))
        self.assertEqual(got["/data/media/b.dat"], (0o777, 0, 0))
        self.assertEqual(got["/data/media"], (0o777, 0, 0))
        self.assertEqual(self.sh("ls -A /data/media"), "Maps\nb.dat\n")

    def test_settings_file_alone(self):
        self.put("SettingsConfig", "s\n", 0o600, owner=1234)
        r = self.run_pass()
        self.assertEqual(r.status, 0, r.console)
        self.assertEqual(r.menu(), opened_and(SETTINGS, "OK"))
        self.assertIn("ui_print copy SettingsConfig ......    done", r.lines)
        want = {
            "/data/media": (0o750, 0, 0),       # made 0770 under the umask 022
            "/data/media/0": (0o750, 0, 0),
            "/data/media/0/prod": (0o777, 0, 0),
            "/data/media/0/prod/SettingsConfig": (0o666, 0, 0),
        }
        self.assertEqual(self.modes(*want), want)

    def test_failed_copies_that_do_not_stop(self):
        # No /oem/app: config.txt and zeq.prop fail, the pass goes on.
        self.put("config.txt", "c\n")
        self.put("qmvprop/zeq.prop", "p\n")
        self.put("SettingsConfig", "s\n")
        self.put("tiqa_updatesh/tiqa.sh", "#!/system/bin/sh\ntouch /tmp/cleanup_ran\n")
        # A file where the settings folder goes makes its copy fail too.
        self.sh("mkdir -p /data/media/0 && touch /data/media/0/prod")
        r = self.run_pass()
        self.assertEqual(r.status, 0, r.console)
        self.assertEqual(r.menu(), opened_and(SETTINGS, "fail") + opened_and(CONFIG, "fail") +
                         opened_and(PROP, "fail"))
        self.assertEqual(r.lines.count("zeqprint 8 Read file fail!"), 3)
        self.assertTrue(self.unit.exists("/tmp/cleanup_ran"))

    def test_missing_mcu_source_still_removes_the_installed_images(self):
        # The pass finds "mcu", but the path does not fit the step's buffer.
        self.root = UPDATE_ROOT + "/" + "d" * (96 - len(UPDATE_ROOT) - 1)
        self.assertEqual(len(self.root + "/mcu"), 100)
        self.unit.write(self.root + "/tiqa7351update/keep", "")
        self.put("mcu/a.bin", "a")
        self.sh("mkdir -p /oem/mcu && echo old > /oem/mcu/old.bin")
        r = self.run_pass()
        self.assertEqual(r.status, 1, r.console)
        self.assertIn("zeqprint 8 file not found!", r.lines)
        self.assertEqual(r.menu(), opened_and(MCU, "fail"))
        self.assertEqual(self.sh("ls -A /oem"), "lost+found\n")

    def test_property_file_waits_two_seconds(self):
        self.unit.skip_waits(1000)
        self.sh("mkdir /oem/app")
        self.put("qmvprop/zeq.prop", "p\n")
        t0 = time.monotonic()
        r = self.run_pass()
        took = time.monotonic() - t0
        self.assertEqual(r.status, 0, r.console)
        self.assertEqual(r.menu(), opened_and(PROP, "OK"))
        # Two seconds after the copy, and main's closing second.
        self.assertGreaterEqual(took, 3.0)


if __name__ == "__main__":
    unittest.main()
