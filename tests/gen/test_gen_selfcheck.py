"""Checks of the fixture generators themselves.

The IMGDIFF2 generator is checked against Python's zlib and Debian's bspatch.
For transfer lists no applier is run: the lists are checked for internal
consistency against the two images (ranges, header counts, stash/free
pairing, hashes, new data, patch payloads, and that no command reads a block
an earlier command has overwritten).
"""

import hashlib
import os
import random
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import imgdiff_gen  # noqa: E402
import transfer_gen  # noqa: E402

PY = "/usr/bin/python3"
BS = 4096


def sha1(b):
    return hashlib.sha1(b).hexdigest()


def blocks_of(text, limit):
    """Block list of a range-set text, checking its form and bounds."""
    nums = [int(x, 0) for x in text.split(",")]
    assert nums[0] == len(nums) - 1 and nums[0] > 0 and nums[0] % 2 == 0, text
    out = []
    for a, b in zip(nums[1::2], nums[2::2]):
        assert 0 <= a < b <= limit, "range %d,%d outside %d blocks" % (a, b,
                                                                        limit)
        out.extend(range(a, b))
    return out


def check_transfer(tc, src, tgt, text, new_data, patch):
    """Consistency of one generated transfer list; returns command counts."""
    n = len(src) // BS
    sblk = [src[i * BS:(i + 1) * BS] for i in range(n)]
    tblk = [tgt[i * BS:(i + 1) * BS] for i in range(n)]
    tc.assertTrue(text.endswith("\n"))
    lines = text[:-1].split("\n")
    version, total, entries, max_blocks = lines[:4]
    tc.assertIn(version, ("3", "4"))
    written, live, peak_blocks, peak_entries = [], {}, 0, 0
    new_bytes, patch_pos, counts, stashed = bytearray(), 0, {}, {}

    def peak(extra_blocks=0, extra_entries=0):
        nonlocal peak_blocks, peak_entries
        peak_blocks = max(peak_blocks, sum(live.values()) + extra_blocks)
        peak_entries = max(peak_entries, len(live) + extra_entries)

    for line in lines[4:]:
        w = line.split(" ")
        counts[w[0]] = counts.get(w[0], 0) + 1
        if w[0] == "stash":
            bl = blocks_of(w[2], n)
            tc.assertFalse(set(bl) & set(written),
                           "stash of already overwritten blocks: " + line)
            tc.assertEqual(w[1], sha1(b"".join(sblk[b] for b in bl)))
            tc.assertNotIn(w[1], live, "stash id already live: " + line)
            live[w[1]] = len(bl)
            stashed[w[1]] = bl
            peak()
        elif w[0] == "free":
            tc.assertIn(w[1], live, "free of an id not stashed: " + line)
            del live[w[1]]
        elif w[0] in ("zero", "new", "erase"):
            bl = blocks_of(w[1], n)
            if w[0] == "erase":
                continue
            if w[0] == "zero":
                tc.assertTrue(all(tblk[b] == bytes(BS) for b in bl), line)
            else:
                new_bytes += b"".join(tblk[b] for b in bl)
            written.extend(bl)
        else:
            if w[0] == "move":
                hs = ht = w[1]
                rest = w[2:]
            else:
                off, ln, hs, ht = int(w[1]), int(w[2]), w[3], w[4]
                rest = w[5:]
                tc.assertEqual(off, patch_pos, "patches must tile the file")
                patch_pos += ln
                payload = patch[off:off + ln]
                tc.assertEqual(len(payload), ln)
            tb = blocks_of(rest[0], n)
            count = int(rest[1])
            buf = [None] * count
            dev = []
            words = rest[2:]
            if words[0] == "-":
                stash_words = words[1:]
            else:
                dev = blocks_of(words[0], n)
                locs = blocks_of(words[1], count) if len(words) > 1 \
                    else list(range(len(dev)))
                tc.assertEqual(len(locs), len(dev))
                for loc, b in zip(locs, dev):
                    buf[loc] = sblk[b]
                stash_words = words[2:]
            tc.assertFalse(set(dev) & set(written),
                           "reads overwritten blocks: " + line)
            for sw in stash_words:
                sid, loc_text = sw.split(":")
                tc.assertIn(sid, live, "stash word of no live stash: " + line)
                locs = blocks_of(loc_text, count)
                sb = stashed[sid]
                tc.assertEqual(len(locs), len(sb))
                for loc, b in zip(locs, sb):
                    tc.assertIsNone(buf[loc], "location filled twice")
                    buf[loc] = sblk[b]
            tc.assertNotIn(None, buf, "source locations left empty: " + line)
            srcbuf = b"".join(buf)
            tgtbuf = b"".join(tblk[b] for b in tb)
            tc.assertEqual(hs, sha1(srcbuf))
            tc.assertEqual(ht, sha1(tgtbuf))
            if set(dev) & set(tb):
                counts["overlap"] = counts.get("overlap", 0) + 1
                peak(count, 1)
            if w[0] == "move":
                tc.assertEqual(len(tb), count)
            elif w[0] == "bsdiff":
                tc.assertEqual(payload[:8], b"BSDIFF40")
                tc.assertEqual(imgdiff_gen.bspatch(srcbuf, payload), tgtbuf)
            else:
                tc.assertEqual(payload[:8], b"IMGDIFF2")
                got = imgdiff_gen.self_check(srcbuf, tgtbuf, payload)
                if got["deflate"]:
                    counts["imgdiff-deflate"] = \
                        counts.get("imgdiff-deflate", 0) + 1
            written.extend(tb)
    tc.assertEqual(live, {}, "stashes never freed")
    tc.assertEqual(patch_pos, len(patch))
    tc.assertEqual(int(total), len(written))
    tc.assertEqual(len(written), len(set(written)), "block written twice")
    tc.assertEqual(int(entries), peak_entries)
    tc.assertEqual(int(max_blocks), peak_blocks)
    tc.assertEqual(bytes(new_bytes), new_data)
    for i in range(n):
        if sblk[i] != tblk[i]:
            tc.assertIn(i, written, "changed block %d has no command" % i)
    return counts


