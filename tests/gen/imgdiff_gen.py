#!/usr/bin/python3
"""IMGDIFF2 image-patch generator for tests.

An IMGDIFF2 patch is "IMGDIFF2", an i32 chunk count, then chunk records
(normal = type 0, deflate = type 2, raw = type 3); the BSDIFF40 payloads of
normal and deflate chunks follow all the records, in chunk order.  Payloads
are made with Debian's /usr/bin/bsdiff, except where the old or the new data
is empty (that tool cannot map an empty file): those are literal patches
written here (one control triple taking every byte from the extra block).
8-byte record fields are written as full little-endian u64.
Deflate window bits are stored as zlib takes them for raw deflate (negative,
-9 .. -15).

Importable:
    chunks = [normal(src_start, src_len, target_bytes),
              deflate(src_start, src_len, plain_target, level=6, wbits=-15,
                      memlevel=8, strategy=0, method=8),
              raw(data)]
    patch, target = build_patch(source, chunks, corrupt=Corrupt(...))
    src, tgt, chunks = synth(seed, ["normal", "deflate:9:-12", "raw", ...])
    self_check(source, target, patch) raises CheckError on a mismatch

CLI:
  imgdiff_gen.py build --source S --target T -o PATCH --chunk SPEC ... [corrupt]
      SPEC, in target order, covering the whole target:
        normal:TLEN:SOFF:SLEN
        raw:TLEN
        deflate:TLEN:SOFF:SLEN[:LEVEL|auto[:WBITS[:MEMLEVEL[:STRATEGY[:METHOD]]]]]
      A deflate SPEC names a raw-deflate region of the target and one of the
      source; the settings must re-deflate the inflated target region to the
      very same bytes ("auto" tries levels 1-9), else the build fails.
  imgdiff_gen.py synth --seed N --layout TOKENS --source-out S --target-out T
                       -o PATCH [corrupt]
      TOKENS: comma separated normal[:LEN] | raw[:LEN] |
              deflate[:LEVEL[:WBITS[:MEMLEVEL[:STRATEGY]]]]
  imgdiff_gen.py selfcheck [--seed N]
      synthesises patches over levels 1-9, window bits -9..-15, memory levels
      and all strategies, re-deflates every deflate region with Python's zlib
      and bspatches every payload with Debian's bspatch; exit 0 when all match.

Corrupt switches (build and synth):
  --bad-magic              magic "IMGDIFF1"
  --extra-count N          chunk count N larger than the records present
  --truncate K:KEEP        blob ends KEEP bytes into record K (KEEP past the
                           8-byte raw header cuts the raw data); the
                           payloads follow all records, so chunks before K
                           should be raw chunks (or K 0) for the cut record
                           to be the first failure
  --oversize K             chunk K's length one byte too long: the source
                           range of a normal/deflate chunk ends one past
                           the source, a raw chunk's data one past the patch
  --set K:FIELD=VALUE      overwrite a record field of chunk K; FIELD is one of
                           type src_start src_len patch_off expanded_len
                           target_len level method wbits memlevel strategy
                           raw_len (VALUE may be 0x..; 8-byte fields take u64)
"""

import argparse
import bz2
import os
import random
import struct
import subprocess
import sys
import tempfile
import zlib

MAGIC = b"IMGDIFF2"
TYPE_NORMAL, TYPE_DEFLATE, TYPE_RAW = 0, 2, 3
HEADER_SIZE = 12
NORMAL_RECORD = 4 + 3 * 8
DEFLATE_RECORD = 4 + 5 * 8 + 5 * 4
RAW_HEADER = 8

# (name, offset within the record, size) for each record type.
FIELDS = {
    TYPE_NORMAL: [("type", 0, 4), ("src_start", 4, 8), ("src_len", 12, 8),
                  ("patch_off", 20, 8)],
    TYPE_DEFLATE: [("type", 0, 4), ("src_start", 4, 8), ("src_len", 12, 8),
                   ("patch_off", 20, 8), ("expanded_len", 28, 8),
                   ("target_len", 36, 8), ("level", 44, 4), ("method", 48, 4),
                   ("wbits", 52, 4), ("memlevel", 56, 4),
                   ("strategy", 60, 4)],
    TYPE_RAW: [("type", 0, 4), ("raw_len", 4, 4)],
}


