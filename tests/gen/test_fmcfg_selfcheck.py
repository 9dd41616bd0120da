"""Checks of the FM tuner record generator: two records written out byte
by byte from the record table, the grammar's edge cases, the cases left
open, and the cksum line made by Debian's cksum."""

import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fmcfg_gen as f  # noqa: E402

GEN = os.path.join(HERE, "fmcfg_gen.py")

FULL = b"""info:Radio A
[configs]
subname = ABC
seekconfig = 10 20 300 400 0
[end]
[initdata]
tuner_init_para
{
0x1F, 31, 300
};
PatchByteValues
{
0x01
};
LutByteValues
{
2 // two
};
[end]
"""


def hx(text):
    return bytes.fromhex("".join(text.split()))


def compile_(lines):
    return f.compile_fm("".join(x + "\n" for x in lines).encode())


class HandDumps(unittest.TestCase):
    def test_support_list_only(self):
        c = f.compile_fm(b"[configs]\nsurportlist = 0x1\n[end]\n")
        self.assertEqual(c["record"], hx("""
            4d467766 c0000000 c8010000""") + bytes(64) + hx("""
            786e7766 04000000""") + bytes(40) + hx("01000000") + bytes(64))
        self.assertEqual(c["stdout"], ["get surportlist:  1 \n"])

    def test_info_subname_seek_and_arrays(self):
        c = f.compile_fm(FULL)
        # sum: info 592 + second magic 451 + flags 9 + array fields 609 +
        # subname fields 195 + seek bytes 220 + data 307 = 2383.
        want = hx("4d467766 cc000000 4f090000") + b"Radio A" + bytes(57) + \
            hx("""786e7766 09000000
                  c7000000 03000000 ca000000 01000000 cb000000 01000000
                  c0000000 03000000 0a142c01 90010000 00000000""") + \
            bytes(64) + hx("41424300 000000 1f1f2c 01 02")
        self.assertEqual(c["record"], want)
        self.assertEqual(c["stdout"], [
            " get  tuner_init_para_size ----3 --- -----------------\n",
            " get  PatchByteValues_size ----1 --- -----------------\n",
            " get  LutByteValues_size ----1 --- -----------------\n",
            " get  initdata end 199 -202--203-----------\n"])
        r = f.read_record(want)
        self.assertEqual((r["info"], r["subname"], r["seek"],
                          r["tuner_init_para"]["data"]),
                         ("Radio A", "ABC", [10, 20, 300, 400, 0], "1f1f2c"))
        self.assertEqual(f.validity(want), 0)