class Dir:
    def __enter__(self):
        self.t = tempfile.TemporaryDirectory()
        return self.t.name

    def __exit__(self, *a):
        self.t.cleanup()


def run(*args, ok=True):
    r = subprocess.run([PY] + list(args), capture_output=True, text=True)
    if ok and r.returncode:
        raise AssertionError("%s failed: %s" % (args, r.stderr))
    return r


class ImgdiffGen(unittest.TestCase):
    def test_selfcheck_all_settings(self):
        r = run(os.path.join(HERE, "imgdiff_gen.py"), "selfcheck", "--seed",
                "7")
        self.assertNotIn("FAIL", r.stdout)
        self.assertGreaterEqual(r.stdout.count("ok "), 20)

    def test_check_catches_wrong_settings(self):
        src, tgt, chunks = imgdiff_gen.synth(5, ["deflate:9", "raw"])
        patch, _ = imgdiff_gen.build_patch(src, chunks)
        imgdiff_gen.self_check(src, tgt, patch)
        for field, value in (("level", 1), ("wbits", -9), ("strategy", 2),
                             ("expanded_len", 3)):
            bad, _ = imgdiff_gen.build_patch(
                src, chunks, imgdiff_gen.Corrupt(sets=[(0, field, value)]))
            with self.assertRaises(imgdiff_gen.CheckError, msg=field):
                imgdiff_gen.self_check(src, tgt, bad)

    def test_build_from_regions(self):
        rng = random.Random(2)
        a = imgdiff_gen.text(rng, 8000)
        b = imgdiff_gen.mutate(rng, a)
        da, db = imgdiff_gen.raw_deflate(a, 6), imgdiff_gen.raw_deflate(
            b, 3, wbits=-11, strategy=1)
        src = b"S" * 5 + da + a[:700]
        tgt = b"T" * 9 + db + a[:800]
        with Dir() as d:
            for name, data in (("s", src), ("t", tgt)):
                with open(os.path.join(d, name), "wb") as f:
                    f.write(data)
            args = [os.path.join(HERE, "imgdiff_gen.py"), "build",
                    "--source", os.path.join(d, "s"),
                    "--target", os.path.join(d, "t"), "-o",
                    os.path.join(d, "p"), "--chunk", "raw:9",
                    "--chunk", "deflate:%d:5:%d:auto:-11:8:1" % (len(db),
                                                                 len(da)),
                    "--chunk", "normal:800:%d:700" % (5 + len(da))]
            run(*args)
            with open(os.path.join(d, "p"), "rb") as f:
                patch = f.read()
            self.assertEqual(imgdiff_gen.self_check(src, tgt, patch),
                             {"normal": 1, "deflate": 1, "raw": 1})
            # settings that do not reproduce the region are refused
            args[args.index("deflate:%d:5:%d:auto:-11:8:1" % (
                len(db), len(da)))] = "deflate:%d:5:%d:auto" % (len(db),
                                                                 len(da))
            r = run(*args, ok=False)
            self.assertNotEqual(r.returncode, 0)
            self.assertIn("do not re-deflate", r.stderr)

    def test_empty_pieces(self):
        # empty old or new data of a chunk, and a deflate chunk whose
        # source range is empty (nothing to inflate)
        src = bytes(range(256)) * 4
        chunks = [imgdiff_gen.normal(0, 0, b"made from nothing"),
                  imgdiff_gen.normal(10, 300, b""),
                  imgdiff_gen.deflate(0, 0, b"plain " * 50, level=9),
                  imgdiff_gen.raw(b"")]
        patch, tgt = imgdiff_gen.build_patch(src, chunks)
        self.assertEqual(imgdiff_gen.self_check(src, tgt, patch),
                         {"normal": 2, "deflate": 1, "raw": 1})
        recs, _ = imgdiff_gen.parse_records(patch)
        self.assertEqual(recs[2][1]["expanded_len"], 0)
        self.assertEqual(recs[2][1]["target_len"], 300)

    def test_corrupt_switches(self):
        src, tgt, chunks = imgdiff_gen.synth(9, ["raw:10", "normal", "raw:5"])
        good, _ = imgdiff_gen.build_patch(src, chunks)
        recs, end = imgdiff_gen.parse_records(good)
        C = imgdiff_gen.Corrupt
        cases = [
            (C(bad_magic=True), lambda p: p[:8] == b"IMGDIFF1" and
             p[8:] == good[8:]),
            (C(extra_count=2), lambda p: p[8:12] == (5).to_bytes(4, "little")),
            (C(truncate=(1, 6)), lambda p: len(p) == recs[1][2] + 6),
            (C(truncate=(0, 12)), lambda p: len(p) == 12 + 12),
            (C(sets=[(1, "src_len", 0x100000005)]),
             lambda p: p[recs[1][2] + 12:recs[1][2] + 20] ==
             (0x100000005).to_bytes(8, "little")),
            (C(sets=[(2, "raw_len", 0x7FFFFFFF)]),
             lambda p: p[recs[2][2] + 4:recs[2][2] + 8] ==
             b"\xff\xff\xff\x7f" and len(p) == len(good)),
            (C(oversize=1), lambda p: int.from_bytes(
                p[recs[1][2] + 4:recs[1][2] + 12], "little") +
             int.from_bytes(p[recs[1][2] + 12:recs[1][2] + 20], "little") ==
             len(src) + 1),
            (C(oversize=2), lambda p: recs[2][2] + 8 + int.from_bytes(
                p[recs[2][2] + 4:recs[2][2] + 8], "little") == len(p) + 1),
        ]
        for corrupt, ok in cases:
            bad, _ = imgdiff_gen.build_patch(src, chunks, corrupt)
            self.assertNotEqual(bad, good)
            self.assertTrue(ok(bad), vars(corrupt))