class CheckError(Exception):
    pass


# ---------------------------------------------------------------- helpers

def offt(v):
    """BSDIFF40 integer: 8 bytes little-endian, sign and magnitude."""
    return struct.pack("<Q", abs(v) | (1 << 63 if v < 0 else 0))


def literal_bsdiff(new):
    """BSDIFF40 patch that takes every byte from the extra block.

    Debian's bsdiff cannot map an empty file, so patches whose old or new
    data is empty are written here: one control triple (0, len, 0), or none
    for empty new data."""
    ctrl = bz2.compress(offt(0) + offt(len(new)) + offt(0) if new else b"")
    diff = bz2.compress(b"")
    return (b"BSDIFF40" + offt(len(ctrl)) + offt(len(diff)) +
            offt(len(new)) + ctrl + diff + bz2.compress(new))


def bsdiff(old, new):
    """BSDIFF40 patch of old -> new made by Debian's bsdiff."""
    if not old or not new:
        return literal_bsdiff(new)
    with tempfile.TemporaryDirectory() as d:
        o, n, p = (os.path.join(d, x) for x in ("old", "new", "patch"))
        with open(o, "wb") as f:
            f.write(old)
        with open(n, "wb") as f:
            f.write(new)
        subprocess.run(["/usr/bin/bsdiff", o, n, p], check=True)
        with open(p, "rb") as f:
            return f.read()


def bspatch(old, patch):
    """Output of Debian's bspatch for old + patch (used as an oracle)."""
    if not old:
        old = b"\0"   # bspatch cannot map an empty file; a literal patch
                      # never reads old data, so one byte stands in for none
    with tempfile.TemporaryDirectory() as d:
        o, n, p = (os.path.join(d, x) for x in ("old", "new", "patch"))
        with open(o, "wb") as f:
            f.write(old)
        with open(p, "wb") as f:
            f.write(patch)
        subprocess.run(["/usr/bin/bspatch", o, n, p], check=True)
        with open(n, "rb") as f:
            return f.read()


def raw_deflate(data, level=6, method=8, wbits=-15, memlevel=8, strategy=0):
    c = zlib.compressobj(level, method, wbits, memlevel, strategy)
    return c.compress(data) + c.flush(zlib.Z_FINISH)


def raw_deflate_pieces(data, pieces, level, method, wbits, memlevel,
                       strategy):
    """raw_deflate fed in pieces of the given sizes, as a streaming applier
    does; zlib must give the same bytes as one call."""
    c = zlib.compressobj(level, method, wbits, memlevel, strategy)
    out, pos = bytearray(), 0
    for n in pieces:
        out += c.compress(data[pos:pos + n])
        pos += n
    out += c.compress(data[pos:])
    return bytes(out + c.flush(zlib.Z_FINISH))


def raw_inflate(data):
    """Inflate a complete raw-deflate stream; it must fill data exactly."""
    d = zlib.decompressobj(-15)
    out = d.decompress(data) + d.flush()
    if not d.eof or d.unused_data:
        raise CheckError("region is not exactly one raw deflate stream")
    return out


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def i32(v):
    return struct.pack("<i", v)


def u64(v):
    return struct.pack("<Q", v & 0xFFFFFFFFFFFFFFFF)


# ---------------------------------------------------------------- chunks

def normal(src_start, src_len, target):
    return {"type": "normal", "src": (src_start, src_len),
            "target": bytes(target)}


def raw(data):
    return {"type": "raw", "data": bytes(data)}


def deflate(src_start, src_len, plain, level=6, wbits=-15, memlevel=8,
            strategy=0, method=8):
    """A deflate chunk whose target is raw_deflate(plain, settings)."""
    return {"type": "deflate", "src": (src_start, src_len),
            "plain": bytes(plain), "level": level, "method": method,
            "wbits": wbits, "memlevel": memlevel, "strategy": strategy}


