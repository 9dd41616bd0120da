#!/usr/bin/python3
"""Application package (Allapp.pkg) and installed-file index (list.app)
fixture generator, with an independent reader of both.

Package layout written: the 64-byte main header at 0, the 140-slot offset
table at 0x40, then the blobs in order (main entries, the uninstallable
section's header and entries, the 64-bit section's header with its own
140-slot table and entries), and for an interface-bound package the 256-byte
interface record (UIINFO) as the last bytes of the file.  Entries are the
40-byte entry header (signature, dataSize, byte-sum checksum, nameLength),
the NUL-terminated name and the data.

Spec (JSON file, or a dict for build()):
  {
    "signature": "package" | "interface" | <int>,   default "package"
    "time": [year, month, day, hour, minute, second] | null   (marks 88 AA)
    "package_name": text,      default "newqmvapk.pkg" when an uninstallable
                               section is given, else "Allapp.pkg"
    "platform": text (at most 8 bytes; 8 means no NUL) | null (no tag)
    "platform_tag": bool,      default: true when "platform" is given
    "uiinfo": {"name": text} | null,  default {"name": "default"} for an
                               interface-bound package
    "uninstallable_signature": <int>,  default: the main header's signature
    "main": [entry...],
    "uninstallable": [entry...] | null,   null: no section (slot N is 0)
    "lib64": [entry...] | null            null: slot 138 has no marker
  }
  entry: {"name": text, one content source, optional "checksum": <int>}
    "text": str | "hex": str | "lines": [str...] (joined with "\\n", ending
    with one) | "size": n with "seed": s (random bytes) or "fill": byte |
    "file": path | "data": bytes (Python callers) | "zip": {member: str |
    {"size":n,"seed":s}} (a zip made with zipfile, deflated, fixed dates;
    e.g. an application with "lib/armeabi-v7a/libx.so") | nothing: empty.

CLI:
  allapp_gen.py make SPEC.json -o OUT.pkg [--corrupt KIND[@SEC:IDX]]...
        [--scatter SEED] [--fill-reserved] [--long-name-length L]
        [--summary FILE.json]
    Writes the package and prints a JSON summary (offsets, counts, each
    entry's kind, checksum and the final path the installers give it,
    and "recorded": the paths the main section records in list.app).
    --scatter SEED lays the blobs out in a random order with random gaps
    (offsets stay right); --fill-reserved fills every field and table slot
    that is not read with junk bytes.
    --corrupt (repeatable; SEC is main, uninstallable or lib64, IDX an
    entry number; entry kinds default to entry 0 of the section, the
    offset kinds given @uninstallable or @lib64 without IDX hit the
    section header's slot) KIND is one of:
      bad-signature        main header signature 0x41504B51
      bad-section-signature  header of the section named (@uninstallable,
                           @lib64) with a wrong signature
      bad-entry-signature  entry signature 0x41504B54
      bad-checksum         entry checksum off by one
      offset-past-end      the entry's slot (or, for @uninstallable /
                           @lib64 without an index, the section header's
                           slot) points 4096 bytes past the end
      offset-straddle      slot points 20 bytes before the end
      offset-low           the section header's slot holds 0x20
      count-too-large      the section's fileCount one more than present
      count-over-table     main fileCount 139, the uninstallable count
                           pushing N+1+M to 139, or lib64 fileCount 141
      truncate-header      the file ends 20 bytes into the entry header
      truncate-name        the file ends inside the entry's name
      truncate-data        the file ends inside the entry's data
                           (truncations move the entry last and drop
                           the UIINFO record)
      short-file           the file is only 40 bytes (no whole header)
      data-size-huge       dataSize 0xFFFFFFF0 (wraps 32-bit sums)
      name-length-past-end nameLength 0xFFFFFF00
      name-no-nul          the name's last byte is "x", not NUL
      empty-name           nameLength 1 (just the NUL)
      name-slash           the name becomes "../../" + name
      long-name            the name padded to L characters (default 600;
                           the kind is kept: "x...x" + name)
      ui-bad-magic, ui-bad-size, ui-bad-crc   the UIINFO record
  allapp_gen.py parse PKG
    Reads a package with the independent reader and prints it as JSON
    (entry data left out); "problems" lists every fault found as
    CODE[@SEC[:IDX]]; exit status 1 when there is any.
  allapp_gen.py uiinfo OUT --name NAME [--corrupt ui-bad-crc|...]
    Writes a 256-byte interface record (a force file).
  allapp_gen.py listapp write [--corrupt KIND] OUT PATH...
    Writes a list.app holding the paths in order (duplicates dropped, as
    the installer appends).  KIND: torn (a path without its tail
    appended), bad-magic, bad-total, offset-outside (last record's offset
    beyond the file), offset-loop (the record before the last points at
    its own end: a walk that follows the offsets blindly never ends).
  allapp_gen.py listapp read FILE [--walk]
    Prints the recorded paths, one a line.  Default: a strict forward
    read (exit 1 and a message on any inconsistency); --walk: the paths
    in the order the installer's backward walk visits them.
"""