class Grammar(unittest.TestCase):
    def test_cases(self):
        for lines, field, want in [
            # A 16-character subname is stored without its flag.
            (["[configs]", "subname=ABCDEFGHIJKLMNOP", "surportlist=0x2",
              "[end]"], "flags+subname", (0x4, "ABCDEFGHIJKLMNOP", 212)),
            (["[configs]", "seekconfig = 1 2 3 4 5", "[end]"], "flags+seek",
             (0x2, [1, 2, 3, 4, 5])),
            (["[configs]", "seekconfig=-1 257 65537 7 9"], "flags+seek",
             (0x2, [255, 1, 1, 7, 9])),
            # Without "0x" nothing is read and the earlier value stays.
            (["[configs]", "surportlist=0x1f", "surportlist = 7"],
             "surportlist", 0x1F),
            (["[configs]", "surportlist=0x1f", "surportlist=0x0"],
             "flags+surportlist", (0x4, 0)),
            # Ignored, trimmed and comment lines; CR LF ends.
            (["#x", "\r", "  \t// c", "[configs]\r", " \tsurportlist=0x5\r",
              "[end]"], "surportlist", 5),
            (["info:first one", "info:2nd", "[configs]", "info:not this",
              "surportlist=0x1"], "info+raw", ("2nd", b"2nd" + bytes(61))),
            # Items: 0x and two characters (no hex digit counts 0), decimal
            # low 8 bits, anything else nothing; text after "/" dropped.
            (["[initdata]", "tuner_init_para", "{",
              "0x1G, 0X0a,010, -1,,x, 0xfff / 7, 8", "/5,6", "};",
              "PatchByteValues", "1", "};", "LutByteValues", "2", "};",
              "[end]"], "tuner_init_para", "100a0aff0506"),
            # "[end]" inside an array stops; the record keeps what came.
            (["[configs]", "surportlist=0x2", "[end]", "[initdata]",
              "tuner_init_para", "{", "5", "[end]", "7"], "stopped+length",
             (True, 193)),
            # An array missing: no flag 0x1, the second end line.
            (["[configs]", "surportlist=0x2", "[end]", "[initdata]",
              "tuner_init_para", "1", "};", "LutByteValues", "2", "};",
              "[end]"], "flags+stdout", (0x4, [
                  "get surportlist:  2 \n",
                  " get  tuner_init_para_size ----1 --- -----------------\n",
                  " get  LutByteValues_size ----1 --- -----------------\n",
                  " get  initdata end 192 -0--193-----------\n",
                  " get  initdata end 1 --------------\n"])),
            # A section start leaves an open array; an array reopened
            # starts again where the data is.
            (["[initdata]", "tuner_init_para", "1,2", "[configs]",
              "surportlist=0x1", "[initdata]", "tuner_init_para", "3"],
             "tuner_init_para", "03"),
            # A line of 2048 characters or more is read in pieces.
            (["[configs]", "subname=" + "A" * 2100, "surportlist=0x1"],
             "subname_length", 2039),
            (["[configs]", "surportlist=0x0", "subname=", "[end]"],
             "record", None),
        ]:
            c = compile_(lines)
            rec = c["record"]
            r = f.read_record(rec) if rec else None
            got = {
                "flags+subname": lambda: (c["flags"], r and r["subname"],
                                          c["length"]),
                "flags+seek": lambda: (c["flags"], r and r["seek"]),
                "surportlist": lambda: r["surportlist"],
                "flags+surportlist": lambda: (c["flags"], r["surportlist"]),
                "info+raw": lambda: (r["info"], rec[12:76]),
                "tuner_init_para": lambda: r["tuner_init_para"]["data"],
                "stopped+length": lambda: (c["stopped"], c["length"]),
                "flags+stdout": lambda: (c["flags"], c["stdout"]),
                "subname_length": lambda: len(r["subname"]),
                "record": lambda: rec,
            }[field]()
            self.assertEqual(got, want, lines)
            if rec:
                self.assertIn(f.validity(rec), (0, 4))
                self.assertEqual(struct.unpack_from("<I", rec, 8)[0],
                                 sum(rec[12:]) & 0xFFFFFFFF)

    def test_open_cases_raise(self):
        for lines in (["info:" + "i" * 64],
                      ["[configs]", "seekconfig 1 2 3 4"],
                      ["[configs]", "seekconfig=1 2 3 0x 9"],
                      ["[configs]", "seekconfig 1 2 3 4 2147483648"],
                      ["[initdata]", "tuner_init_para", "0x1"],
                      ["[initdata]", "tuner_init_para", "2147483648"]):
            self.assertRaises(f.Unspecified, compile_, lines)
        compile_(["info:" + "i" * 63, "[configs]", "seekconfig 1 2 3 4 5"])
        big = ["[initdata]", "tuner_init_para"] + \
            [",".join(["1"] * 500)] * 2008
        self.assertRaises(f.Unspecified, compile_, big)

    def test_validity_tests(self):
        rec = bytearray(f.compile_fm(FULL)["record"])
        self.assertEqual(f.validity(bytes(rec)), 0)
        for off, val, code in ((0, 0, 1), (4, 191, 1), (8, 1, 2),
                               (76, 0x66777464, 0), (76, 1, 3)):
            r = bytearray(rec)
            struct.pack_into("<I", r, off, val)
            if off == 76:
                struct.pack_into("<I", r, 8, sum(r[12:]) & 0xFFFFFFFF)
            self.assertEqual(f.validity(bytes(r)), code, off)
        r = bytearray(rec)
        r[13] = 0x7F
        struct.pack_into("<I", r, 8, sum(r[12:]))
        self.assertEqual(f.validity(bytes(r)), 4)


class FileAndStep(unittest.TestCase):
    def test_cksum_line(self):
        self.assertEqual(f.cksum_line(b""), b"4294967295 0 nxpfmconfig.bin\n")
        line = f.cksum_line(FULL)
        crc, length, name = line.split()
        self.assertEqual((int(length), name), (len(FULL), b"nxpfmconfig.bin"))
        bad = f.fm_file(FULL, crc_delta=1)
        self.assertEqual(int(bad.split()[0]), (int(crc) + 1) % (1 << 32))
        self.assertEqual(bad[len(line):], FULL)
        self.assertTrue(f.fm_file(b"", name="other.bin").endswith(
            b" 0 other.bin\n"))

    def test_expected_write(self):
        self.assertEqual(f.expected_write(b"")["write"], bytes(192))
        good = f.expected_write(f.fm_file(FULL))
        self.assertEqual((good["result"], good["write"]),
                         (0, f.compile_fm(FULL)["record"]))
        for data in (f.fm_file(b"[configs]\n"), f.fm_file(FULL, "x.bin"),
                     b"\n" + FULL):
            self.assertEqual(f.expected_write(data)["result"], 1, data[:30])
            self.assertIsNone(f.expected_write(data)["write"])

    def test_cli(self):
        with tempfile.TemporaryDirectory() as d:
            body, out, rec = (os.path.join(d, n) for n in ("b", "o", "r"))
            with open(body, "wb") as fh:
                fh.write(FULL)
            run = [sys.executable, GEN]
            subprocess.run(run + ["file", body, "-o", out], check=True)
            with open(out, "rb") as fh:
                self.assertEqual(fh.read(), f.fm_file(FULL))
            p = subprocess.run(run + ["record", body, "-o", rec], check=True,
                               capture_output=True, text=True)
            self.assertEqual(json.loads(p.stdout)["flags"], 9)
            p = subprocess.run(run + ["read", rec], check=True,
                               capture_output=True, text=True)
            self.assertEqual(json.loads(p.stdout)["subname"], "ABC")
            with open(body, "wb") as fh:
                fh.write(b"[configs]\n")
            self.assertEqual(subprocess.run(run + ["record", body, "-o", rec],
                                            capture_output=True).returncode,
                             1)


if __name__ == "__main__":
    unittest.main()
