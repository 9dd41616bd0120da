"""The full-image update from the SD card's ruvozavad folder, in a unit:
raw images onto their partitions and boot areas, the NV merge tool shipped
beside them, and system and vendor rebuilt from transfer lists."""

import hashlib
import os
import random
import subprocess
import tempfile
import unittest

from benchlib import BY_NAME, UPDATE_ROOT, Unit, needs_loops

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.environ.get("TESTS") or os.path.join(HERE, "..")
TRANSFER_GEN = os.path.join(TESTS, "gen", "transfer_gen.py")

RUVO = UPDATE_ROOT + "/ruvozavad/"
NV_TOOL = RUVO + "META-INF/com/google/android/nvmerge"
NV_CONFIG = RUVO + "META-INF/com/google/android/nvmerge.cfg"

# Image file -> the unit's partitions it goes to.
IMAGES = [
    ("u-boot-spl-16k.bin", ["mmcblk0boot0", "mmcblk0boot1"]),
    ("u-boot.bin", ["uboot", "uboot_bak"]),
    ("secvm.bin", ["secvm"]),
    ("sml.bin", ["sml", "sml_bak"]),
    ("mobilevisor.bin", ["mobilevisor"]),
    ("mvconfig.bin", ["mvconfig"]),
    ("ltedsp.bin", ["l_ldsp"]),
    ("ltetgdsp.bin", ["l_tgdsp"]),
    ("ltemodem.bin", ["l_modem"]),
    ("pmsys.bin", ["pm_sys"]),
    ("wcnmodem.bin", ["wcnmodem"]),
    ("boot.img", ["boot"]),
    ("recovery.img", ["recovery"]),
]
RAW_PARTS = [p for _, parts in IMAGES for p in parts] + ["l_fixnv1", "l_fixnv2"]

# What every raw partition holds before the run, from its start.
OLD = bytes((i * 7 + 3) & 0xFF for i in range(256 * 1024))

# Records its arguments and what pm_sys and wcnmodem hold while it runs.
NV_STAND_IN = """#!/system/bin/sh
d=/.bench/peers/nvmerge
mkdir -p $d
for a in "$@"; do echo "$a"; done > $d/args
dd if=%(p)s/pm_sys of=$d/pm_sys bs=4096 count=64 2>/dev/null
dd if=%(p)s/wcnmodem of=$d/wcnmodem bs=4096 count=64 2>/dev/null
cp /tmp/ltenvitem.bin $d/ltenvitem.bin
cp /tmp/nvmerge.cfg $d/nvmerge.cfg
exit 0
""" % {"p": BY_NAME}

BLOCK = 4096
PAIR_BLOCKS = 96


def sha1(data):
    return hashlib.sha1(data).hexdigest()