import argparse
import io
import json
import random
import struct
import sys
import zipfile
import zlib

PKG_SIGNATURE = 0x41504B50
UI_SIGNATURE = 0x46785569
LIB64_SIGNATURE = 0x4C494236
ENTRY_SIGNATURE = 0x41504B53
PLATFORM_TAG = 0x5074666D
UNINST_NAME = b"newqmvapk.pkg\0"

HEADER_SIZE = 64
TABLE_OFFSET = 0x40
SLOTS = 140
TABLE_SIZE = SLOTS * 4
ENTRY_HEADER = 0x28
UI_SIZE = 256
SHARED_SLOTS = 138          # main + uninstallable share slots 0..137
NAME_MAX = 255              # longest name a Linux file system takes

LIST_MAGIC = 0x504B4749
LIST_MARKER = 0x292A2628

SECTIONS = ("main", "uninstallable", "lib64")
ENTRY_KINDS = ("bad-entry-signature", "bad-checksum", "truncate-header",
               "truncate-name", "truncate-data", "data-size-huge",
               "name-length-past-end", "name-no-nul", "empty-name",
               "name-slash", "long-name")
CORRUPT_KINDS = ENTRY_KINDS + (
    "bad-signature", "bad-section-signature", "offset-past-end",
    "offset-straddle", "offset-low", "count-too-large", "count-over-table",
    "short-file", "ui-bad-magic", "ui-bad-size", "ui-bad-crc")
LISTAPP_CORRUPT = ("torn", "bad-magic", "bad-total", "offset-outside",
                   "offset-loop")


def u32(b, off):
    return struct.unpack_from("<I", b, off)[0]


def byte_sum(data):
    return sum(data) & 0xFFFFFFFF


# ---------------------------------------------------------------- entry kinds

def entry_kind(name):
    """("library"|"application"|"plain", base name or None) of an entry name:
    scanned from the end for a dot at position 1 or more that starts ".so"
    or ".apk" (either case, prefix match); other dots are passed over."""
    for i in range(len(name) - 1, 0, -1):
        if name[i] != ".":
            continue
        rest = name[i + 1:].lower()
        if rest.startswith("so"):
            return "library", None
        if rest.startswith("apk"):
            return "application", name[:i]
    return "plain", None


def final_path(section, name):
    """(directory, final path, application directory or None) that the
    installer gives an entry of `section`; None for a refused entry."""
    kind, base = entry_kind(name)
    if section == "main":
        if kind == "library":
            d, appdir = "/oem/lib", None
        elif kind == "plain":
            d, appdir = "/oem/app", None
        elif base.startswith("ResHolder"):
            d, appdir = "/oem/res", None
        elif base.startswith("SystemUI") or base.startswith("Settings"):
            d = appdir = "/oem/priv-app/" + base
        else:
            d = appdir = "/oem/app/" + base
    else:
        if section == "uninstallable" and kind == "application" and (
                base.startswith("SystemUI") or base.startswith("Settings")):
            return None
        libdir = "/oem/lib" if section == "uninstallable" else "/oem/lib64"
        d, appdir = libdir if kind == "library" else "/oem/vital-app", None
    return d, d + "/" + name, appdir


# -------------------------------------------------------------- content

def _zip_bytes(members):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for mname in sorted(members):
            zi = zipfile.ZipInfo(mname, date_time=(2020, 1, 1, 0, 0, 0))
            zi.compress_type = zipfile.ZIP_DEFLATED
            zi.external_attr = 0o644 << 16
            z.writestr(zi, _content(members[mname]))
    return buf.getvalue()