def chunk_target(ch):
    """The target bytes a chunk stands for."""
    if ch["type"] == "normal":
        return ch["target"]
    if ch["type"] == "raw":
        return ch["data"]
    return raw_deflate(ch["plain"], ch["level"], ch["method"], ch["wbits"],
                       ch["memlevel"], ch["strategy"])


class Corrupt:
    """Deliberate damage applied to a finished patch."""

    def __init__(self, bad_magic=False, extra_count=0, truncate=None,
                 sets=None, oversize=None):
        self.oversize = oversize          # chunk index
        self.bad_magic = bad_magic
        self.extra_count = extra_count
        self.truncate = truncate          # (chunk index, bytes kept)
        self.sets = sets or []            # [(chunk index, field, value)]


def build_patch(source, chunks, corrupt=None):
    """Return (patch bytes, target bytes) for the chunk list."""
    source = bytes(source)
    records, payloads, target = [], [], bytearray()
    for ch in chunks:
        s, n = ch["src"] if "src" in ch else (0, 0)
        if ch["type"] == "normal":
            if s + n > len(source):
                raise ValueError("normal chunk source outside the source")
            records.append([TYPE_NORMAL, s, n])
            payloads.append(bsdiff(source[s:s + n], ch["target"]))
        elif ch["type"] == "deflate":
            if s + n > len(source):
                raise ValueError("deflate chunk source outside the source")
            expanded = raw_inflate(source[s:s + n]) if n else b""
            records.append([TYPE_DEFLATE, s, n, len(expanded),
                            len(ch["plain"]), ch["level"], ch["method"],
                            ch["wbits"], ch["memlevel"], ch["strategy"]])
            payloads.append(bsdiff(expanded, ch["plain"]))
        elif ch["type"] == "raw":
            records.append([TYPE_RAW, ch["data"]])
            payloads.append(None)
        else:
            raise ValueError("unknown chunk type %r" % ch["type"])
        target += chunk_target(ch)

    sizes = [RAW_HEADER + len(r[1]) if r[0] == TYPE_RAW else
             NORMAL_RECORD if r[0] == TYPE_NORMAL else DEFLATE_RECORD
             for r in records]
    rec_off, pos = [], HEADER_SIZE
    for sz in sizes:
        rec_off.append(pos)
        pos += sz
    blob = bytearray()
    blob += MAGIC + i32(len(records))
    for r, p in zip(records, payloads):
        if r[0] == TYPE_NORMAL:
            blob += i32(r[0]) + u64(r[1]) + u64(r[2]) + u64(pos)
        elif r[0] == TYPE_DEFLATE:
            blob += (i32(r[0]) + u64(r[1]) + u64(r[2]) + u64(pos) +
                     u64(r[3]) + u64(r[4]) +
                     b"".join(i32(v) for v in r[5:10]))
        else:
            blob += i32(r[0]) + i32(len(r[1])) + r[1]
        if p is not None:
            pos += len(p)
    for p in payloads:
        if p is not None:
            blob += p
    assert len(blob) == pos

    if corrupt:
        sets = list(corrupt.sets)
        k = corrupt.oversize
        if k is not None:
            # one byte more than there is: the source range ends one past
            # the old data, the raw data one past the end of the patch
            if records[k][0] == TYPE_RAW:
                sets.append((k, "raw_len", len(blob) - rec_off[k] - 8 + 1))
            else:
                sets.append((k, "src_len", len(source) - records[k][1] + 1))
        for k, field, value in sets:
            kind = records[k][0]
            spec = {f[0]: f for f in FIELDS[kind]}
            if field not in spec:
                raise ValueError("chunk %d has no field %s" % (k, field))
            _, off, size = spec[field]
            enc = u64(value) if size == 8 else u32(value)
            blob[rec_off[k] + off:rec_off[k] + off + size] = enc
        if corrupt.extra_count:
            blob[8:12] = i32(len(records) + corrupt.extra_count)
        if corrupt.bad_magic:
            blob[0:8] = b"IMGDIFF1"
        if corrupt.truncate is not None:
            k, keep = corrupt.truncate
            blob = blob[:rec_off[k] + keep]
    return bytes(blob), bytes(target)


