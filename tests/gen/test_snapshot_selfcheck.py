"""Checks of the compiled-cache snapshot pack generator: a status block and
a pack written out byte by byte from the format tables, round trips through
the reader, the tampering switches, the path limits, and the restore model.
Debian's du measures the packed tree."""

import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import snapshot_gen as s  # noqa: E402

GEN = os.path.join(HERE, "snapshot_gen.py")
EMPTY_LIST = bytes.fromhex("49474b50 10000000 00000000 00000000")


def hx(text):
    return bytes.fromhex("".join(text.split()))


def plain_status(mode, uid=0, gid=0):
    return s.stat_block(mode, uid, gid, nlink=0, blksize=0)


class HandDumps(unittest.TestCase):
    def test_word_checksum(self):
        for data, want in [(b"", 0), (b"\1", 1), (hx("0102030405"),
                                                  0x04030206),
                           (b"\xff" * 8, 0xFFFFFFFE), (EMPTY_LIST,
                                                       0x504B4759)]:
            self.assertEqual(s.word_checksum(data), want, data)
        big = os.urandom(s.PIECE + 7)
        ref = sum(int.from_bytes(big[i:i + 4], "little")
                  for i in range(0, len(big), 4)) % (1 << 32)
        self.assertEqual(s.word_checksum(big), ref)
        self.assertEqual(s.content_checksum(b""), 1)

    def test_status_block(self):
        b = s.stat_block(0o100644, 1000, 1001, dev=0x0102030405060708,
                         ino=0x1122334455667788, nlink=2, rdev=0x0A0B,
                         size=0x123456789, blksize=4096, blocks=16,
                         atime=(0x61000001, 5), mtime=(0x61000002, 6),
                         ctime=(0x61000003, 7))
        self.assertEqual(b, hx("""
            0807060504030201 00000000 88776655 a4810000 02000000
            e8030000 e9030000 0b0a000000000000 0000000000000000
            8967452301000000 00100000 00000000 1000000000000000
            0100006105000000 0200006106000000 0300006107000000
            8877665544332211"""))
        r = s.read_stat(b)
        self.assertEqual((r["mode"], r["uid"], r["gid"], r["ino"],
                          r["ino_low"], r["size"], r["mtime"],
                          r["padding_zero"]),
                         (0o100644, 1000, 1001, 0x1122334455667788,
                          0x55667788, 0x123456789, [0x61000002, 6], True))

    def test_pack(self):
        st = plain_status(0o100644, 1000, 1000)
        p = s.pack([{"path": "/x/a", "data": hx("0102030405"),
                     "status": st}],
                   list_checksum=s.content_checksum(EMPTY_LIST), size_kb=8)
        # Body sum: marker 0x292A2628 + mode 0x81A4 + uid and gid 0x3E8
        # twice + path length 4 + "/x/a" 0x612F782F + data length 5 +
        # data 0x04030201 + 0x05 = 0x8E5D29DA.
        self.assertEqual(p, bytes(16) + b"make_updates" + bytes(4) + hx("""
            59474b50 da295d8e 08000000 08000000
            28262a29""") + st + hx("04000000 2f782f61 05000000 0102030405"))
        self.assertEqual(st[16:32], hx("a4810000 00000000 e8030000 e8030000"))
        d = s.record({"path": "/d", "dir": True,
                      "status": plain_status(0o40755)})
        self.assertEqual(d, hx("282a2a29") + bytes(16) + hx("ed410000") +
                         bytes(84) + hx("02000000 2f64"))