def _content(src):
    if isinstance(src, str):
        return src.encode()
    if isinstance(src, (bytes, bytearray)):
        return bytes(src)
    if "text" in src:
        return src["text"].encode()
    if "hex" in src:
        return bytes.fromhex(src["hex"])
    if "lines" in src:
        return "".join(line + "\n" for line in src["lines"]).encode()
    if "size" in src:
        if "fill" in src:
            return bytes([src["fill"]]) * src["size"]
        return random.Random(src.get("seed", 0)).randbytes(src["size"])
    if "file" in src:
        with open(src["file"], "rb") as f:
            return f.read()
    if "zip" in src:
        return _zip_bytes(src["zip"])
    if "data" in src:
        return bytes(src["data"])
    return b""


def entry_data(entry):
    return _content(entry)


# -------------------------------------------------------------- records

def section_header(signature, count, time=None, package_name=b"",
                   platform=None, platform_tag=False, fill=False):
    junk = b"\x5a" * 8 if fill else bytes(8)
    h = bytearray(HEADER_SIZE)
    struct.pack_into("<I", h, 0x00, signature)
    h[0x04:0x0C] = junk
    struct.pack_into("<I", h, 0x0C, count)
    h[0x10:0x18] = junk
    if time:
        y, mo, d, hh, mi, s = time
        h[0x18:0x20] = bytes([0x88, 0xAA, y - 1900, mo, d, hh, mi, s])
    if len(package_name) > 20:
        raise ValueError("package name longer than 20 bytes")
    h[0x20:0x20 + len(package_name)] = package_name
    if platform_tag:
        struct.pack_into("<I", h, 0x34, PLATFORM_TAG)
    if platform is not None:
        if len(platform) > 8:
            raise ValueError("platform name longer than 8 bytes")
        h[0x38:0x38 + len(platform)] = platform
    return bytes(h)


def uiinfo_record(name, corrupt=()):
    r = bytearray(UI_SIZE)
    nb = name.encode() if isinstance(name, str) else name
    if len(nb) > 239:
        raise ValueError("interface name longer than 239 bytes")
    r[0x10:0x10 + len(nb)] = nb
    struct.pack_into("<III", r, 0, UI_SIGNATURE, UI_SIZE,
                     zlib.crc32(bytes(r[16:])) & 0xFFFFFFFF)
    if "ui-bad-magic" in corrupt:
        struct.pack_into("<I", r, 0, UI_SIGNATURE ^ 1)
    if "ui-bad-size" in corrupt:
        struct.pack_into("<I", r, 4, 255)
    if "ui-bad-crc" in corrupt:
        struct.pack_into("<I", r, 8, u32(r, 8) ^ 0x80)
    return bytes(r)


class Blob:
    """A placed piece of the file: an entry or a section header."""

    def __init__(self, key, data):
        self.key, self.data, self.offset = key, data, None


def _entry_blob(key, entry, corrupt, fill, long_len):
    name = entry["name"].encode()
    data = entry_data(entry)
    checksum = entry.get("checksum", byte_sum(data))
    if "long-name" in corrupt:
        name = b"x" * max(0, long_len - len(name)) + name
    if "name-slash" in corrupt:
        name = b"../../" + name
    raw_name = name + b"\0"
    name_len = len(raw_name)
    if "empty-name" in corrupt:
        raw_name, name_len = b"\0", 1
    if "name-no-nul" in corrupt:
        raw_name = raw_name[:-1] + b"x"
    if "name-length-past-end" in corrupt:
        name_len = 0xFFFFFF00
    if "bad-checksum" in corrupt:
        checksum = (checksum + 1) & 0xFFFFFFFF
    size = len(data)
    if "data-size-huge" in corrupt:
        size = 0xFFFFFFF0
    sig = ENTRY_SIGNATURE ^ (1 if "bad-entry-signature" in corrupt else 0)
    h = struct.pack("<III", sig, size, checksum) + \
        (b"\x5a" * 24 if fill else bytes(24)) + struct.pack("<I", name_len)
    b = Blob(key, h + raw_name + data)
    b.name_len, b.data_len = len(raw_name), len(data)
    return b


