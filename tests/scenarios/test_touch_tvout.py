"""The touch and TV-encoder steps of the configuration pass in a unit: the
menu lines, the records in the parameter partition, what the touch
controller's node received, and the pass result."""

import os
import struct
import time
import unittest

from benchlib import UPDATE_ROOT, Unit, needs_loops

CONFIG = "1,0,0,0,0,0,0"
ARG = UPDATE_ROOT + "/update.zip"
NODE = "/proc/gt9xx_config"
HEADLINE = "addmenu Android update(V11.41):"


def touch_record(signature, seed):
    """A 512-byte touch record with both sums right."""
    rec = bytearray(struct.pack("<I", signature))
    rec += bytes((seed * 31 + i * 7) & 0xFF for i in range(4, 510))
    rec.append(sum(rec[0:510:2]) & 0xFF)
    rec.append(sum(rec[1:510:2]) & 0xFF)
    return bytes(rec)


def menu(lines):
    return [l for l in lines if l.startswith(("addmenu", "fmenu"))]


@needs_loops
class TouchAndTvOut(unittest.TestCase):
    def setUp(self):
        self.unit = Unit(self)
        self.unit.skip_waits()
        self.unit.set_props({"ro.product.locale.language": "en"})
        self.unit.write(UPDATE_ROOT + "/tiqa7351update/keep", "")
        self.before = self.unit.read_image("zeqdata")

    def changed(self):
        """(first, last + 1) of the bytes of zeqdata that changed, or None."""
        after = self.unit.read_image("zeqdata")
        self.assertEqual(len(after), len(self.before))
        diff = [i for i in range(len(after)) if after[i] != self.before[i]]
        return (diff[0], diff[-1] + 1) if diff else None

    def run_pass(self):
        r = self.unit.run("1", "@pipe", ARG, CONFIG)
        self.assertEqual(r.lines[0], HEADLINE, r.lines)
        return r

    def test_touch_record_gtqmv_displaces_gtfixed(self):
        fixed = touch_record(0x6663616C, 1)
        qmv = touch_record(0x7463684E, 2) + b"\x55" * 88  # 600 bytes; the tail is ignored
        self.unit.write(UPDATE_ROOT + "/gtfixed_config", fixed)
        self.unit.write(UPDATE_ROOT + "/gtqmv_config", qmv)
        r = self.run_pass()
        self.assertEqual(r.status, 0, r.console)
        self.assertEqual(menu(r.lines), [HEADLINE, "addmenu 1.update touch config ...",
                                         "fmenu 1.update touch config(OK)"])
        self.assertIn("ui_print start update touch config gtqmv_config !", r.lines)
        self.assertEqual(self.unit.read_image("zeqdata", 0x600, 512), qmv[:512])
        first, last = self.changed()
        self.assertGreaterEqual(first, 0x600)
        self.assertLessEqual(last, 0x800)

    def test_touch_record_refused(self):
        rec = bytearray(touch_record(0x6663616C, 3))
        rec[0] ^= 1
        self.unit.write(UPDATE_ROOT + "/gtfixed_config", bytes(rec))
        r = self.run_pass()
        self.assertEqual(r.status, 1, r.console)
        self.assertIn("checkconfigdatas signature  error!", r.console)
        self.assertEqual(r.lines[-6:], ["zeqprint 8 Read file fail!", "zeqprint 8 ",
                                        "fmenu 1.update touch config(fail)",
                                        "zeqprint 8 update touch config fail!", "",
                                        "zeqprint 8 "])
        self.assertIsNone(self.changed())

    def test_controller_block_from_binary(self):
        block = bytes((i * 5 + 1) & 0xFF for i in range(1024))
        self.unit.write(UPDATE_ROOT + "/touchconfig.bin", block)
        t0 = time.monotonic()
        r = self.run_pass()
        self.assertEqual(r.status, 0, r.console)
        self.assertEqual(self.unit.read(NODE), block)
        self.assertEqual(menu(r.lines), [HEADLINE, "addmenu 1.update touch parama ...",
                                         "fmenu 1.update touch parama(OK)"])
        self.assertFalse([l for l in r.lines if "wait" in l])
        self.assertIn("open /proc/gt9xx_config ......................\n ", r.console)
        self.assertIsNone(self.changed())

        # One byte more: refused, the node gets nothing.
        self.unit.write(NODE, b"")
        self.unit.write(UPDATE_ROOT + "/touchconfig.bin", block + b"\0")
        r = self.run_pass()
        self.assertEqual(r.status, 1, r.console)
        self.assertIn("zeqprint 8 file  is too big!n", r.lines)
        self.assertEqual(self.unit.read(NODE), b"")

    def test_controller_block_from_text(self):
        data = ",".join("0x%02X" % (i & 0xFF) for i in range(100))
        # Line 2 "nochecksum" switches the checksum byte on.
        self.unit.write(UPDATE_ROOT + "/touchconfig.txt", " gt/cfg.txt \r\nnochecksum\r\n")
        self.unit.write(UPDATE_ROOT + "/gt/cfg.txt", data + "\r\n")
        r = self.run_pass()
        self.assertEqual(r.status, 0, r.console)
        want = bytearray(i & 0xFF for i in range(100)) + b"\0"  # the line end gives a 0
        want[-2] = (256 - sum(want[:-2])) % 256
        self.assertEqual(self.unit.read(NODE), bytes(want))
        # The menu line stays as opened.
        self.assertEqual(menu(r.lines), [HEADLINE, "addmenu 1.update touch .cfg data ..."])
        self.assertIn("cfg data 1: \n0x00 0x01 0x02 0x03 0x04 0x05 0x06 0x07 \n", r.console)

    def test_controller_node_missing(self):
        os.remove(self.unit.path(NODE))
        self.unit.write(UPDATE_ROOT + "/touchconfig.txt", "cfg.txt\n")
        self.unit.write(UPDATE_ROOT + "/cfg.txt", " ".join(["0x11"] * 64))
        r = self.run_pass()
        # The text step's -1 makes the pass result -1.
        self.assertEqual(r.status, 255, r.console)
        waits = [l for l in r.lines if l.startswith("zeqprint 8 no file node")]
        self.assertEqual(waits, ["zeqprint 8 no file node(gt9xx_config) wait %d! " % i
                                 for i in range(7)] + ["zeqprint 8 no file node(gt9xx_config)! "])
        self.assertEqual(menu(r.lines)[-1], "fmenu 1.update touch .cfg data(fail)")
        self.assertFalse(self.unit.exists(NODE))

    def test_tv_encoder_record(self):
        self.unit.write(UPDATE_ROOT + "/ch7026config.txt",
                        "// CH7026\r\ninfo: board ver:V2.3\r\n0x40 0x1A\r\n0x1F,0x00\r\n0x07\r\n")
        r = self.run_pass()
        self.assertEqual(r.status, 0, r.console)
        self.assertEqual(menu(r.lines), [HEADLINE, "addmenu 1.update video out paramas ...",
                                         "fmenu 1.update video out paramas(OK)"])
        self.assertIn("ui_print ch7026 parama ver V2.3", r.lines)
        rec = self.unit.read_image("zeqdata", 0x8000, 0x184 + 6)
        magic, flags, tag = struct.unpack_from("<III", rec, 0)
        self.assertEqual((magic, flags & 1, tag), (0x65787443, 1, 0x37303236))
        self.assertEqual(rec[12:44], b"V2.3".ljust(32, b"\0"))
        self.assertEqual(struct.unpack_from("<II", rec, 76), (0x184, 6))
        self.assertEqual(rec[0x184:], bytes([0x40, 0x1A, 0x1F, 0x00, 0x07, 0x00]))
        first, last = self.changed()
        self.assertGreaterEqual(first, 0x8000)
        self.assertLessEqual(last, 0x8000 + 0x184 + 6)

        # Then an empty file clears it; the next run of 513 pairs is refused.
        self.before = self.unit.read_image("zeqdata")
        self.unit.write(UPDATE_ROOT + "/ch7026config.txt", "")
        r = self.run_pass()
        self.assertEqual(r.status, 0, r.console)
        self.assertIn("ui_print Clear ch7026 parama!", r.lines)
        rec = self.unit.read_image("zeqdata", 0x8000, 0x54)
        self.assertEqual(struct.unpack_from("<II", rec, 0), (0x65787443, flags & ~1))
        self.assertEqual(rec[8:], bytes(76))

        self.before = self.unit.read_image("zeqdata")
        self.unit.write(UPDATE_ROOT + "/ch7026config.txt", "0x01\n" * 513)
        r = self.run_pass()
        self.assertEqual(r.status, 1, r.console)
        self.assertIn("zeqprint 8 size was 1026 ", r.lines)
        self.assertIsNone(self.changed())

    def test_all_in_order(self):
        self.unit.write(UPDATE_ROOT + "/gtfixed_config", touch_record(0x74636853, 4))
        self.unit.write(UPDATE_ROOT + "/touchconfig.bin", b"\x01\x02")
        self.unit.write(UPDATE_ROOT + "/touchconfig.txt", "cfg.txt\n")
        self.unit.write(UPDATE_ROOT + "/cfg.txt", ",".join(["0x22"] * 64))
        self.unit.write(UPDATE_ROOT + "/ch7026config.txt", "0x01 0x02\n")
        self.unit.write(UPDATE_ROOT + "/tiqa_updatesh/bf_tiqa.sh",
                        "#!/system/bin/sh\ncat /proc/gt9xx_config > /tmp/node_then\n")
        r = self.run_pass()
        self.assertEqual(r.status, 0, r.console)
        self.assertEqual(menu(r.lines), [
            HEADLINE,
            "addmenu 1.update touch config ...", "fmenu 1.update touch config(OK)",
            "addmenu 2.update touch parama ...", "fmenu 2.update touch parama(OK)",
            "addmenu 3.update touch .cfg data ...",
            "addmenu 4.update video out paramas ...", "fmenu 4.update video out paramas(OK)"])
        # The text block was written after the binary one, over it; the
        # before-script ran last.
        self.assertEqual(self.unit.read("/tmp/node_then"), b"\x22" * 64)


if __name__ == "__main__":
    unittest.main()
