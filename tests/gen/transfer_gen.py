#!/usr/bin/python3
"""Block-update fixture generator: transfer list, new-data file, patch file.

From a source image and a target image (same size, a multiple of 4096 bytes)
it plans commands that turn the source into the target when applied in place:
zero (all-zero target blocks), move (target blocks found in the source; an
overlapping source is left to the applier's own overlap stash), bsdiff
(against the same-position source blocks, made with Debian's bsdiff), imgdiff
(when the run starts with a raw-deflate stream in both images, a deflate chunk
plus a normal chunk; made with imgdiff_gen.py) and new (when a patch does not
pay).  Blocks equal in both images get no command.  A block that a command
reads after an earlier command wrote it is saved with `stash` before that
writer and given to the reader as a stash word ("-" form when the whole
source is stashed, source+locations form otherwise), then `free`d.

Header: version, total blocks (the sum of the targets of zero/new/move/
bsdiff/imgdiff: what the applier counts as written), maximum simultaneous
stash entries, maximum blocks stashed at once (explicit stashes plus the
overlap stash of the command being run).

CLI:
  transfer_gen.py make --source S --target T --list OUT.transfer.list
        --new-data OUT.new.dat[.br] --patch OUT.patch.dat
        [--version 3|4] [--max-run BLOCKS]
        [--force KIND[,KIND...]] [--bad-header R] [--expect FILE]
        [--summary FILE.json]
    A new-data path ending in ".br" is compressed with Debian's brotli.
    --force makes each KIND appear (zero new erase move move-overlap bsdiff
    imgdiff stash; "all" for all): new/bsdiff/imgdiff by converting other
    diff-capable runs, erase before the first new or zero command (it
    discards blocks that command then writes), stash by stashing a move or
    diff command's whole source first ("-" form) and freeing it after; zero,
    move and move-overlap need suitable content and fail otherwise.
    --bad-header R writes a header the applier refuses with result R:
      2  the list is only "VERSION" (one line, no line end)
      3  version line "5"
      4  total-blocks line "-1"
      5  total-blocks line "0"
      6  three lines only: version, total, entries (no line end after them)
      7  max-stash line "4294967296"
      8  max-stash line "1048575" (asks /cache for 4294963200 bytes;
         fails where /cache is smaller)
    --expect writes the target's SHA-1 (40 lowercase hex digits and "\\n").
  transfer_gen.py synth --seed N [--blocks 96] --source-out S --target-out T
    Writes an image pair (the seed decides all contents; make itself is
    deterministic: the same images and options give the same files) in
    which every command kind arises naturally: unchanged, zero, swapped
    ("-" stash form), shifted (overlapping move), edited (bsdiff), fresh
    (new), deflate (imgdiff with a deflate chunk) and partly stashed
    (source + locations + stash word, also overlapping) regions.
  make prints a JSON summary (header values, command counts, "overlap" and
  "imgdiff-deflate" counts, new/patch bytes); --summary also writes it.
"""

import argparse
import hashlib
import json
import os
import random
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import imgdiff_gen  # noqa: E402

BS = 4096
ZERO_BLOCK = bytes(BS)
WRITERS = ("zero", "new", "move", "bsdiff", "imgdiff")
FORCEABLE = ("zero", "new", "erase", "move", "move-overlap", "bsdiff",
             "imgdiff", "stash")


def sha1(b):
    return hashlib.sha1(b).hexdigest()


def range_text(blocks):
    """Range-set text of a block list, keeping its order."""
    pairs = []
    for b in blocks:
        if pairs and pairs[-1][1] == b:
            pairs[-1][1] = b + 1
        else:
            pairs.append([b, b + 1])
    nums = [x for p in pairs for x in p]
    return ",".join(str(x) for x in [len(nums)] + nums)


