"""The boot-logo step through the content pass: what lands in the logo
partition at 0 and 0x400000 (the rest untouched), the copies in
/data/media/0, the rotation by ro.sf.swrotation, the menu lines and the
stop rule."""

import io
import os
import random
import re
import unittest

from PIL import Image

from benchlib import UPDATE_ROOT, Unit, needs_loops

CONTENT = "2,0,0,0,0,0,0"
SECOND = 0x400000
PATTERN = bytes(range(251))  # what the partition holds before the run


def picture_bmp(w, h, seed):
    rnd = random.Random(seed)
    im = Image.frombytes("RGB", (w, h), bytes(rnd.randrange(256) for _ in range(w * h * 3)))
    buf = io.BytesIO()
    im.save(buf, "BMP")
    return im, buf.getvalue()


def picture_png(seed):
    rnd = random.Random(seed)
    im = Image.frombytes("RGB", (20, 10), bytes(rnd.randrange(256) for _ in range(600)))
    buf = io.BytesIO()
    im.save(buf, "PNG")
    return buf.getvalue()


@needs_loops
class LogoStep(unittest.TestCase):
    def setUp(self):
        self.unit = Unit(self)
        self.unit.skip_waits()
        self.unit.set_props({"ro.product.locale.language": "en"})
        self.unit.write(UPDATE_ROOT + "/tiqa7351update/keep", "")
        # The clean-up's script step shows whether the pass went on.
        self.unit.write(UPDATE_ROOT + "/tiqa_updatesh/tiqa.sh",
                        "#!/system/bin/sh\ntouch /tmp/cleanup_ran\n")
        img = self.unit.image("logo")
        self.part_size = os.path.getsize(img)
        with open(img, "wb") as f:
            f.write((PATTERN * (self.part_size // len(PATTERN) + 1))[:self.part_size])
        self.before = self.unit.read_image("logo")

    def put(self, name, data):
        self.unit.write(UPDATE_ROOT + "/" + name, data)

    def set_rotation(self, text):
        rc, out = self.unit.sh("mkdir -p /oem/app && printf '%s' > /oem/app/config.txt" % text,
                               mounted=["/oem"])
        self.assertEqual(rc, 0, out)

    def run_pass(self, with_oem=False):
        mounted = ["root", "/cache", "/data"] + (["/oem"] if with_oem else [])
        return self.unit.run("2", "@pipe", UPDATE_ROOT + "/update.zip", CONTENT, mounted=mounted)

    def assert_partition(self, *writes):
        """The partition holds `writes` ((offset, bytes), later ones winning)
        and, everywhere else, what it held before."""
        want = bytearray(self.before)
        for offset, data in writes:
            want[offset:offset + len(data)] = data
        got = self.unit.read_image("logo")
        self.assertEqual(len(got), len(want))
        if got != bytes(want):
            first = next(i for i in range(len(got)) if got[i] != want[i])
            self.fail("logo partition differs from byte 0x%x on" % first)

    def media(self, name):
        rc, out = self.unit.sh("stat -c %a /data/media/0/" + name, mounted=["/data"])
        self.assertEqual(rc, 0, out)
        return self.unit.read_volume("/data", "media/0/" + name), out.strip()

    def menu(self, r):
        return [l for l in r.lines if "menu" in l]

    def test_rotated_main_logo_and_both_second_logos(self):
        self.set_rotation("ro.build=x\nro.sf.swrotation=90\n")
        im, bmp = picture_bmp(1024, 600, 1)
        r90_bmp = bytes(random.Random(2).randrange(256) for _ in range(5000))
        r90_png = picture_png(3)
        self.put("logo.bmp", bmp)
        self.put("logo_r90.bmp", r90_bmp)
        self.put("logo_r90.png", r90_png)
        r = self.run_pass(with_oem=True)
        self.assertEqual(r.status, 0, r.console)
        self.assertEqual(self.menu(r), ["endmenu ", "addmenu Android update(V11.42):",
                                        "addmenu 1.update logo file ...",
                                        "fmenu 1.update logo file(OK)"])
        for line in ["ui_print update logo  ...", "ui_print update 90  ...",
                     "ui_print update 0  ...", "ui_print update logo  .0 .....done"]:
            self.assertIn(line, r.lines)
        self.assertIn("updatelogo...", r.console)

        # At 0 a 600 x 1024 BMP, the picture turned clockwise (PIL decides);
        # at 0x400000 the PNG over the r90 BMP (written first).
        rotated_len = 54 + 600 * 3 * 1024
        head = self.unit.read_image("logo", 0, rotated_len)
        got = Image.open(io.BytesIO(head))
        self.assertEqual(got.size, (600, 1024))
        self.assertEqual(got.tobytes(), im.transpose(Image.Transpose.ROTATE_270).tobytes())
        self.assert_partition((0, head), (SECOND, r90_bmp), (SECOND, r90_png))
        self.assertEqual(head[:2], b"BM")

        # The copies: the main BMP unrotated, the second logo the PNG.
        self.assertEqual(self.media("logo.bmp"), (bmp, "666"))
        self.assertEqual(self.media("logo_sp.bmp"), (r90_png, "666"))
        self.assertTrue(self.unit.exists("/tmp/cleanup_ran"))

    def test_no_rotation_writes_raw(self):
        # /oem not mounted: no config.txt, angle 0.
        _, bmp = picture_bmp(33, 7, 4)
        self.put("logo.bmp", bmp)
        r = self.run_pass()
        self.assertEqual(r.status, 0, r.console)
        self.assertTrue(any(re.fullmatch(r"ui_print logsize [0-9a-f]+ ", l) for l in r.lines))
        self.assertNotIn("ui_print update 0  ...", r.lines)
        self.assert_partition((0, bmp))
        self.assertEqual(self.media("logo.bmp"), (bmp, "666"))

    def test_update_root_with_shell_text(self):
        # A card folder whose name is shell text: the logo copies take it
        # as a path, and nothing it says is run.
        root = UPDATE_ROOT + "/u;touch hacked $(touch hacked2) *"
        self.unit.write(root + "/tiqa7351update/keep", "")
        _, bmp = picture_bmp(9, 5, 7)
        r90 = bytes(random.Random(8).randrange(256) for _ in range(300))
        self.unit.write(root + "/logo.bmp", bmp)
        self.unit.write(root + "/logo_r90.bmp", r90)
        r = self.unit.run("2", "@pipe", root + "/update.zip", CONTENT,
                          mounted=["root", "/cache", "/data"])
        self.assertEqual(r.status, 0, r.console)
        self.assertEqual(self.media("logo.bmp"), (bmp, "666"))
        self.assertEqual(self.media("logo_sp.bmp"), (r90, "666"))
        for top, dirs, files in os.walk(self.unit.root):
            self.assertFalse({"hacked", "hacked2"} & set(dirs + files), top)

    def test_rotation_key_values(self):
        # Leading digits count; other text gives 0 (a raw write).
        _, bmp = picture_bmp(4, 2, 5)
        self.put("logo.bmp", bmp)
        for text, rotated in [("ro.sf.swrotation=180abc\n", True),
                              ("ro.sf.swrotation=abc\n", False),
                              ("other=90\n", False)]:
            with self.subTest(text=text):
                self.set_rotation(text)
                r = self.run_pass(with_oem=True)
                self.assertEqual(r.status, 0, r.console)
                self.assertEqual("ui_print update 180  ..." in r.lines, rotated)
                head = self.unit.read_image("logo", 0, len(bmp))
                self.assertEqual(head[:54], bmp[:54])
                self.assertEqual(head[54:] == bmp[54:], not rotated)

    def test_png_main_logo(self):
        # /data/media there, /data/media/0 not: it is made and the step succeeds.
        rc, out = self.unit.sh("rm -rf /data/media && mkdir /data/media", mounted=["/data"])
        self.assertEqual(rc, 0, out)
        png = picture_png(6)
        self.put("logo.png", png)
        r = self.run_pass()
        self.assertEqual(r.status, 0, r.console)
        self.assertIn("fmenu 1.update logo file(OK)", r.lines)
        self.assert_partition((0, png))
        self.assertEqual(self.media("logo.bmp"), (png, "666"))

    def test_only_second_logo_fails_and_stops_the_pass(self):
        r90 = picture_png(7)
        self.put("logo_r90.bmp", r90)
        r = self.run_pass()
        self.assertEqual(r.status, 2, r.console)
        self.assertIn("ui_print logo %s/logo.png cannot be accessed!" % UPDATE_ROOT, r.lines)
        self.assertEqual(self.menu(r)[-1], "fmenu 1.update logo file(fail)")
        done = [l for l in r.lines if l.endswith(".....done")]
        self.assertEqual(len(done), 1)
        self.assertNotEqual(done[0], "ui_print update logo  .0 .....done")
        # The second logo is still written and copied.
        self.assert_partition((SECOND, r90))
        self.assertEqual(self.media("logo_sp.bmp"), (r90, "666"))
        self.assertFalse(self.unit.exists("/tmp/cleanup_ran"))

    def test_failed_rotation_fails_the_step(self):
        self.set_rotation("ro.sf.swrotation=270\n")
        _, bmp = picture_bmp(8, 4, 8)
        bad = bytearray(bmp)
        bad[28] = 4  # 4 bits per pixel: not rotated
        self.put("logo.bmp", bytes(bad))
        r = self.run_pass(with_oem=True)
        self.assertEqual(r.status, 2, r.console)
        self.assertIn("don't suport this bitcount 4\r\n", r.console)
        self.assertIn("ui_print update -1  ...", r.lines)
        self.assertEqual(self.menu(r)[-1], "fmenu 1.update logo file(fail)")
        # No fall-back to a raw write; the copy is still made.
        self.assert_partition()
        self.assertEqual(self.media("logo.bmp"), (bytes(bad), "666"))
        self.assertFalse(self.unit.exists("/tmp/cleanup_ran"))

    def test_logo_over_8_mib(self):
        big = bytes(random.Random(9).randrange(256) for _ in range(1 << 16)) * 144  # 9 MiB
        self.put("logo.bmp", big)
        r = self.run_pass()
        self.assertEqual(r.status, 0, r.console)
        self.assertIn("logsize > 8M ", r.console)
        warn = "zeqprint 8 System have not enough space!"
        self.assertEqual(r.lines.count(warn), 2)
        self.assertLess(r.lines.index(warn), r.lines.index("ui_print logsize 900000 "))
        # The first 8 MiB (the copy buffer) reach the partition.
        self.assert_partition((0, big[:0x800000]))


if __name__ == "__main__":
    unittest.main()