def _parse_corrupt(items):
    """[(kind, section, index)] from KIND[@SEC[:IDX]] texts."""
    out = []
    for it in items or ():
        kind, _, where = it.partition("@")
        if kind not in CORRUPT_KINDS:
            raise ValueError("unknown corrupt kind %r" % kind)
        sec, _, idx = where.partition(":")
        sec = sec or "main"
        if sec not in SECTIONS:
            raise ValueError("unknown section %r" % sec)
        if idx:
            index = int(idx)
        elif kind in ENTRY_KINDS or (sec == "main" and kind.startswith(
                "offset-")):
            index = 0
        else:
            index = None
        out.append((kind, sec, index))
    return out


def build(spec, corrupt=(), scatter=None, fill_reserved=False,
          long_name_length=600):
    """(package bytes, summary dict) for `spec` (see the module text)."""
    cor = _parse_corrupt(corrupt)
    kinds = {k for k, _, _ in cor}
    main = spec.get("main", [])
    uninst = spec.get("uninstallable")
    lib64 = spec.get("lib64")
    sig = spec.get("signature", "package")
    sig = {"package": PKG_SIGNATURE, "interface": UI_SIGNATURE}.get(sig, sig)
    interface = sig == UI_SIGNATURE
    pname = spec.get("package_name")
    if pname is None:
        pname = "newqmvapk.pkg" if uninst is not None else "Allapp.pkg"
    announces = (pname.encode() + b"\0")[:14] == UNINST_NAME
    if uninst is not None and not announces:
        uninst_placed = False        # present in the file but not announced
    else:
        uninst_placed = uninst is not None
    n, m = len(main), len(uninst or [])
    k = len(lib64 or [])
    if n + (1 + m if uninst_placed else 0) > SHARED_SLOTS:
        raise ValueError("main and uninstallable entries need more than "
                         "%d slots" % SHARED_SLOTS)
    if k > SLOTS:
        raise ValueError("64-bit section has more than %d entries" % SLOTS)
    for sec, ents in (("main", main), ("uninstallable", uninst or []),
                      ("lib64", lib64 or [])):
        for kd, s, idx in cor:
            if kd in ENTRY_KINDS and s == sec and not idx < len(ents):
                raise ValueError("%s: no entry %s:%d" % (kd, sec, idx))

    present = {"main": True, "uninstallable": uninst_placed,
               "lib64": lib64 is not None}
    for kd, s, idx in cor:
        if not present[s]:
            raise ValueError("%s: no %s section in the package" % (kd, s))
        if kd in ("bad-section-signature", "offset-low") and s == "main" \
                and idx is None:
            raise ValueError("%s needs @uninstallable or @lib64" % kd)
        if kd.startswith("count-") and idx is not None:
            raise ValueError("%s takes a section, not an entry" % kd)
        if kd.startswith("ui-") and not (interface or spec.get("uiinfo")):
            raise ValueError("%s: the package has no interface record" % kd)

    def targets(sec, idx):
        return {kd for kd, s, i in cor if s == sec and i == idx}

    blobs = []
    for sec, ents in (("main", main), ("uninstallable", uninst or []),
                      ("lib64", lib64 or [])):
        if sec == "uninstallable" and uninst is not None:
            count = m + (1 if ("count-too-large", sec, None) in cor else 0)
            if ("count-over-table", sec, None) in cor:
                count = SHARED_SLOTS - n
            usig = spec.get("uninstallable_signature", sig)
            if ("bad-section-signature", sec, None) in cor:
                usig ^= 1
            blobs.append(Blob(("hdr", sec), section_header(
                usig, count, fill=fill_reserved)))
        if sec == "lib64" and lib64 is not None:
            count = k + (1 if ("count-too-large", sec, None) in cor else 0)
            if ("count-over-table", sec, None) in cor:
                count = SLOTS + 1
            lsig = LIB64_SIGNATURE ^ (
                1 if ("bad-section-signature", sec, None) in cor else 0)
            blobs.append(Blob(("hdr", sec), section_header(
                lsig, count, fill=fill_reserved) + bytes(TABLE_SIZE)))
        for i, e in enumerate(ents):
            blobs.append(_entry_blob((sec, i), e, targets(sec, i),
                                     fill_reserved, long_name_length))

    trunc = [(kd, s, i) for kd, s, i in cor if kd.startswith("truncate-")]
    if len(trunc) > 1:
        raise ValueError("only one truncation at a time")
    order = list(blobs)
    rnd = random.Random(scatter) if scatter is not None else None
    if rnd:
        rnd.shuffle(order)
    if trunc:
        tb = next(b for b in order if b.key == trunc[0][1:])
        order.remove(tb)
        order.append(tb)

    out = bytearray(HEADER_SIZE + TABLE_SIZE)
    for b in order:
        if rnd:
            out += rnd.randbytes(rnd.randrange(0, 65))
        b.offset = len(out)
        out += b.data
    by_key = {b.key: b for b in blobs}

    # Main header and table.
    table = [0] * SLOTS
    if fill_reserved:
        table = [0xA5A5A5A5 - s for s in range(SLOTS)]
    for i in range(n):
        table[i] = by_key[("main", i)].offset
    if uninst_placed:
        table[n] = by_key[("hdr", "uninstallable")].offset
        for j in range(m):
            table[n + 1 + j] = by_key[("uninstallable", j)].offset
    if lib64 is not None:
        table[138] = LIB64_SIGNATURE
        lh = by_key[("hdr", "lib64")]
        table[139] = lh.offset
        lt = [0xA5A5A5A5 - s if fill_reserved else 0 for s in range(SLOTS)]
        for j in range(k):
            lt[j] = by_key[("lib64", j)].offset
        struct.pack_into("<140I", out, lh.offset + HEADER_SIZE, *lt)
    struct.pack_into("<140I", out, TABLE_OFFSET, *table)

    main_count = n + (1 if ("count-too-large", "main", None) in cor else 0)
    if ("count-over-table", "main", None) in cor:
        main_count = SHARED_SLOTS + 1
    platform = spec.get("platform")
    ptag = spec.get("platform_tag", platform is not None)
    hsig = sig ^ (1 if "bad-signature" in kinds else 0)
    out[0:HEADER_SIZE] = section_header(
        hsig, main_count, spec.get("time"), pname.encode(),
        platform.encode() if platform is not None else None, ptag,
        fill_reserved)

    def slot_of(sec, idx):
        """(table base, slot) holding the offset of (sec, idx)."""
        if idx is None:
            if sec == "uninstallable":
                return TABLE_OFFSET, n
            if sec == "lib64":
                return TABLE_OFFSET, 139
            raise ValueError("give an entry for the main section")
        if sec == "main":
            return TABLE_OFFSET, idx
        if sec == "uninstallable":
            return TABLE_OFFSET, n + 1 + idx
        return by_key[("hdr", "lib64")].offset + HEADER_SIZE, idx

    # Trailing interface record, then what depends on the final size.
    ui = spec.get("uiinfo")
    if ui is None and interface:
        ui = {"name": "default"}
    if ui is not None and not trunc and "short-file" not in kinds:
        out += uiinfo_record(ui["name"], kinds)
    for kd, s, i in cor:
        if kd in ("offset-past-end", "offset-straddle", "offset-low"):
            base, slot = slot_of(s, i)
            val = {"offset-past-end": len(out) + 4096,
                   "offset-straddle": len(out) - 20,
                   "offset-low": 0x20}[kd]
            struct.pack_into("<I", out, base + 4 * slot, val)
    if trunc:
        kd = trunc[0][0]
        tb = by_key[trunc[0][1:]]
        cut = {"truncate-header": 20,
               "truncate-name": ENTRY_HEADER + tb.name_len // 2,
               "truncate-data": ENTRY_HEADER + tb.name_len
               + tb.data_len // 2}[kd]
        if kd == "truncate-name" and tb.name_len < 2:
            raise ValueError("truncate-name needs a name")
        if kd == "truncate-data" and tb.data_len < 2:
            raise ValueError("truncate-data needs 2 data bytes or more")
        del out[tb.offset + cut:]
    if "short-file" in kinds:
        del out[40:]

    summary = {"size": len(out), "signature": hsig, "fileCount": main_count,
               "package_name": pname, "sections": {}, "recorded": []}
    for sec, ents in (("main", main), ("uninstallable", uninst),
                      ("lib64", lib64)):
        if ents is None:
            continue
        info = {"entries": []}
        if ("hdr", sec) in by_key:
            info["header_offset"] = by_key[("hdr", sec)].offset
        if sec == "uninstallable":
            info["announced"] = uninst_placed
        for i, e in enumerate(ents):
            data = entry_data(e)
            kind, base = entry_kind(e["name"])
            fp = final_path(sec, e["name"])
            ed = {"name": e["name"], "kind": kind, "base": base,
                  "offset": by_key[(sec, i)].offset, "dataSize": len(data),
                  "checksum": e.get("checksum", byte_sum(data)),
                  "final_path": fp[1] if fp else None,
                  "app_dir": fp[2] if fp else None}
            if data[:4] == b"PK\3\4":
                with zipfile.ZipFile(io.BytesIO(data)) as z:
                    ed["lib_members"] = [x for x in z.namelist()
                                         if x.startswith("lib")]
            info["entries"].append(ed)
            if sec == "main" and data:
                summary["recorded"].append(fp[1])
        summary["sections"][sec] = info
    return bytes(out), summary


# -------------------------------------------------------------- reader

def _text(b):
    return b.decode("utf-8", "surrogateescape")


def _cstr(b):
    return _text(b.split(b"\0", 1)[0])


def _read_header(b, off):
    h = b[off:off + HEADER_SIZE]
    r = {"signature": u32(h, 0), "fileCount": u32(h, 0x0C)}
    r["time"] = (None if h[0x18:0x1A] != b"\x88\xaa" else
                 [h[0x1A] + 1900, h[0x1B], h[0x1C], h[0x1D], h[0x1E],
                  h[0x1F]])
    r["packageName"] = _cstr(h[0x20:0x34])
    r["announces_uninstallable"] = h[0x20:0x2E] == UNINST_NAME
    r["platformTag"] = u32(h, 0x34)
    r["platformName"] = _cstr(h[0x38:0x40])
    return r


def _read_entry(b, off, where, problems):
    e = {"offset": off}
    if off + ENTRY_HEADER > len(b):
        problems.append("offset-range@" + where)
        return None
    sig, size, checksum = struct.unpack_from("<III", b, off)
    name_len = u32(b, off + 0x24)
    e.update(signature=sig, dataSize=size, checksum=checksum,
             nameLength=name_len)
    if sig != ENTRY_SIGNATURE:
        problems.append("entry-signature@" + where)
        return e
    start = off + ENTRY_HEADER
    if start + name_len > len(b):
        problems.append("name-range@" + where)
        return e
    raw = b[start:start + name_len]
    if name_len < 1 or raw[-1] != 0 or raw.index(0) != name_len - 1:
        problems.append("name-nul@" + where)
    name = raw.split(b"\0", 1)[0]
    e["name"] = _text(name)
    if not name:
        problems.append("name-empty@" + where)
    elif b"/" in name or name in (b".", b".."):
        problems.append("name-directory@" + where)
    if len(name) > NAME_MAX:
        problems.append("name-overlong@" + where)
    e["kind"] = entry_kind(e["name"])[0]
    dstart = start + name_len
    if dstart + size > len(b):
        problems.append("data-range@" + where)
        return e
    e["data"] = b[dstart:dstart + size]
    e["sum"] = byte_sum(e["data"])
    if e["sum"] != checksum:
        problems.append("checksum@" + where)
    return e


def parse(b):
    """Reads a package on its own terms; returns a dict whose "problems"
    lists every fault found (empty for a sound package)."""
    p = []
    r = {"size": len(b), "problems": p, "main": [], "uninstallable": None,
         "lib64": None, "uiinfo": None}
    if len(b) < HEADER_SIZE + TABLE_SIZE:
        p.append("short-file")
        return r
    h = r["header"] = _read_header(b, 0)
    if h["signature"] not in (PKG_SIGNATURE, UI_SIGNATURE):
        p.append("header-signature")
    table = list(struct.unpack_from("<140I", b, TABLE_OFFSET))
    n = h["fileCount"]
    if n > SHARED_SLOTS:
        p.append("count-over-table@main")
        return r
    for i in range(n):
        r["main"].append(_read_entry(b, table[i], "main:%d" % i, p))
    if h["announces_uninstallable"]:
        off = table[n] if n < SHARED_SLOTS else 0
        sec = {"header_offset": off, "entries": []}
        r["uninstallable"] = sec
        if off < TABLE_OFFSET or off + HEADER_SIZE > len(b):
            p.append("offset-range@uninstallable")
        else:
            sh = sec["header"] = _read_header(b, off)
            want = (h["signature"] if h["signature"] == UI_SIGNATURE
                    else PKG_SIGNATURE)
            if sh["signature"] != want:
                p.append("section-signature@uninstallable")
            elif n + 1 + sh["fileCount"] > SHARED_SLOTS:
                p.append("count-over-table@uninstallable")
            else:
                for j in range(sh["fileCount"]):
                    sec["entries"].append(_read_entry(
                        b, table[n + 1 + j], "uninstallable:%d" % j, p))
    if table[138] == LIB64_SIGNATURE:
        off = table[139]
        sec = {"header_offset": off, "entries": []}
        r["lib64"] = sec
        if off < TABLE_OFFSET or off + HEADER_SIZE + TABLE_SIZE > len(b):
            p.append("offset-range@lib64")
        else:
            sh = sec["header"] = _read_header(b, off)
            lt = struct.unpack_from("<140I", b, off + HEADER_SIZE)
            if sh["signature"] != LIB64_SIGNATURE:
                p.append("section-signature@lib64")
            elif sh["fileCount"] > SLOTS:
                p.append("count-over-table@lib64")
            else:
                for j in range(sh["fileCount"]):
                    sec["entries"].append(_read_entry(
                        b, lt[j], "lib64:%d" % j, p))
    if h["signature"] == UI_SIGNATURE:
        ui = b[-UI_SIZE:]
        r["uiinfo"] = {"magic": u32(ui, 0), "size": u32(ui, 4),
                       "checksum": u32(ui, 8), "name": _cstr(ui[16:])}
        if u32(ui, 0) != UI_SIGNATURE:
            p.append("uiinfo-magic")
        if u32(ui, 4) != UI_SIZE:
            p.append("uiinfo-size")
        if u32(ui, 8) != zlib.crc32(ui[16:]) & 0xFFFFFFFF:
            p.append("uiinfo-crc")
    return r


# -------------------------------------------------------------- list.app

class ListAppError(ValueError):
    pass


def listapp_empty():
    return struct.pack("<IIII", LIST_MAGIC, 16, 0, 0)


def listapp_append(data, path):
    """The index after the installer appends `path` (nothing when the
    backward walk already finds it)."""
    if path in listapp_walk(data):
        return data
    pb = path.encode()
    off = len(data)
    rec = pb + b"\0" + struct.pack("<III", len(pb) + 1, off, LIST_MARKER)
    _, total, res, count = struct.unpack_from("<IIII", data, 0)
    head = struct.pack("<IIII", LIST_MAGIC, total + len(rec), res, count + 1)
    return head + data[16:] + rec


def listapp_bytes(paths, corrupt=None):
    d = listapp_empty()
    for p in paths:
        d = listapp_append(d, p)
    if corrupt is None:
        return d
    if corrupt not in LISTAPP_CORRUPT:
        raise ValueError("unknown list.app corruption %r" % corrupt)
    d = bytearray(d)
    if corrupt == "torn":
        d += b"/oem/app/torn.apk\0" + struct.pack("<I", 18)
    elif corrupt == "bad-magic":
        d[0] ^= 0xFF
    elif corrupt == "bad-total":
        struct.pack_into("<I", d, 4, u32(d, 4) + 1)
    else:
        recs = _forward(bytes(d))
        need = 1 if corrupt == "offset-outside" else 2
        if len(recs) < need:
            raise ValueError("%s needs %d records" % (corrupt, need))
        start, end, _ = recs[-need]
        val = len(d) + 100 if corrupt == "offset-outside" else end
        struct.pack_into("<I", d, end - 8, val)
    return bytes(d)


def _forward(d):
    """[(start, end, path)] read from the front; raises ListAppError."""
    if len(d) < 16:
        raise ListAppError("shorter than its header")
    magic, total, _, count = struct.unpack_from("<IIII", d, 0)
    if magic != LIST_MAGIC:
        raise ListAppError("magic 0x%08x" % magic)
    if total != len(d):
        raise ListAppError("totalLength %d, file %d bytes" % (total, len(d)))
    recs, pos = [], 16
    while pos < len(d):
        z = d.find(b"\0", pos)
        if z < 0 or z + 13 > len(d):
            raise ListAppError("record at %d torn" % pos)
        ln, off, mk = struct.unpack_from("<III", d, z + 1)
        if ln != z + 1 - pos or off != pos or mk != LIST_MARKER:
            raise ListAppError("record at %d: length %d offset %d marker "
                               "0x%08x" % (pos, ln, off, mk))
        recs.append((pos, z + 13, _text(d[pos:z])))
        pos = z + 13
    if len(recs) != count:
        raise ListAppError("recordCount %d, %d records" % (count, len(recs)))
    return recs


def listapp_read(d):
    """Recorded paths in order; raises ListAppError on any inconsistency."""
    return [p for _, _, p in _forward(d)]


def listapp_walk(d):
    """Paths in the order the installer's backward walk visits them.  A
    record whose offset does not lie before its own marker ends the walk
    (followed blindly, such an offset repeats the same record forever)."""
    out, end = [], len(d)
    if end < 25:
        return out
    while True:
        m = None
        if end >= 4 and u32(d, end - 4) == LIST_MARKER:
            m = end - 4
        else:
            for pos in range(end - 5, 15, -1):
                if u32(d, pos) == LIST_MARKER:
                    m = pos
                    break
        if m is None or m < 25:
            return out
        off = u32(d, m - 4)
        if off >= len(d) or off >= m:
            return out
        out.append(_cstr(d[off:]))
        if off - 4 <= 16:
            return out
        end = off


# -------------------------------------------------------------- CLI

def _jsonable(r):
    if isinstance(r, dict):
        return {k: _jsonable(v) for k, v in r.items() if k != "data"}
    if isinstance(r, list):
        return [_jsonable(v) for v in r]
    return r


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    mk = sub.add_parser("make")
    mk.add_argument("spec")
    mk.add_argument("-o", "--out", required=True)
    mk.add_argument("--corrupt", action="append", default=[])
    mk.add_argument("--scatter", type=int)
    mk.add_argument("--fill-reserved", action="store_true")
    mk.add_argument("--long-name-length", type=int, default=600)
    mk.add_argument("--summary")
    pa = sub.add_parser("parse")
    pa.add_argument("pkg")
    ui = sub.add_parser("uiinfo")
    ui.add_argument("out")
    ui.add_argument("--name", required=True)
    ui.add_argument("--corrupt", action="append", default=[],
                    choices=("ui-bad-magic", "ui-bad-size", "ui-bad-crc"))
    la = sub.add_parser("listapp")
    lsub = la.add_subparsers(dest="lcmd", required=True)
    lw = lsub.add_parser("write")
    lw.add_argument("out")
    lw.add_argument("paths", nargs="*")
    lw.add_argument("--corrupt", choices=LISTAPP_CORRUPT)
    lr = lsub.add_parser("read")
    lr.add_argument("file")
    lr.add_argument("--walk", action="store_true")
    a = ap.parse_args(argv)

    try:
        if a.cmd == "make":
            with open(a.spec) as f:
                spec = json.load(f)
            data, summary = build(spec, a.corrupt, a.scatter,
                                  a.fill_reserved, a.long_name_length)
            with open(a.out, "wb") as f:
                f.write(data)
            text = json.dumps(summary, indent=1)
            if a.summary:
                with open(a.summary, "w") as f:
                    f.write(text + "\n")
            print(text)
        elif a.cmd == "parse":
            with open(a.pkg, "rb") as f:
                r = parse(f.read())
            print(json.dumps(_jsonable(r), indent=1))
            return 1 if r["problems"] else 0
        elif a.cmd == "uiinfo":
            with open(a.out, "wb") as f:
                f.write(uiinfo_record(a.name, a.corrupt))
        elif a.lcmd == "write":
            with open(a.out, "wb") as f:
                f.write(listapp_bytes(a.paths, a.corrupt))
        else:
            with open(a.file, "rb") as f:
                d = f.read()
            for p in (listapp_walk(d) if a.walk else listapp_read(d)):
                print(p)
    except (ValueError, OSError) as e:
        print("allapp_gen: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