# ---------------------------------------------------------------- parse/check

def parse_records(patch):
    """[(type, {field: value}, record offset)] of a well-formed patch."""
    if patch[:8] != MAGIC:
        raise CheckError("bad magic")
    count = struct.unpack_from("<i", patch, 8)[0]
    out, pos = [], HEADER_SIZE
    for _ in range(max(count, 0)):
        kind = struct.unpack_from("<i", patch, pos)[0]
        if kind not in FIELDS:
            raise CheckError("unknown chunk type %d" % kind)
        vals = {}
        for name, off, size in FIELDS[kind]:
            fmt = "<Q" if size == 8 else "<i"
            vals[name] = struct.unpack_from(fmt, patch, pos + off)[0]
        out.append((kind, vals, pos))
        if kind == TYPE_RAW:
            vals["data"] = patch[pos + 8:pos + 8 + vals["raw_len"]]
            pos += 8 + vals["raw_len"]
        else:
            pos += NORMAL_RECORD if kind == TYPE_NORMAL else DEFLATE_RECORD
    return out, pos


def self_check(source, target, patch):
    """Check a well-formed patch against its source and target.

    Each normal payload is bspatched by Debian's bspatch; each deflate
    chunk's source range is inflated, its payload bspatched, and the result
    re-deflated by Python's zlib with the recorded settings, which must give
    the target's bytes exactly.  Returns the number of chunks of each type.
    """
    recs, end = parse_records(patch)
    offs = sorted(v["patch_off"] for k, v, _ in recs if k != TYPE_RAW)
    bounds = offs + [len(patch)]
    if offs and offs[0] != end:
        raise CheckError("payloads do not follow the records")

    def payload(off):
        return patch[off:bounds[bounds.index(off) + 1]]

    got, counts = bytearray(), {"normal": 0, "deflate": 0, "raw": 0}
    for i, (kind, v, _) in enumerate(recs):
        if kind == TYPE_RAW:
            got += v["data"]
            counts["raw"] += 1
            continue
        s, n = v["src_start"], v["src_len"]
        if s + n > len(source):
            raise CheckError("chunk %d source outside the source" % i)
        if kind == TYPE_NORMAL:
            got += bspatch(source[s:s + n], payload(v["patch_off"]))
            counts["normal"] += 1
            continue
        expanded = raw_inflate(source[s:s + n]) if n else b""
        if len(expanded) != v["expanded_len"]:
            raise CheckError("chunk %d expanded length %d, inflates to %d"
                             % (i, v["expanded_len"], len(expanded)))
        plain = bspatch(expanded, payload(v["patch_off"]))
        if len(plain) != v["target_len"]:
            raise CheckError("chunk %d target length mismatch" % i)
        redone = raw_deflate(plain, v["level"], v["method"], v["wbits"],
                             v["memlevel"], v["strategy"])
        region = target[len(got):len(got) + len(redone)]
        if redone != region:
            raise CheckError("chunk %d does not re-deflate to the target" % i)
        rng = random.Random(len(plain))
        pieces = [rng.randint(1, 40000) for _ in range(len(plain) // 20000)]
        if raw_deflate_pieces(plain, pieces, v["level"], v["method"],
                              v["wbits"], v["memlevel"],
                              v["strategy"]) != region:
            raise CheckError("chunk %d re-deflates differently in pieces" % i)
        if raw_inflate(region) != plain:
            raise CheckError("chunk %d target region does not inflate back"
                             % i)
        got += redone
        counts["deflate"] += 1
    if bytes(got) != bytes(target):
        raise CheckError("patched output differs from the target")
    return counts


# ---------------------------------------------------------------- synth

WORDS = [b"alpha", b"bravo", b"charlie", b"delta", b"echo", b"foxtrot",
         b"golf", b"hotel", b"india", b"juliet", b"kilo", b"lima", b"mike",
         b"\x00\x01\x02\x03", b"\xff" * 7, b"november", b"oscar", b"papa"]


def text(rng, size):
    """Compressible data with matches at many distances."""
    out = bytearray()
    while len(out) < size:
        if out and rng.random() < 0.3:
            back = rng.randint(1, min(len(out), 30000))
            n = rng.randint(3, 60)
            out += out[-back:][:n]
        elif rng.random() < 0.1:
            out += bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 9)))
        else:
            out += rng.choice(WORDS) + b" "
    return bytes(out[:size])