class Images:
    def __init__(self, src, tgt):
        if len(src) != len(tgt) or len(src) % BS or not src:
            raise SystemExit("source and target must be the same non-zero "
                             "multiple of %d bytes" % BS)
        self.src, self.tgt = src, tgt
        self.n = len(src) // BS

    def s(self, i):
        return self.src[i * BS:(i + 1) * BS]

    def t(self, i):
        return self.tgt[i * BS:(i + 1) * BS]

    def sbytes(self, blocks):
        return b"".join(self.s(i) for i in blocks)

    def tbytes(self, blocks):
        return b"".join(self.t(i) for i in blocks)


# ---------------------------------------------------------------- planning

def classify(img):
    """Per target block: None (unchanged), 'zero', ('move', j) or 'diff'."""
    index = {}
    for j in range(img.n):
        index.setdefault(img.s(j), []).append(j)
    out, prev = [], None
    for i in range(img.n):
        t = img.t(i)
        if t == img.s(i):
            out.append(None)
        elif t == ZERO_BLOCK:
            out.append("zero")
        elif t in index:
            cands = index[t]
            follow = prev is not None and prev + 1 in cands
            j = prev + 1 if follow else cands[0]
            out.append(("move", j))
        else:
            out.append("diff")
        prev = out[-1][1] if isinstance(out[-1], tuple) else None
    return out


def runs(classes, max_run):
    """Consecutive blocks of one class, at most max_run blocks each."""
    out, i = [], 0
    while i < len(classes):
        c = classes[i]
        if c is None:
            i += 1
            continue
        kind = c[0] if isinstance(c, tuple) else c
        j = i + 1
        while (j < len(classes) and j - i < max_run and classes[j] is not None
               and (classes[j][0] if isinstance(classes[j], tuple)
                    else classes[j]) == kind):
            j += 1
        blocks = list(range(i, j))
        src = [classes[b][1] for b in blocks] if kind == "move" else None
        out.append({"kind": kind, "tgt": blocks, "src": src})
        i = j
    return out


def leading_deflate(data):
    """(stream length, plain bytes) of a raw-deflate stream at data[0:]."""
    d = zlib.decompressobj(-15)
    try:
        plain = d.decompress(data)
    except zlib.error:
        return None
    if not d.eof or not plain:
        return None
    return len(data) - len(d.unused_data), plain


def deflate_settings(plain, region):
    for level in range(9, 0, -1):
        if imgdiff_gen.raw_deflate(plain, level) == region:
            return level
    return None


def imgdiff_patch(srcbuf, tgtbuf):
    """IMGDIFF2 patch: deflate + normal chunks when both buffers start with
    a raw-deflate stream that re-deflates exactly, else normal + raw."""
    chunks = []
    ts, ss = leading_deflate(tgtbuf), leading_deflate(srcbuf)
    if ts and ss:
        level = deflate_settings(ts[1], tgtbuf[:ts[0]])
        if level is not None:
            chunks.append(imgdiff_gen.deflate(0, ss[0], ts[1], level))
            rest = tgtbuf[ts[0]:]
            if rest:
                chunks.append(imgdiff_gen.normal(ss[0], len(srcbuf) - ss[0],
                                                 rest))
    if not chunks:
        cut = max(len(tgtbuf) - 100, 0)
        chunks = [imgdiff_gen.normal(0, len(srcbuf), tgtbuf[:cut]),
                  imgdiff_gen.raw(tgtbuf[cut:])]
    patch, out = imgdiff_gen.build_patch(srcbuf, chunks)
    assert out == tgtbuf
    return patch, bool(ts and ss and chunks[0]["type"] == "deflate")


def choose_diff_kinds(img, cmds):
    for c in cmds:
        if c["kind"] != "diff":
            continue
        c["src"] = list(c["tgt"])
        sb, tb = img.sbytes(c["src"]), img.tbytes(c["tgt"])
        ts, ss = leading_deflate(tb), leading_deflate(sb)
        if ts and ss and deflate_settings(ts[1], tb[:ts[0]]) is not None:
            c["kind"] = "imgdiff"
        else:
            c["patch"] = imgdiff_gen.bsdiff(sb, tb)
            if len(c["patch"]) < len(tb) // 2:
                c["kind"] = "bsdiff"
            else:
                c["kind"], c["src"] = "new", None