class ReadBack(unittest.TestCase):
    RECS = [{"path": "/data/dalvik-cache/arm/a.dex", "data": b"abcdefg",
             "mode": 0o100640, "uid": 1000, "gid": 1012},
            {"path": "/data/dalvik-cache/empty", "data": b""},
            {"path": "/data/app/x", "dir": True, "mode": 0o40771,
             "uid": 1000, "gid": 1000},
            {"path": "/data/app/x/big", "data": os.urandom(s.PIECE + 1)}]

    def test_round_trip(self):
        p = s.pack(self.RECS, list_checksum=7, size_kb=99)
        r = s.read_pack(p)
        self.assertEqual((r["problems"], r["end"]), ([], "eof"))
        self.assertEqual(r["header"]["list_checksum"], 7)
        self.assertEqual([(x["kind"], x["path"].decode(), x["data"],
                           x["status"]["mode"]) for x in r["records"]],
                         [("dir" if e.get("dir") else "file", e["path"],
                           None if e.get("dir") else e["data"],
                           e.get("mode", 0o40755 if e.get("dir")
                                 else 0o100644)) for e in self.RECS])
        # dalcheckfile.bin holds file records only: a directory ends it.
        r = s.read_pack(p, dirs=False)
        self.assertEqual(len(r["records"]), 2)
        dir_at = 48 + len(s.record(self.RECS[0])) + \
            len(s.record(self.RECS[1]))
        self.assertEqual((r["end"], r["problems"]),
                         ("marker@%d" % dir_at, ["marker@%d" % dir_at]))

    def test_tampering_and_odd_records(self):
        p = s.pack(self.RECS[:2])
        first_data = 48 + 4 + 104 + 4 + len(self.RECS[0]["path"]) + 4
        last = len(p) - 2               # inside the empty file's length
        for data, want in [
                (s.tamper(p, "body-byte", at=first_data), ["body-checksum"]),
                (s.tamper(p, "body-byte", at=60), ["body-checksum"]),
                # The last byte is the empty file's data length.
                (s.tamper(p, "body-byte"), ["body-checksum", "truncated@1"]),
                (s.tamper(p, "bad-checksum"), ["body-checksum"]),
                (s.tamper(p, "list-checksum"), []),
                (s.tamper(p, "truncate", at=last), ["truncated@1"]),
                (s.tamper(p, "short-header"), ["short-header"]),
                (s.pack([{"path": "/" + "p" * 350, "data": b"1"},
                         {"path": "/" + "p" * 351, "data": b"2"},
                         {"path": "/" + "d" * 510, "dir": True},
                         {"path": "/" + "d" * 511, "dir": True}]),
                 ["path-long@1", "path-long@3"]),
                (s.pack([{"path": "/a", "data": b"x", "path_length": 99}]),
                 ["truncated@0"]),
                (s.pack([{"path": "/a", "data": b"x", "data_length": 2}]),
                 ["truncated@0"]),
                (s.pack([{"path": "/a", "data": b"x", "marker": 1},
                         {"path": "/b", "data": b"y"}]), ["marker@48"]),
                (s.pack([{"path": "/a", "data": b"x"}], trailing=b"\1\2"),
                 ["truncated@1"]),
                (s.pack([], size_kb=1, size_kb2=2, tag=b"x" * 16,
                        reserved=b"\1" * 16),
                 ["reserved", "tag", "sizes-differ"])]:
            self.assertEqual(s.read_pack(data)["problems"], want)
        self.assertEqual(s.tamper(p, "list-checksum")[0x20:0x24],
                         struct.pack("<I", 1))
        self.assertRaises(ValueError, s.tamper, p, "truncate")
        self.assertRaises(ValueError, s.tamper, p, "nonsense")

    def test_pack_tree(self):
        with tempfile.TemporaryDirectory() as d:
            os.makedirs(d + "/arm64")
            with open(d + "/arm64/a.dex", "wb") as f:
                f.write(b"dex\n" * 1000)
            open(d + "/empty", "wb").close()
            os.chmod(d + "/empty", 0o600)
            os.symlink("arm64/a.dex", d + "/link")
            os.symlink("missing", d + "/broken")
            r = s.read_pack(s.pack_tree(d, list_checksum=5))
            self.assertEqual(r["problems"], [])
            got = {x["path"].decode(): x for x in r["records"]}
            root = "/data/dalvik-cache"
            self.assertEqual(sorted(got), [root + "/arm64/a.dex",
                                           root + "/empty", root + "/link"])
            self.assertEqual(got[root + "/link"]["data"], b"dex\n" * 1000)
            for rel in ("arm64/a.dex", "empty", "link"):
                st = os.lstat(os.path.join(d, rel))
                rs = got[root + "/" + rel]["status"]
                self.assertEqual((rs["mode"], rs["uid"], rs["ino"],
                                  rs["size"]),
                                 (st.st_mode, st.st_uid, st.st_ino,
                                  st.st_size))
            du = subprocess.run(["du", "-s", "-B512", d], check=True,
                                capture_output=True, text=True).stdout
            self.assertEqual(r["header"]["size_kb"], int(du.split()[0]) >> 1)
            # The empty file and the broken link (its stat fails) add 1.
            self.assertEqual(s.path_checksum(d),
                             (2 * s.word_checksum(b"dex\n" * 1000) + 2)
                             % (1 << 32))
            self.assertEqual(s.path_checksum(d + "/nothing"), 0)