def mutate(rng, data):
    """A near copy: a few bytes changed, inserted and removed."""
    b = bytearray(data)
    for _ in range(rng.randint(1, 8)):
        op = rng.random()
        p = rng.randint(0, len(b))
        if op < 0.5 and b:
            b[min(p, len(b) - 1)] = rng.getrandbits(8)
        elif op < 0.8:
            n = rng.randint(1, 40)
            b[p:p] = bytes(rng.getrandbits(8) for _ in range(n))
        else:
            del b[p:p + rng.randint(1, 40)]
    return bytes(b)


def synth(seed, layout):
    """Random source/target images with the chunk layout given by tokens.

    Returns (source, target, chunks); build_patch(source, chunks) makes the
    patch, whose output is target.
    """
    rng = random.Random(seed)
    source, chunks = bytearray(), []
    for tok in layout:
        parts = tok.split(":")
        kind = parts[0]
        source += bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 64)))
        if kind == "raw":
            n = int(parts[1]) if len(parts) > 1 else rng.randint(1, 300)
            chunks.append(raw(text(rng, n)))
        elif kind == "normal":
            n = int(parts[1]) if len(parts) > 1 else rng.randint(100, 20000)
            old = text(rng, n)
            start = len(source)
            source += old
            chunks.append(normal(start, len(old), mutate(rng, old)))
        elif kind == "deflate":
            num = [int(x, 0) for x in parts[1:]]
            level, wbits, memlevel, strategy = num + [6, -15, 8, 0][len(num):]
            old = text(rng, rng.randint(2000, 60000))
            comp = raw_deflate(old, rng.randint(1, 9))
            start = len(source)
            source += comp
            chunks.append(deflate(start, len(comp), mutate(rng, old), level,
                                  wbits, memlevel, strategy))
        else:
            raise ValueError("unknown layout token %r" % tok)
    source += bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 64)))
    target = b"".join(chunk_target(c) for c in chunks)
    return bytes(source), target, chunks


def selfcheck_cases(seed):
    """Layouts covering every level, window size, memory level, strategy."""
    rng = random.Random(seed)
    cases = [["normal", "deflate:%d" % lv, "raw"] for lv in range(1, 10)]
    for wb in range(-15, -8):
        cases.append(["deflate:%d:%d:%d:%d" % (rng.randint(1, 9), wb,
                                               rng.randint(1, 9),
                                               rng.randint(0, 4))])
    for st in range(0, 5):
        cases.append(["raw:0", "deflate:6:-15:8:%d" % st, "normal"])
    for ml in (1, 5, 9):
        cases.append(["deflate:9:-11:%d:0" % ml, "deflate:1:-15:%d:1" % ml])
    return cases


def run_selfcheck(seed=1):
    failures = 0
    for i, layout in enumerate(selfcheck_cases(seed)):
        src, tgt, chunks = synth(seed * 1000 + i, layout)
        patch, built = build_patch(src, chunks)
        try:
            if built != tgt:
                raise CheckError("build_patch target differs from synth")
            counts = self_check(src, tgt, patch)
            print("ok   %-40s %s" % (",".join(layout), counts))
        except CheckError as e:
            failures += 1
            print("FAIL %-40s %s" % (",".join(layout), e))
    return failures


# ---------------------------------------------------------------- CLI