def overlaps(c):
    return c["src"] is not None and bool(set(c["src"]) & set(c["tgt"]))


def apply_forces(cmds, forces):
    def count(kind):
        return sum(1 for c in cmds if c["kind"] == kind)

    def spare(c):
        # A command that may change kind without losing a forced kind.
        return c["kind"] in ("new", "bsdiff", "imgdiff") and (
            c["kind"] not in forces or count(c["kind"]) > 1)

    for kind in ("new", "bsdiff", "imgdiff"):
        if kind in forces and not count(kind):
            cand = [c for c in cmds if spare(c)]
            if not cand:
                raise SystemExit("cannot force %s: no other changed run to "
                                 "turn into one" % kind)
            c = cand[-1]
            c["kind"] = kind
            c["src"] = None if kind == "new" else list(c["tgt"])
    if "zero" in forces and not count("zero"):
        raise SystemExit("cannot force zero: no all-zero changed block")
    if "move" in forces and not count("move"):
        raise SystemExit("cannot force move: no target block found in source")
    if "move-overlap" in forces and not any(
            c["kind"] == "move" and overlaps(c) for c in cmds):
        raise SystemExit("cannot force move-overlap: no move whose source "
                         "overlaps its target")


def plan(img, max_run, forces):
    cmds = runs(classify(img), max_run)
    choose_diff_kinds(img, cmds)
    apply_forces(cmds, forces)
    if not cmds:
        raise SystemExit("source and target are equal: nothing to do")
    return cmds


# ---------------------------------------------------------------- emitting

def build(img, cmds, version, forces):
    """Return (lines after the header, header values, new data, patch
    data, summary)."""
    first_write = {}
    for k, c in enumerate(cmds):
        if c["kind"] in WRITERS:
            for b in c["tgt"]:
                first_write.setdefault(b, k)

    # Explicit stashes: per reading command, the source blocks an earlier
    # command overwrites, saved before the earliest of those writers.  The
    # stash holds them in the order of their locations in the source.
    before = {}           # command index -> [(id, blocks)]
    uses = {}             # command index -> (id, locations)
    readers_of = [k for k, c in enumerate(cmds) if c["src"]]
    for k in readers_of:
        src = cmds[k]["src"]
        locs = [i for i, b in enumerate(src) if first_write.get(b, k) < k]
        if locs:
            at = min(first_write[src[i]] for i in locs)
            uses[k] = (at, locs)
    if "stash" in forces and not uses:
        if not readers_of:
            raise SystemExit("cannot force stash: no move or diff command")
        # Stash the last reader's whole source before the first command.
        k = readers_of[-1]
        uses[k] = (0, list(range(len(cmds[k]["src"]))))
    for k, (at, locs) in sorted(uses.items()):
        blocks = [cmds[k]["src"][i] for i in locs]
        sid = sha1(img.sbytes(blocks))
        before.setdefault(at, []).append((sid, blocks))
        uses[k] = (sid, locs)

    lines, new_data, patches = [], bytearray(), bytearray()
    live = {}             # id -> [block count, readers left]
    readers = {}
    for sid, _ in uses.values():
        readers[sid] = readers.get(sid, 0) + 1
    max_blocks = max_entries = 0
    erase_done = "erase" not in forces
    counts = {}

    def note(extra_blocks=0, extra_entries=0):
        nonlocal max_blocks, max_entries
        max_blocks = max(max_blocks,
                         sum(v[0] for v in live.values()) + extra_blocks)
        max_entries = max(max_entries, len(live) + extra_entries)

    def emit(kind, text):
        lines.append(text)
        counts[kind] = counts.get(kind, 0) + 1

    for k, c in enumerate(cmds):
        for sid, blocks in before.get(k, []):
            if sid not in live:
                emit("stash", "stash %s %s" % (sid, range_text(blocks)))
                live[sid] = [len(blocks), readers[sid]]
                note()
        kind, tgt = c["kind"], c["tgt"]
        if not erase_done and kind in ("new", "zero"):
            emit("erase", "erase " + range_text(tgt))
            erase_done = True
        if kind == "zero":
            emit(kind, "zero " + range_text(tgt))
        elif kind == "new":
            emit(kind, "new " + range_text(tgt))
            new_data += img.tbytes(tgt)
        else:
            src = c["src"]
            srcbuf = img.sbytes(src)
            source_part, overlap = source_words(src, uses.get(k), tgt)
            if overlap:
                note(len(src), 1)
                counts["overlap"] = counts.get("overlap", 0) + 1
            hs = sha1(srcbuf)
            if kind == "move":
                emit(kind, "move %s %s %d %s" % (hs, range_text(tgt),
                                                 len(src), source_part))
            else:
                tb = img.tbytes(tgt)
                if kind == "bsdiff":
                    p = c.get("patch") or imgdiff_gen.bsdiff(srcbuf, tb)
                else:
                    p, with_deflate = imgdiff_patch(srcbuf, tb)
                    if with_deflate:
                        counts["imgdiff-deflate"] = \
                            counts.get("imgdiff-deflate", 0) + 1
                emit(kind, "%s %d %d %s %s %s %d %s" % (
                    kind, len(patches), len(p), hs, sha1(tb),
                    range_text(tgt), len(src), source_part))
                patches += p
            if k in uses:
                sid = uses[k][0]
                live[sid][1] -= 1
                if not live[sid][1]:
                    del live[sid]
                    emit("free", "free " + sid)
    if not erase_done:
        raise SystemExit("cannot force erase: no new or zero command")
    total = sum(len(c["tgt"]) for c in cmds if c["kind"] in WRITERS)
    header = {"version": version, "total": total,
              "entries": max_entries, "max_blocks": max_blocks}
    summary = dict(header, commands=counts, new_bytes=len(new_data),
                   patch_bytes=len(patches))
    return lines, header, bytes(new_data), bytes(patches), summary