class Restore(unittest.TestCase):
    def test_model(self):
        ok = s.pack([{"path": "/data/dalvik-cache/a", "data": b"A",
                      "mode": 0o100640, "uid": 1000, "gid": 1000},
                     {"path": "/data/dalvik-cache/z", "data": b""}],
                    s.content_checksum(EMPTY_LIST))
        ext = s.pack([{"path": "/data/app/d", "dir": True, "mode": 0o40771},
                      {"path": "/data/app/d/f", "data": b"F"}])
        r = s.expected_restore(ok, ext, EMPTY_LIST)
        self.assertEqual((r["result"], r["unpack"]), (0, 0))
        self.assertEqual(r["files"], {
            "/data/dalvik-cache/a": {"mode": 0o640, "uid": 1000,
                                     "gid": 1000, "data": b"A"},
            "/data/dalvik-cache/z": {"mode": 0o644, "uid": 0, "gid": 0,
                                     "data": b""},
            "/data/app/d/f": {"mode": 0o644, "uid": 0, "gid": 0,
                              "data": b"F"}})
        self.assertEqual(r["dirs"], {"/data/app/d": {"mode": 0o771, "uid": 0,
                                                     "gid": 0}})
        for dal, ext_, lst, want in [
                (None, ext, EMPTY_LIST, (1, None)),
                (ok, ext, None, (1, None)),
                (ok, ext, EMPTY_LIST + b"x", (1, None)),
                (s.tamper(ok, "body-byte"), ext, EMPTY_LIST, (1, 2)),
                (ok, s.tamper(ext, "bad-checksum"), EMPTY_LIST, (1, 2)),
                (ok, None, EMPTY_LIST, (0, 0))]:
            r = s.expected_restore(dal, ext_, lst)
            self.assertEqual((r["result"], r["unpack"]), want)
        # A failed record ends its list; the extra pack then gets one.
        bad = s.pack([{"path": "/data/dalvik-cache/a", "data": b"A"},
                      {"path": "/" + "p" * 351, "data": b"B"},
                      {"path": "/data/dalvik-cache/c", "data": b"C"}],
                     s.content_checksum(EMPTY_LIST))
        r = s.expected_restore(bad, ext, EMPTY_LIST)
        self.assertEqual((r["result"], sorted(r["files"]), sorted(r["dirs"])),
                         (1, ["/data/dalvik-cache/a"], ["/data/app/d"]))
        # A pack that ends inside a record's head fails it, with no .tmp
        # file; one that ends inside its data leaves the .tmp file.
        cut = s.tamper(ok, "truncate", at=len(ok) - 130)
        r = s.expected_restore(cut, None, EMPTY_LIST)
        self.assertEqual((r["result"], list(r["files"]), list(r["tmp"])),
                         (1, ["/data/dalvik-cache/a"], []))
        cut = s.tamper(s.pack([{"path": "/t", "data": b"0123456789"}],
                              s.content_checksum(EMPTY_LIST)), "truncate",
                       at=48 + 4 + 104 + 4 + 2 + 4 + 6)
        self.assertEqual(s.expected_restore(cut, None, EMPTY_LIST)["tmp"],
                         {"/t.tmp": b"012345"})


class Cli(unittest.TestCase):
    def test_tree_read_tamper_checksum(self):
        with tempfile.TemporaryDirectory() as d:
            tree, pk, bad = d + "/tree", d + "/p.bin", d + "/bad.bin"
            os.makedirs(tree)
            with open(tree + "/f", "wb") as f:
                f.write(b"12345")
            run = [sys.executable, GEN]
            subprocess.run(run + ["tree", tree, "-o", pk], check=True)
            out = subprocess.run(run + ["read", pk], check=True, text=True,
                                 capture_output=True).stdout
            self.assertEqual(json.loads(out)["records"][0]["path"],
                             "/data/dalvik-cache/f")
            subprocess.run(run + ["tamper", pk, "body-byte", "-o", bad],
                           check=True)
            self.assertEqual(subprocess.run(run + ["read", bad],
                                            capture_output=True).returncode,
                             1)
            out = subprocess.run(run + ["checksum", tree], check=True,
                                 text=True, capture_output=True).stdout
            # "1234" as a word 0x34333231, plus "5" 0x35.
            self.assertEqual(out, "34333266\n")


if __name__ == "__main__":
    unittest.main()