class Package:
    """A ruvozavad folder with images, the NV tool and block updates."""

    def __init__(self, test, unit, seed=1):
        self.unit = unit
        self.rng = random.Random(seed)
        self.images = {}
        self.expect = {}
        self.tmp = tempfile.TemporaryDirectory(prefix="ruvo-")
        test.addCleanup(self.tmp.cleanup)

    def add_images(self, sizes=None):
        for name, _ in IMAGES:
            size = (sizes or {}).get(name) or self.rng.randrange(5000, 200000)
            self.images[name] = self.rng.randbytes(size)
            self.unit.write(RUVO + name, self.images[name])

    def add_nv_tool(self):
        self.nv_config = b"nv merge settings\n"
        self.nv_item = self.rng.randbytes(12345)
        self.unit.write(NV_TOOL, NV_STAND_IN, mode=0o644)
        self.unit.write(NV_CONFIG, self.nv_config)
        self.unit.write(RUVO + "ltenvitem.bin", self.nv_item)

    def add_block_update(self, part, seed, past_end=0):
        """Puts a source image at the start of the partition and the list
        turning it into its target into the folder.  With past_end, the list
        is one made for a partition past_end blocks bigger (a package for
        another model): the same changes at the start, and fresh blocks
        after this partition's end."""
        d = self.tmp.name
        src, tgt = os.path.join(d, part + ".src"), os.path.join(d, part + ".tgt")
        source, target = image_pair(random.Random(seed))
        if past_end:
            with open(self.unit.image(part), "r+b") as f:
                f.write(source)
            whole = self.unit.read_image(part)
            source = whole + bytes(past_end * BLOCK)
            fresh = random.Random("past the end %d" % seed).randbytes(past_end * BLOCK)
            target = target + whole[len(target):] + fresh
        for path, data in [(src, source), (tgt, target)]:
            with open(path, "wb") as f:
                f.write(data)
        gen = ["/usr/bin/python3", TRANSFER_GEN]
        out = {k: os.path.join(d, part + k) for k in
               [".transfer.list", ".new.dat.br", ".patch.dat", ".sha1"]}
        subprocess.run(gen + ["make", "--source", src, "--target", tgt,
                              "--list", out[".transfer.list"], "--new-data", out[".new.dat.br"],
                              "--patch", out[".patch.dat"], "--version", "4",
                              "--expect", out[".sha1"]],
                       check=True, stdout=subprocess.DEVNULL)
        for k in [".transfer.list", ".new.dat.br", ".patch.dat"]:
            with open(out[k], "rb") as f:
                self.unit.write(RUVO + part + k, f.read())
        if not past_end:
            with open(self.unit.image(part), "r+b") as f:
                f.write(source)
        with open(out[".sha1"]) as f:
            self.expect[part] = f.read().strip()
        # What follows the rebuilt blocks, which the update must not touch.
        self.expect[part + " rest"] = sha1(
            self.unit.read_image(part, PAIR_BLOCKS * BLOCK, 1024 * 1024))

    def check_block_update(self, test, part):
        test.assertEqual(sha1(self.unit.read_image(part, 0, PAIR_BLOCKS * BLOCK)),
                         self.expect[part], part)
        test.assertEqual(sha1(self.unit.read_image(part, PAIR_BLOCKS * BLOCK, 1024 * 1024)),
                         self.expect[part + " rest"], part + " after the rebuilt blocks")


def image_pair(rng):
    """A source and a target that differ by moved (also overlapping), zeroed
    and fresh blocks."""
    source = rng.randbytes(PAIR_BLOCKS * BLOCK)
    target = bytearray(source)

    def put(block, data):
        target[block * BLOCK:block * BLOCK + len(data)] = data

    put(10, source[40 * BLOCK:50 * BLOCK])
    put(20, bytes(10 * BLOCK))
    put(30, rng.randbytes(10 * BLOCK))
    put(50, source[52 * BLOCK:62 * BLOCK])
    return source, bytes(target)


def prefill(unit):
    for part in RAW_PARTS:
        with open(unit.image(part), "r+b") as f:
            f.write(OLD)


def run_probe(unit):
    p = unit.exec("probe", "ruvozavad", timeout=120)
    lines = p.stdout.decode(errors="replace").split("\n")
    return p.returncode, [l for l in lines if l.startswith("ui_print")], p.stderr.decode(errors="replace")