def source_words(src, stash_use, tgt):
    """The source part of a move/diff line and whether its device ranges
    overlap the target (the applier then stashes the source itself)."""
    if not stash_use:
        return range_text(src), bool(set(src) & set(tgt))
    sid, st_locs = stash_use
    word = "%s:%s" % (sid, range_text(st_locs))
    dev_locs = [i for i in range(len(src)) if i not in set(st_locs)]
    if not dev_locs:
        return "- " + word, False
    dev = [src[i] for i in dev_locs]
    return ("%s %s %s" % (range_text(dev), range_text(dev_locs), word),
            bool(set(dev) & set(tgt)))


def header_lines(h, bad):
    v, t, e, m = (str(h["version"]), str(h["total"]), str(h["entries"]),
                  str(h["max_blocks"]))
    if bad == 2:
        return None, v
    if bad == 3:
        v = "5"
    elif bad == 4:
        t = "-1"
    elif bad == 5:
        t = "0"
    elif bad == 6:
        return None, "\n".join([v, t, e])
    elif bad == 7:
        m = "4294967296"
    elif bad == 8:
        m = "1048575"
    elif bad is not None:
        raise SystemExit("--bad-header takes 2 to 8")
    return [v, t, e, m], None


def write_new_data(path, data):
    if path.endswith(".br"):
        with tempfile.TemporaryDirectory() as d:
            raw = os.path.join(d, "new.dat")
            with open(raw, "wb") as f:
                f.write(data)
            subprocess.run(["/usr/bin/brotli", "-q", "9", "-f", "-o", path,
                            raw], check=True)
    else:
        with open(path, "wb") as f:
            f.write(data)


def make(a):
    with open(a.source, "rb") as f:
        src = f.read()
    with open(a.target, "rb") as f:
        tgt = f.read()
    img = Images(src, tgt)
    forces = set()
    for f in (a.force or "").split(","):
        if f == "all":
            forces.update(FORCEABLE)
        elif f:
            if f not in FORCEABLE:
                raise SystemExit("unknown --force kind %r" % f)
            forces.add(f)
    cmds = plan(img, a.max_run, forces)
    lines, header, new_data, patches, summary = build(img, cmds, a.version,
                                                      forces)
    head, whole = header_lines(header, a.bad_header)
    text = whole if whole is not None else "\n".join(head + lines) + "\n"
    with open(a.list, "w", newline="\n") as f:
        f.write(text)
    write_new_data(a.new_data, new_data)
    with open(a.patch, "wb") as f:
        f.write(patches)
    if a.expect:
        with open(a.expect, "w") as f:
            f.write(sha1(tgt) + "\n")
    if a.summary:
        with open(a.summary, "w") as f:
            json.dump(summary, f, indent=1, sort_keys=True)
    print(json.dumps(summary, sort_keys=True))
    return 0