def parse_chunk_specs(specs, source, target):
    """Turn CLI chunk specs (covering the target in order) into chunks."""
    chunks, pos = [], 0
    for spec in specs:
        p = spec.split(":")
        kind = p[0]
        tlen = int(p[1], 0)
        region = target[pos:pos + tlen]
        if len(region) != tlen:
            raise SystemExit("chunk %r runs past the target" % spec)
        if kind == "raw":
            chunks.append(raw(region))
        elif kind in ("normal", "deflate"):
            soff, slen = int(p[2], 0), int(p[3], 0)
            if kind == "normal":
                chunks.append(normal(soff, slen, region))
            else:
                chunks.append(deflate_from_region(spec, p[4:], soff, slen,
                                                  region))
        else:
            raise SystemExit("unknown chunk kind in %r" % spec)
        pos += tlen
    if pos != len(target):
        raise SystemExit("chunks cover %d of %d target bytes" %
                         (pos, len(target)))
    return chunks


def deflate_from_region(spec, settings, soff, slen, region):
    plain = raw_inflate(region)
    level = settings[0] if settings else "6"
    rest = [int(x, 0) for x in settings[1:]]
    wbits, memlevel, strategy, method = rest + [-15, 8, 0, 8][len(rest):]
    levels = range(1, 10) if level == "auto" else [int(level, 0)]
    for lv in levels:
        if raw_deflate(plain, lv, method, wbits, memlevel, strategy) == region:
            return deflate(soff, slen, plain, lv, wbits, memlevel, strategy,
                           method)
    raise SystemExit("settings of %r do not re-deflate the target region" %
                     spec)


def corrupt_from_args(a):
    sets = []
    for s in a.set or []:
        k, rest = s.split(":", 1)
        field, value = rest.split("=", 1)
        sets.append((int(k), field, int(value, 0)))
    trunc = None
    if a.truncate:
        k, keep = a.truncate.split(":")
        trunc = (int(k), int(keep))
    return Corrupt(a.bad_magic, a.extra_count, trunc, sets, a.oversize)


def add_corrupt_args(p):
    p.add_argument("--bad-magic", action="store_true")
    p.add_argument("--extra-count", type=int, default=0)
    p.add_argument("--truncate", metavar="K:KEEP")
    p.add_argument("--set", action="append", metavar="K:FIELD=VALUE")
    p.add_argument("--oversize", type=int, metavar="K")


def main(argv=None):
    ap = argparse.ArgumentParser(description="IMGDIFF2 patch generator")
    sub = ap.add_subparsers(dest="cmd", required=True)
    b = sub.add_parser("build")
    b.add_argument("--source", required=True)
    b.add_argument("--target", required=True)
    b.add_argument("--chunk", action="append", required=True)
    b.add_argument("-o", "--output", required=True)
    add_corrupt_args(b)
    s = sub.add_parser("synth")
    s.add_argument("--seed", type=int, default=1)
    s.add_argument("--layout", required=True)
    s.add_argument("--source-out", required=True)
    s.add_argument("--target-out", required=True)
    s.add_argument("-o", "--output", required=True)
    add_corrupt_args(s)
    c = sub.add_parser("selfcheck")
    c.add_argument("--seed", type=int, default=1)
    a = ap.parse_args(argv)

    if a.cmd == "selfcheck":
        return 1 if run_selfcheck(a.seed) else 0
    if a.cmd == "build":
        with open(a.source, "rb") as f:
            source = f.read()
        with open(a.target, "rb") as f:
            target = f.read()
        chunks = parse_chunk_specs(a.chunk, source, target)
    else:
        source, target, chunks = synth(a.seed, a.layout.split(","))
        with open(a.source_out, "wb") as f:
            f.write(source)
        with open(a.target_out, "wb") as f:
            f.write(target)
    patch, built = build_patch(source, chunks, corrupt_from_args(a))
    assert built == target
    with open(a.output, "wb") as f:
        f.write(patch)
    return 0


if __name__ == "__main__":
    sys.exit(main())