@needs_loops
class Sequence(unittest.TestCase):
    def check_images(self, pkg, skip=()):
        """Every image at the start of its partitions, the old bytes after it."""
        for name, parts in IMAGES:
            if name in skip:
                continue
            data = pkg.images[name]
            for part in parts:
                with self.subTest(image=name, part=part):
                    got = pkg.unit.read_image(part, 0, len(OLD))
                    self.assertEqual(got[:len(data)], data[:len(OLD)])
                    self.assertEqual(got[len(data):], OLD[len(data):])

    def test_full_package(self):
        unit = Unit(self)
        prefill(unit)
        sizes = {p: os.path.getsize(unit.image(p)) for p in RAW_PARTS}
        pkg = Package(self, unit)
        pkg.add_images()
        pkg.add_nv_tool()
        pkg.add_block_update("system", 11)
        pkg.add_block_update("vendor", 12)

        status, lines, log = run_probe(unit)
        self.assertEqual(status, 0, log)
        self.assertEqual(lines[:2], ["ui_print RuvoZavadUpdate.", "ui_print "])

        self.check_images(pkg)
        for name, parts in IMAGES:
            if len(parts) == 2:
                a, b = (unit.read_image(p) for p in parts)
                self.assertTrue(a == b, "%s and %s differ" % tuple(parts))
        for part in RAW_PARTS:
            self.assertEqual(os.path.getsize(unit.image(part)), sizes[part], part)
        # The NV partitions are the tool's business alone.
        for part in ["l_fixnv1", "l_fixnv2"]:
            self.assertEqual(unit.read_image(part, 0, len(OLD)), OLD, part)

        # The tool ran from its /tmp copy with the fixed arguments, after
        # pm_sys was written and before wcnmodem was.
        peer = os.path.join(unit.dir, "peers", "nvmerge")
        with open(os.path.join(peer, "args")) as f:
            self.assertEqual(f.read().split("\n")[:-1],
                             ["/tmp/nvmerge.cfg", BY_NAME + "/l_fixnv1", BY_NAME + "/l_fixnv2",
                              "/tmp/ltenvitem.bin", "0xc8000"])
        with open(os.path.join(peer, "pm_sys"), "rb") as f:
            pm_sys = f.read()
        self.assertEqual(pm_sys[:len(pkg.images["pmsys.bin"])], pkg.images["pmsys.bin"])
        with open(os.path.join(peer, "wcnmodem"), "rb") as f:
            self.assertEqual(f.read(), OLD)
        for name, data in [("ltenvitem.bin", pkg.nv_item), ("nvmerge.cfg", pkg.nv_config)]:
            with open(os.path.join(peer, name), "rb") as f:
                self.assertEqual(f.read(), data, name)
        self.assertEqual(unit.read("/tmp/nvmerge"), NV_STAND_IN.encode())

        pkg.check_block_update(self, "system")
        pkg.check_block_update(self, "vendor")

    def test_empty_folder(self):
        unit = Unit(self)
        prefill(unit)
        os.makedirs(unit.path(RUVO))
        unit.write("/tmp/nvmerge.cfg", "stale")
        status, lines, log = run_probe(unit)
        # Nothing was copied, but neither block update could run.
        self.assertEqual(status, 1, log)
        for name in ["/tmp/nvmerge", "/tmp/nvmerge.cfg", "/tmp/ltenvitem.bin"]:
            self.assertEqual(unit.read(name), b"", name)
        for part in RAW_PARTS:
            self.assertEqual(unit.read_image(part, 0, len(OLD)), OLD, part)

    def test_image_larger_than_partition(self):
        unit = Unit(self)
        prefill(unit)
        pkg = Package(self, unit, seed=2)
        secvm = os.path.getsize(unit.image("secvm"))
        pkg.add_images({"secvm.bin": secvm + 5000})
        pkg.add_nv_tool()
        pkg.add_block_update("system", 21)
        pkg.add_block_update("vendor", 22)

        before = unit.read_image("secvm")
        status, _, log = run_probe(unit)
        self.assertEqual(status, 1, log)
        # Refused before the first write, with both sizes named; every later
        # step still ran.
        self.assertEqual(os.path.getsize(unit.image("secvm")), secvm)
        self.assertTrue(unit.read_image("secvm") == before, "secvm changed")
        self.assertIn("%s of %d bytes does not fit %s of %d bytes"
                      % (RUVO + "secvm.bin", secvm + 5000, BY_NAME + "/secvm", secvm), log)
        self.check_images(pkg, skip=["secvm.bin"])
        pkg.check_block_update(self, "system")
        pkg.check_block_update(self, "vendor")

        p = unit.exec("probe", "tiqacopy", RUVO + "secvm.bin", BY_NAME + "/secvm")
        self.assertEqual((p.returncode, p.stdout), (2, b"package_tiqa_file: 2\n"))

    def test_missing_block_update_fails(self):
        unit = Unit(self)
        prefill(unit)
        pkg = Package(self, unit, seed=3)
        pkg.add_images()
        pkg.add_nv_tool()
        pkg.add_block_update("system", 31)
        status, _, log = run_probe(unit)
        self.assertEqual(status, 1, log)
        self.check_images(pkg)
        pkg.check_block_update(self, "system")