# ---------------------------------------------------------------- synth

def synth(seed, nblocks):
    """Source and target images holding every situation the planner meets."""
    rng = random.Random(seed)
    if nblocks < 72:
        raise SystemExit("synth needs at least 72 blocks")

    def rnd(n):
        return bytes(rng.getrandbits(8) for _ in range(n))

    src = bytearray(rnd(nblocks * BS))
    tgt = bytearray(src)

    def blk(i, n=1):
        return slice(i * BS, (i + n) * BS)

    # zero: blocks 4..7
    tgt[blk(4, 4)] = bytes(4 * BS)
    # swap: 10..13 <-> 16..19; the first move overwrites what the second
    # reads, so the second needs a stash.
    tgt[blk(10, 4)], tgt[blk(16, 4)] = src[blk(16, 4)], src[blk(10, 4)]
    # shift: target 24..29 = source 25..30 (source overlaps target)
    tgt[blk(24, 6)] = src[blk(25, 6)]
    # edit: a few bytes of 34..39 changed (bsdiff pays)
    for _ in range(20):
        p = rng.randrange(34 * BS, 40 * BS)
        tgt[p] = rng.getrandbits(8)
    # fresh: 42..45 random (new)
    tgt[blk(42, 4)] = rnd(4 * BS)
    # deflate: source 48..53 and target 48..53 each begin with a raw
    # deflate stream of similar text (imgdiff with a deflate chunk)
    plain = imgdiff_gen.text(rng, 60000)
    for img, data in ((src, plain), (tgt, imgdiff_gen.mutate(rng, plain))):
        comp = imgdiff_gen.raw_deflate(data, 9)
        if len(comp) > 6 * BS:
            raise SystemExit("synthetic deflate region too large")
        img[blk(48, 6)] = comp + bytes(6 * BS - len(comp))
    # partly stashed: target 56..59 = source 61..64, target 61..64 =
    # source 58..61; the second reads 58, 59 after the first wrote them
    # (stash word), 60 unchanged and 61 from its own target (overlap)
    tgt[blk(56, 4)], tgt[blk(61, 4)] = src[blk(61, 4)], src[blk(58, 4)]
    # the rest of the target stays equal to the source
    return bytes(src), bytes(tgt)


def main(argv=None):
    ap = argparse.ArgumentParser(description="transfer list generator")
    sub = ap.add_subparsers(dest="cmd", required=True)
    m = sub.add_parser("make")
    m.add_argument("--source", required=True)
    m.add_argument("--target", required=True)
    m.add_argument("--list", required=True)
    m.add_argument("--new-data", required=True)
    m.add_argument("--patch", required=True)
    m.add_argument("--version", type=int, choices=(3, 4), default=4)
    m.add_argument("--max-run", type=int, default=16)
    m.add_argument("--force")
    m.add_argument("--bad-header", type=int)
    m.add_argument("--expect")
    m.add_argument("--summary")
    s = sub.add_parser("synth")
    s.add_argument("--seed", type=int, default=1)
    s.add_argument("--blocks", type=int, default=96)
    s.add_argument("--source-out", required=True)
    s.add_argument("--target-out", required=True)
    a = ap.parse_args(argv)
    if a.cmd == "make":
        return make(a)
    src, tgt = synth(a.seed, a.blocks)
    with open(a.source_out, "wb") as f:
        f.write(src)
    with open(a.target_out, "wb") as f:
        f.write(tgt)
    return 0


if __name__ == "__main__":
    sys.exit(main())