class TransferGen(unittest.TestCase):
    def make(self, d, src, tgt, *extra, new="new.dat.br"):
        paths = {k: os.path.join(d, v) for k, v in (
            ("s", "src.img"), ("t", "tgt.img"), ("l", "list"),
            ("n", new), ("p", "patch.dat"), ("e", "expect"))}
        for k, data in (("s", src), ("t", tgt)):
            with open(paths[k], "wb") as f:
                f.write(data)
        r = run(os.path.join(HERE, "transfer_gen.py"), "make", "--source",
                paths["s"], "--target", paths["t"], "--list", paths["l"],
                "--new-data", paths["n"], "--patch", paths["p"], "--expect",
                paths["e"], *extra, ok=False)
        if r.returncode:
            return r, None
        out = {}
        with open(paths["l"]) as f:
            out["list"] = f.read()
        with open(paths["p"], "rb") as f:
            out["patch"] = f.read()
        with open(paths["e"]) as f:
            out["expect"] = f.read()
        if new.endswith(".br"):
            out["new"] = subprocess.run(["/usr/bin/brotli", "-dc", paths["n"]],
                                        capture_output=True,
                                        check=True).stdout
        else:
            with open(paths["n"], "rb") as f:
                out["new"] = f.read()
        return r, out

    def test_synth_all_kinds(self):
        src, tgt = transfer_gen.synth(3, 96)
        with Dir() as d:
            _, out = self.make(d, src, tgt, "--force", "all")
        self.assertEqual(out["expect"], sha1(tgt) + "\n")
        counts = check_transfer(self, src, tgt, out["list"], out["new"],
                                out["patch"])
        for kind in ("zero", "new", "erase", "move", "bsdiff", "imgdiff",
                     "imgdiff-deflate", "stash", "free", "overlap"):
            self.assertIn(kind, counts)
        # the partly stashed move uses the source+locations+stash form and
        # the fully stashed one the "-" form
        self.assertRegex(out["list"], r"\nmove \w+ \S+ \d+ - \w+:\S+\n")
        self.assertRegex(out["list"], r"\nmove \w+ \S+ \d+ \S+ \S+ \w+:\S+\n")

    def test_checker_catches_tampering(self):
        src, tgt = transfer_gen.synth(3, 96)
        with Dir() as d:
            _, out = self.make(d, src, tgt, "--force", "all")
        lines = out["list"].split("\n")
        first = {w: next(i for i, l in enumerate(lines) if l.startswith(w))
                 for w in ("stash", "free", "move", "new", "zero")}

        def without(i):
            return "\n".join(lines[:i] + lines[i + 1:])

        def swapped(i):
            return "\n".join(lines[:i] + [lines[i + 1], lines[i]] +
                             lines[i + 2:])
        tampered = [
            ("no stash", without(first["stash"]), out["new"]),
            ("no free", without(first["free"]), out["new"]),
            ("no zero", without(first["zero"]), out["new"]),
            ("reader before stash", swapped(first["stash"]), out["new"]),
            ("total", "\n".join(lines[:1] + ["99"] + lines[2:]), out["new"]),
            ("max stash", "\n".join(lines[:3] + ["1"] + lines[4:]),
             out["new"]),
            ("new data", out["list"], out["new"][:-1] + b"x"),
        ]
        for name, text, new in tampered:
            with self.assertRaises(AssertionError, msg=name):
                check_transfer(self, src, tgt, text, new, out["patch"])

    def test_seeds_and_options(self):
        for seed, extra, new in ((1, ["--version", "3"], "new.dat"),
                                 (2, ["--version", "4"], "new.dat"),
                                 (11, ["--max-run", "3"], "new.dat.br"),
                                 (12, ["--max-run", "1", "--force", "stash"],
                                  "new.dat")):
            src, tgt = transfer_gen.synth(seed, 80)
            with Dir() as d:
                _, out = self.make(d, src, tgt, *extra, new=new)
            check_transfer(self, src, tgt, out["list"], out["new"],
                           out["patch"])
            if extra[0] == "--version":
                self.assertTrue(out["list"].startswith(extra[1] + "\n"))

    def test_deterministic(self):
        src, tgt = transfer_gen.synth(4, 80)
        self.assertEqual((src, tgt), transfer_gen.synth(4, 80))
        self.assertNotEqual(src, transfer_gen.synth(5, 80)[0])
        outs = []
        for _ in range(2):
            with Dir() as d:
                outs.append(self.make(d, src, tgt, "--force", "all")[1])
        self.assertEqual(outs[0], outs[1])

    def test_forced_kinds_on_plain_images(self):
        rng = random.Random(8)
        src = bytearray(rng.getrandbits(8) for _ in range(40 * BS))
        tgt = bytearray(src)
        for i in range(12 * BS, 20 * BS, 997):    # small edits: bsdiff
            tgt[i] ^= 0x5A
        tgt[25 * BS:27 * BS] = bytes(rng.getrandbits(8)
                                     for _ in range(2 * BS))
        src, tgt = bytes(src), bytes(tgt)
        with Dir() as d:
            _, out = self.make(d, src, tgt, "--max-run", "2", "--force",
                               "new,bsdiff,imgdiff,erase,stash")
            counts = check_transfer(self, src, tgt, out["list"], out["new"],
                                    out["patch"])
            for kind in ("new", "bsdiff", "imgdiff", "erase", "stash",
                         "free"):
                self.assertIn(kind, counts)
            for kind in ("zero", "move", "move-overlap"):
                r, _ = self.make(d, src, tgt, "--force", kind)
                self.assertNotEqual(r.returncode, 0, kind)
                self.assertIn("cannot force " + kind, r.stderr)

    def test_bad_headers(self):
        src, tgt = transfer_gen.synth(6, 80)
        with Dir() as d:
            _, good = self.make(d, src, tgt)
            g = good["list"].split("\n")
            expect = {
                2: g[0],
                3: "\n".join(["5"] + g[1:]),
                4: "\n".join([g[0], "-1"] + g[2:]),
                5: "\n".join([g[0], "0"] + g[2:]),
                6: "\n".join(g[:3]),
                7: "\n".join(g[:3] + ["4294967296"] + g[4:]),
                8: "\n".join(g[:3] + ["1048575"] + g[4:]),
            }
            for result, text in expect.items():
                _, out = self.make(d, src, tgt, "--bad-header", str(result))
                self.assertEqual(out["list"], text, result)
                self.assertEqual(out["new"], good["new"])
            self.assertEqual(expect[2].count("\n"), 0)
            self.assertEqual(expect[6].count("\n"), 2)


if __name__ == "__main__":
    unittest.main()