@needs_loops
class ContentPass(unittest.TestCase):
    """The sequence as the content pass runs it, with its own menu line."""

    def run_pass(self, unit):
        r = unit.run("2", "@pipe", UPDATE_ROOT + "/update.zip", "2,0,0,0,0,0,0", timeout=120)
        self.assertIn("ui_print RuvoZavadUpdate.", r.lines, r.console)
        return r

    def unit_with_package(self, seed):
        """A unit ready for the content pass, its update root holding a
        ruvozavad folder with images and the NV tool (add the block updates)."""
        unit = Unit(self)
        with open(os.path.join(unit.dir, "sleep"), "w") as f:
            f.write("0")
        unit.set_props({"ro.product.locale.language": "en"})
        os.makedirs(unit.path(UPDATE_ROOT + "/tiqa7351update"))
        prefill(unit)
        pkg = Package(self, unit, seed=seed)
        pkg.add_images()
        pkg.add_nv_tool()
        return unit, pkg

    def test_menu_line_shows_the_outcome(self):
        unit, pkg = self.unit_with_package(4)
        pkg.add_block_update("system", 41)
        pkg.add_block_update("vendor", 42)

        r = self.run_pass(unit)
        self.assertEqual(r.status, 0, r.console)
        i = r.lines.index("addmenu 1.accelerate update ...")
        # Each message ends in its own line end, then the empty "ui_print ".
        self.assertEqual(r.lines[i + 1:i + 7], ["ui_print tiqa quikstash update!", "", "ui_print ",
                                                "ui_print RuvoZavadUpdate.", "", "ui_print "])
        self.assertEqual([l for l in r.lines if l.startswith("fmenu")],
                         ["fmenu 1.accelerate update(OK)"])
        pkg.check_block_update(self, "system")
        pkg.check_block_update(self, "vendor")

        # An image that does not fit: the line says so, and the update is
        # not reported as a success.
        size = os.path.getsize(unit.image("sml")) + 1
        unit.write(RUVO + "sml.bin", pkg.rng.randbytes(size))
        r = self.run_pass(unit)
        self.assertEqual(r.status, 1, r.console)
        self.assertEqual([l for l in r.lines if l.startswith("fmenu")],
                         ["fmenu 1.accelerate update(fail)"])

    def test_system_list_for_a_bigger_partition(self):
        # Its first commands fit system; a later one reaches past its end.
        # None of them may run: system stays byte for byte, no stash folder
        # is made for it, and vendor is still rebuilt.
        unit, pkg = self.unit_with_package(5)
        pkg.add_block_update("system", 51, past_end=8)
        pkg.add_block_update("vendor", 52)
        end = os.path.getsize(unit.image("system")) // BLOCK
        with open(unit.path(RUVO + "system.transfer.list")) as f:
            lines = f.read().split("\n")[4:]
        writes = [l for l in lines if l.split(" ")[0] in ("zero", "new", "move", "bsdiff", "imgdiff")]
        bad = [l for l in lines if any(w.count(",") and ":" not in w and
                                       max(int(x) for x in w.split(",")[2::2]) > end
                                       for w in l.split(" "))]
        self.assertTrue(bad and writes and lines.index(writes[0]) < lines.index(bad[0]), lines)
        before = sha1(unit.read_image("system"))

        r = self.run_pass(unit)
        self.assertEqual(r.status, 1, r.console)
        self.assertIn("ui_print failed to execute command[%s]" % bad[0], r.lines)
        self.assertIn("ends past the device of %d blocks" % end, r.console)
        self.assertEqual([l for l in r.lines if l.startswith("fmenu")],
                         ["fmenu 1.accelerate update(fail)"])
        self.assertTrue(sha1(unit.read_image("system")) == before, "system changed")
        p = unit.exec("ls", "-A", "/cache/recovery")
        self.assertNotIn(sha1((BY_NAME + "/system").encode()), p.stdout.decode().split())
        pkg.check_block_update(self, "vendor")


if __name__ == "__main__":
    unittest.main()
