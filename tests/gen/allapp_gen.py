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
    "time_bytes": [8 bytes at 0x18: mark1, mark2, year-1900, month, day,
                  hour, minute, second]   (raw; overrides "time")
    "package_name": text,      default "newqmvapk.pkg" when an uninstallable
                               section is given, else "Allapp.pkg"
    "platform": text (at most 8 bytes; 8 means no NUL) | null (no tag)
    "platform_tag": bool,      default: true when "platform" is given
    "uiinfo": {"name": text (at most 240 bytes; 240: no NUL)} |
              {"raw": hex} (the trailer as given) | null,
                               default {"name": "default"} for an
                               interface-bound package; a plain package
                               may carry one too (it is never read)
    "uninstallable_signature": <int>,  default: the main header's signature
    "main": [entry...],
    "uninstallable": [entry...] | null,   null: no section (slot N is 0)
    "lib64": [entry...] | null            null: slot 138 has no marker
  }
  entry: {"name": text, one content source, optional "checksum": <int>}
    "text": str | "hex": str | "lines": [str...] (each ended by "eol",
    default "\\n") | "size": n with "seed": s (random bytes) or "fill":
    byte | "file": path | "data": bytes (Python callers) | "zip": {member:
    content source} (a zip made with zipfile, deflated, fixed dates, mode
    0644; a member "lib/../../x.so" makes a bad library entry) | "apk":
    {"abis": {abi: {lib name: source}}, "members": {...}} (an application:
    AndroidManifest.xml, classes.dex and lib/ABI/NAME, e.g. "abis":
    {"armeabi-v7a": {"libfoo.so": {"size": 5000, "seed": 2}}}) | nothing:
    empty.

Python API (import allapp_gen as g):
  Packages
    build(spec, corrupt=[], scatter=None, fill_reserved=False)
        -> (bytes, summary); write_package(spec, path) -> summary: the same
        bytes streamed to a file (for packages of hundreds of MiB; "size"
        and "file" contents are never held whole).  summary: size, offsets,
        and per section each entry's name, kind, base, offset, dataSize,
        checksum, final_path, app_dir, mode (final mode: 0o644 main and
        uninstallable, 0o777 lib64), lib_members; "recorded": the paths
        the main section records in list.app.
    parse(bytes) -> dict with "problems"; entry_kind(name);
    final_path(section, name) -> (dir, path, app dir) | None (refused).
  Interface binding
    uiinfo_record(name, corrupt=()) -> 256 bytes; uiinfo_valid(rec);
    uiinfo_name(rec) (at most 240 bytes, to the first NUL);
    force_file_name(ui_name=None) -> "NAME.bin" | "forceupdateui.bin";
    force_file(name, corrupt=(), length=256): a force file (length < 256:
        invalid, > 256: junk after a valid record);
    binding_expect(package_record | None, board_record | None, {file name:
        bytes}) -> (0 | -2 | -4, reason): the interface check's answer (a
        package name holding "/" finds no NAME.bin; forceupdateui.bin
        still counts).
  Parameter partition (zeqdata image)
    ZEQ_REGIONS {"install-time": (0x100400, 10), "format-flag": (0x100C00,
        15), "board-ui": (0x103000, 256)}; FORMAT_FLAG_SET
        ("formatesystem!" NUL), FORMAT_FLAG_CLEAR (15 x FF);
    zeqdata_put(path, region, bytes); zeqdata_get(image|path, region);
    zeqdata_changes(before, after) -> changed region names plus
        "0xA-0xB" runs outside them;
    install_time_record(first 64 bytes of the package, mtime=None) -> the
        10 bytes expected at 0x100400 (header time when marked 88 AA with
        year and month not 0, else mtime in UTC); readdata_line(record).
  Scripts
    placement_script(lines, eol="\\n", head="copy user files!") and
    install_script(lines, eol="\\n", head="#!/system/bin/sh") -> bytes;
    placement_plan(bytes), install_plan(bytes | None): status, result and
        the shell commands each line runs (see their docstrings).
  Expected results
    expected_listapp(spec, prior=None, upto=None) -> list.app bytes;
    listapp_bytes(paths), listapp_append(data, path), listapp_read,
        listapp_walk (below);
    bare_package_name(name); unpacked_libs(apk bytes) -> {path below the
        application directory: (mode, bytes)} (armeabi-v7a -> arm);
    expected_install(spec, before=None, unpacklib=True) -> the install
        modelled from the format's rules: ok, failed stage, the tree under
        /oem (path -> (mode, bytes)), application dirs, list.app, deleted
        paths (update-only: pass the first install's result as before),
        the progress texts, the two scripts' plans.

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
  allapp_gen.py make SPEC.json -o OUT.pkg --stream [--summary FILE.json]
    The same package written by write_package (no --corrupt, --scatter,
    --fill-reserved).
  allapp_gen.py uiinfo OUT --name NAME [--corrupt ui-bad-crc|...]
        [--length N]
    Writes a 256-byte interface record (a force file), cut or padded to N.
  allapp_gen.py script placement|install [--crlf] [--head TEXT] OUT LINE...
    Writes a placement script or install script (its usual first line, or
    TEXT) with the lines given.
  allapp_gen.py installtime PKG
    Prints the install-time record expected for PKG (hex) and its
    "readdata(" line (the file's modification time when the header has no
    valid time).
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
import os
import posixpath
import random
import struct
import sys
import time as _time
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
UI_NAME_MAX = 240           # a name of 240 bytes has no NUL
SHARED_SLOTS = 138          # main + uninstallable share slots 0..137
NAME_MAX = 255              # longest name a Linux file system takes

FINAL_MODE = {"main": 0o644, "uninstallable": 0o644, "lib64": 0o777}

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
        eol = src.get("eol", "\n")
        return "".join(line + eol for line in src["lines"]).encode()
    if "size" in src or "file" in src:
        return b"".join(_chunks(src))
    if "zip" in src:
        return _zip_bytes(src["zip"])
    if "apk" in src:
        return _zip_bytes(apk_members(**src["apk"]))
    if "data" in src:
        return bytes(src["data"])
    return b""


CHUNK = 1 << 20        # a multiple of 4: chunked randbytes equal one call's


def _chunks(src):
    """The content of a "size" or "file" source piece by piece, so that
    large entries never sit in memory whole."""
    if "file" in src:
        with open(src["file"], "rb") as f:
            while True:
                b = f.read(CHUNK)
                if not b:
                    return
                yield b
    left = src["size"]
    rnd = None if "fill" in src else random.Random(src.get("seed", 0))
    while left > 0:
        n = min(CHUNK, left)
        yield bytes([src["fill"]]) * n if rnd is None else rnd.randbytes(n)
        left -= n


def _content_len(src):
    if isinstance(src, dict) and "size" in src:
        return src["size"]
    if isinstance(src, dict) and "file" in src:
        return os.path.getsize(src["file"])
    return None


def apk_members(abis=None, members=None):
    """Members of an application archive: a manifest, a small dex and, per
    ABI folder, its libraries as lib/ABI/NAME.  abis: {abi: {lib name:
    content source}}; members: further {member name: content source}."""
    out = {"AndroidManifest.xml": "<manifest/>",
           "classes.dex": {"size": 256, "seed": 9}}
    for abi, libs in (abis or {}).items():
        for lib, src in libs.items():
            out["lib/%s/%s" % (abi, lib)] = src
    out.update(members or {})
    return out


def entry_data(entry):
    return _content(entry)


# -------------------------------------------------------------- records

def section_header(signature, count, time=None, package_name=b"",
                   platform=None, platform_tag=False, fill=False,
                   time_bytes=None):
    junk = b"\x5a" * 8 if fill else bytes(8)
    h = bytearray(HEADER_SIZE)
    struct.pack_into("<I", h, 0x00, signature)
    h[0x04:0x0C] = junk
    struct.pack_into("<I", h, 0x0C, count)
    h[0x10:0x18] = junk
    if time:
        y, mo, d, hh, mi, s = time
        h[0x18:0x20] = bytes([0x88, 0xAA, y - 1900, mo, d, hh, mi, s])
    if time_bytes is not None:
        if len(time_bytes) != 8:
            raise ValueError("time_bytes: 8 bytes (marks, year-1900, month, "
                             "day, hour, minute, second)")
        h[0x18:0x20] = bytes(time_bytes)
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
    if len(nb) > UI_NAME_MAX:
        raise ValueError("interface name longer than %d bytes" % UI_NAME_MAX)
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


def _layout(spec):
    """What a spec says about the package as a whole, checked against the
    table's room: (main, uninst, lib64, signature, interface-bound,
    package name, uninstallable section announced)."""
    main = spec.get("main", [])
    uninst = spec.get("uninstallable")
    lib64 = spec.get("lib64")
    sig = spec.get("signature", "package")
    sig = {"package": PKG_SIGNATURE, "interface": UI_SIGNATURE}.get(sig, sig)
    pname = spec.get("package_name")
    if pname is None:
        pname = "newqmvapk.pkg" if uninst is not None else "Allapp.pkg"
    announces = (pname.encode() + b"\0")[:14] == UNINST_NAME
    # An unannounced section is still written, but no slot points at it.
    uninst_placed = uninst is not None and announces
    n, m, k = len(main), len(uninst or []), len(lib64 or [])
    if n + (1 + m if uninst_placed else 0) > SHARED_SLOTS:
        raise ValueError("main and uninstallable entries need more than "
                         "%d slots" % SHARED_SLOTS)
    if k > SLOTS:
        raise ValueError("64-bit section has more than %d entries" % SLOTS)
    return main, uninst, lib64, sig, sig == UI_SIGNATURE, pname, uninst_placed


def _main_header(spec, sig, count, pname, fill=False):
    platform = spec.get("platform")
    ptag = spec.get("platform_tag", platform is not None)
    return section_header(
        sig, count, spec.get("time"), pname.encode(),
        platform.encode() if platform is not None else None, ptag, fill,
        spec.get("time_bytes"))


def _trailer(spec, interface, kinds=()):
    """The trailing interface record the package description asks for, or b""."""
    ui = spec.get("uiinfo")
    if ui is None and interface:
        ui = {"name": "default"}
    if ui is None:
        return b""
    if "raw" in ui:
        return bytes.fromhex(ui["raw"]) if isinstance(ui["raw"], str) \
            else bytes(ui["raw"])
    return uiinfo_record(ui["name"], kinds)


def build(spec, corrupt=(), scatter=None, fill_reserved=False,
          long_name_length=600):
    """(package bytes, summary dict) for `spec` (see the module text)."""
    cor = _parse_corrupt(corrupt)
    kinds = {k for k, _, _ in cor}
    main, uninst, lib64, sig, interface, pname, uninst_placed = _layout(spec)
    n, m, k = len(main), len(uninst or []), len(lib64 or [])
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
    hsig = sig ^ (1 if "bad-signature" in kinds else 0)
    out[0:HEADER_SIZE] = _main_header(spec, hsig, main_count, pname,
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
    if not trunc and "short-file" not in kinds:
        out += _trailer(spec, interface, kinds)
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

    offsets = {b.key: b.offset for b in blobs}
    return bytes(out), _summary(spec, offsets, len(out), hsig, main_count,
                                pname, uninst_placed, _measure)


def _measure(key, entry):
    data = entry_data(entry)
    return len(data), byte_sum(data), data


def _summary(spec, offsets, size, hsig, main_count, pname, uninst_placed,
             measure):
    """The JSON summary of a package; measure((section, index), entry) gives
    (dataSize, byte sum, data or None when too large to keep)."""
    summary = {"size": size, "signature": hsig, "fileCount": main_count,
               "package_name": pname, "sections": {}, "recorded": []}
    for sec in SECTIONS:
        ents = spec.get(sec, [] if sec == "main" else None)
        if ents is None:
            continue
        info = {"entries": []}
        if ("hdr", sec) in offsets:
            info["header_offset"] = offsets[("hdr", sec)]
        if sec == "uninstallable":
            info["announced"] = uninst_placed
        for i, e in enumerate(ents):
            length, total, data = measure((sec, i), e)
            kind, base = entry_kind(e["name"])
            fp = final_path(sec, e["name"])
            ed = {"name": e["name"], "kind": kind, "base": base,
                  "offset": offsets[(sec, i)], "dataSize": length,
                  "checksum": e.get("checksum", total),
                  "final_path": fp[1] if fp else None,
                  "app_dir": fp[2] if fp else None,
                  "mode": FINAL_MODE[sec]}
            if data is not None and data[:4] == b"PK\3\4":
                with zipfile.ZipFile(io.BytesIO(data)) as z:
                    ed["lib_members"] = [x for x in z.namelist()
                                         if x.startswith("lib")]
            info["entries"].append(ed)
            if sec == "main" and length:
                summary["recorded"].append(fp[1])
        summary["sections"][sec] = info
    return summary


def write_package(spec, path):
    """Writes the package of `spec` to `path` as build() lays it out (no
    corruptions, no scattering), streaming "size" and "file" contents so
    that packages of hundreds of MiB never sit in memory; returns the
    summary."""
    main, uninst, lib64, sig, interface, pname, uninst_placed = _layout(spec)
    n, m, k = len(main), len(uninst or []), len(lib64 or [])
    pieces, offsets, pos = [], {}, HEADER_SIZE + TABLE_SIZE
    small = {}              # key -> content of an entry held in memory
    for sec, ents in (("main", main), ("uninstallable", uninst or []),
                      ("lib64", lib64 or [])):
        if sec == "uninstallable" and uninst is not None:
            hdr = section_header(spec.get("uninstallable_signature", sig), m)
            pieces.append((("hdr", sec), hdr))
        if sec == "lib64" and lib64 is not None:
            hdr = section_header(LIB64_SIGNATURE, k) + bytes(TABLE_SIZE)
            pieces.append((("hdr", sec), hdr))
        for i, e in enumerate(ents):
            pieces.append(((sec, i), e))
    for key, obj in pieces:
        offsets[key] = pos
        if key[0] == "hdr":
            pos += len(obj)
        else:
            length = _content_len(obj)
            if length is None:
                small[key] = entry_data(obj)
                length = len(small[key])
            pos += ENTRY_HEADER + len(obj["name"].encode()) + 1 + length
    table = [0] * SLOTS
    for i in range(n):
        table[i] = offsets[("main", i)]
    if uninst_placed:
        table[n] = offsets[("hdr", "uninstallable")]
        for j in range(m):
            table[n + 1 + j] = offsets[("uninstallable", j)]
    if lib64 is not None:
        table[138], table[139] = LIB64_SIGNATURE, offsets[("hdr", "lib64")]
    measured = {}
    with open(path, "wb") as f:
        f.write(_main_header(spec, sig, n, pname))
        f.write(struct.pack("<140I", *table))
        for key, obj in pieces:
            assert f.tell() == offsets[key]
            if key[0] == "hdr":
                if key[1] == "lib64":
                    lt = [offsets[("lib64", j)] for j in range(k)]
                    obj = obj[:HEADER_SIZE] + struct.pack(
                        "<140I", *(lt + [0] * (SLOTS - k)))
                f.write(obj)
                continue
            name = obj["name"].encode() + b"\0"
            f.write(bytes(ENTRY_HEADER))
            f.write(name)
            length, total = 0, 0
            for b in ([small[key]] if key in small else _chunks(obj)):
                f.write(b)
                length += len(b)
                total += sum(b)
            total &= 0xFFFFFFFF
            end = f.tell()
            f.seek(offsets[key])
            f.write(struct.pack("<III", ENTRY_SIGNATURE, length,
                                obj.get("checksum", total)) + bytes(24) +
                    struct.pack("<I", len(name)))
            f.seek(end)
            measured[key] = (length, total, small.get(key))
        f.write(_trailer(spec, interface))
        size = f.tell()
    return _summary(spec, offsets, size, sig, n, pname, uninst_placed,
                    lambda key, e: measured[key])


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


# -------------------------------------------------- interface binding

FORCE_FILE = "forceupdateui.bin"


def uiinfo_valid(rec):
    """A whole 256-byte record with the right magic, size and CRC-32."""
    return (rec is not None and len(rec) >= UI_SIZE and
            u32(rec, 0) == UI_SIGNATURE and u32(rec, 4) == UI_SIZE and
            u32(rec, 8) == zlib.crc32(rec[16:UI_SIZE]) & 0xFFFFFFFF)


def uiinfo_name(rec):
    """The interface name as the device reads it: at most 240 bytes, ended
    by the first NUL."""
    return _cstr(rec[16:UI_SIZE])


def force_file_name(ui_name=None):
    """Name of the force file for an interface ("NAME.bin"), or the general
    one ("forceupdateui.bin") without a name."""
    return FORCE_FILE if ui_name is None else ui_name + ".bin"


def force_file(name="force", corrupt=(), length=UI_SIZE):
    """Content of a force file: an interface record (its own name is never
    compared), cut to `length` bytes (below 256: invalid) or followed by
    junk up to `length` (still valid: only the first 256 bytes count)."""
    rec = uiinfo_record(name, corrupt)
    if length <= UI_SIZE:
        return rec[:length]
    return rec + bytes((0xC3 + i) & 0xFF for i in range(length - UI_SIZE))


def binding_expect(package_record, board_record=None, files=None):
    """(result, reason) the interface check gives: package_record is the
    package's trailing record (None for a plain package), board_record the
    256 bytes at 0x103000 (None: partition unreadable), files {name:
    content} of the regular files in the update root.  result: 0, -2 (bad
    package record) or -4 (other interface, no valid force file); reason:
    "plain", "same", the force file that decided, or None."""
    files = files or {}
    if package_record is None:
        return 0, "plain"
    if not uiinfo_valid(package_record):
        return -2, None
    name = uiinfo_name(package_record)
    if uiinfo_valid(board_record) and uiinfo_name(board_record) == name:
        return 0, "same"
    own = force_file_name(name)
    # A name with a slash would reach outside the update root: no such file.
    if "/" not in name and own in files:
        return (0 if uiinfo_valid(files[own]) else -4), own
    if FORCE_FILE in files:
        return (0 if uiinfo_valid(files[FORCE_FILE]) else -4), FORCE_FILE
    return -4, None


# -------------------------------------------------- parameter partition

# Records of the install in the parameter partition (zeqdata): offset, size.
ZEQ_REGIONS = {"install-time": (0x100400, 10), "format-flag": (0x100C00, 15),
               "board-ui": (0x103000, UI_SIZE)}
TIME_MAGIC = b"\x55\x66\x55\x66"
FORMAT_FLAG_SET = b"formatesystem!\0"
FORMAT_FLAG_CLEAR = b"\xff" * 15


def install_time_record(header, mtime=None):
    """The 10-byte install-time record for a package whose first 64 bytes
    are `header`: from the header's time fields when both marks (88 AA) are
    there and year and month are not 0, else from `mtime` (the package's
    modification time, seconds) in UTC, the bench's time zone."""
    h = bytes(header[:HEADER_SIZE])
    if h[0x18] == 0x88 and h[0x19] == 0xAA and h[0x1A] and h[0x1B]:
        year, mon, day, hour, mi, sec = h[0x1A:0x20]
    else:
        if mtime is None:
            raise ValueError("the header holds no valid time: give the "
                             "package's modification time")
        t = _time.gmtime(mtime)
        year, mon, day = (t.tm_year - 1900) & 0xFF, t.tm_mon, t.tm_mday
        hour, mi, sec = t.tm_hour, t.tm_min, t.tm_sec
    return TIME_MAGIC + bytes([sec, mi, hour, day, mon, year])


def readdata_line(rec):
    """The "readdata(" console line for an install-time record."""
    return "readdata(%d:%d:%d:%d:%d:%d\n" % (rec[9] + 1900, rec[8], rec[7],
                                            rec[6], rec[5], rec[4])


def zeqdata_put(path, region, data):
    """Writes `data` into the named region of a partition image in place."""
    off, size = ZEQ_REGIONS[region]
    if len(data) > size:
        raise ValueError("%s holds %d bytes" % (region, size))
    with open(path, "r+b") as f:
        f.seek(off)
        f.write(data)


def zeqdata_get(image, region):
    """The named region's bytes from an image (bytes or a path)."""
    off, size = ZEQ_REGIONS[region]
    if isinstance(image, (str, os.PathLike)):
        with open(image, "rb") as f:
            f.seek(off)
            return f.read(size)
    return bytes(image[off:off + size])


def zeqdata_changes(before, after):
    """What differs between two images: the names of the changed regions
    and "0xSTART-0xEND" for every changed run of bytes outside them."""
    if len(before) != len(after):
        return ["size"]
    named, other, run = set(), [], None
    owner = {}
    for name, (off, size) in ZEQ_REGIONS.items():
        for i in range(off, off + size):
            owner[i] = name
    for blk in range(0, len(before), 4096):
        if before[blk:blk + 4096] == after[blk:blk + 4096]:
            continue
        for i in range(blk, min(blk + 4096, len(before))):
            if before[i] == after[i]:
                continue
            if i in owner:
                named.add(owner[i])
            elif run and run[1] == i:
                run[1] = i + 1
            else:
                run = [i, i + 1]
                other.append(run)
    return sorted(named) + ["0x%x-0x%x" % (a, b) for a, b in other]


# -------------------------------------------------------------- scripts

PLACEMENT_SCRIPT = "userinstallpath.txt"
PLACEMENT_HEAD = "copy user files!"
INSTALL_SCRIPT = "/oem/app/tiqa_auto.sh"
INSTALL_HEAD = "#!/system/bin/sh"
SCRIPT_MAX = 4096
VITAL = "/oem/vital-app"


def script_bytes(lines, head, eol="\n"):
    """A script: `head` (None: no first line) and the lines, each ended by
    `eol`."""
    return "".join(x + eol for x in ([head] if head is not None else []) +
                   list(lines)).encode("utf-8", "surrogateescape")


def placement_script(lines, eol="\n", head=PLACEMENT_HEAD):
    return script_bytes(lines, head, eol)


def install_script(lines, eol="\n", head=INSTALL_HEAD):
    return script_bytes(lines, head, eol)


def _c_lines(data):
    """Lines as a line reader hands them out: each up to and with its LF;
    the last may lack one."""
    parts = data.split(b"\n")
    lines = [x + b"\n" for x in parts[:-1]]
    return lines + [parts[-1]] if parts[-1] else lines


def _cut(line):
    """A line's text: up to its first CR or LF (or NUL: it is C text)."""
    for c in (b"\r", b"\n", b"\0"):
        line = line.split(c, 1)[0]
    return line


def placement_plan(data):
    """What the placement script `data` does: {"status", "result", "steps"}.
    status: "ran" (the script is deleted afterwards), "too-big" (over 4096
    bytes), "empty" (no first line; the file stays, result 0),
    "signature" (first line not "copy user files!...").  steps, for the
    file's lines 2 to 61 (later ones are not read): {"line": number in the
    file, "kind": "skip" | "shell" | "place" | "incomplete", "commands":
    the shell commands run}; a placement line "name=dest[:mode]" is cut at
    its first CR or LF before its fields are taken and runs "mv
    /oem/vital-app/NAME DEST " (one trailing blank) and, with a mode,
    "chmod MODE DEST", and gives "name", "dest", "mode"."""
    if len(data) > SCRIPT_MAX:
        return {"status": "too-big", "result": -1, "steps": []}
    lines = _c_lines(data)
    if not lines:
        return {"status": "empty", "result": 0, "steps": []}
    if not _cut(lines[0]).startswith(PLACEMENT_HEAD.encode()):
        return {"status": "signature", "result": -1, "steps": []}
    steps = []
    for no, raw in enumerate(lines[1:61], start=2):
        text = _text(_cut(raw))
        st = {"line": no, "kind": "skip", "commands": []}
        if raw[:1] in (b"\0", b"\r", b"\n", b"#"):
            pass
        elif text.startswith(("mkdir", "cp", "chmod", "mv")):
            st.update(kind="shell", commands=[text])
        else:
            name, eq, rest = text.partition("=")
            dest, _, mode = rest.partition(":")
            if not eq or not name or not dest:
                st["kind"] = "incomplete"
            else:
                st.update(kind="place", name=name, dest=dest,
                          mode=mode or None,
                          commands=["mv %s/%s %s " % (VITAL, name, dest)] +
                          (["chmod %s %s" % (mode, dest)] if mode else []))
        steps.append(st)
    return {"status": "ran", "result": 0, "steps": steps}


def install_plan(data):
    """What the install script does: {"status", "result", "commands"}.
    data None: "absent" (result 0).  "too-big", "empty", "type" (first
    line not "#!/system/bin/sh..."): result -1 and nothing runs; "ran":
    result 0 and "commands" are the non-empty texts of lines 2 to 201.
    The script is deleted in every case but "absent"."""
    if data is None:
        return {"status": "absent", "result": 0, "commands": []}
    if len(data) > SCRIPT_MAX:
        return {"status": "too-big", "result": -1, "commands": []}
    lines = _c_lines(data)
    if not lines:
        return {"status": "empty", "result": -1, "commands": []}
    if not _cut(lines[0]).startswith(INSTALL_HEAD.encode()):
        return {"status": "type", "result": -1, "commands": []}
    cmds = [_text(_cut(x)) for x in lines[1:201]]
    return {"status": "ran", "result": 0, "commands": [c for c in cmds if c]}


# ---------------------------------------------------- expected install

def bare_package_name(name):
    """The entry's name from one character after its first "_com.", or
    None: what the update-only install deletes older copies by."""
    i = name.find("_com.")
    return None if i < 0 else name[i + 1:]


def unpacked_libs(apk):
    """{path below the application directory: (mode, bytes)} that the
    library unpacking leaves: every member whose name begins with "lib"
    (a plain prefix), modes as the archive gives them less umask 022, then
    lib/armeabi-v7a (else lib/armeabi) renamed to lib/arm unless lib/arm
    or lib/arm64 exists.  Raises ValueError for a bad member name (leading
    "/" or "../", or "/../" inside) or an archive that does not open."""
    try:
        z = zipfile.ZipFile(io.BytesIO(apk))
    except zipfile.BadZipFile as e:
        raise ValueError("not an archive: %s" % e)
    out = {}
    with z:
        for zi in z.infolist():
            nm = zi.filename
            if not nm.startswith("lib"):
                continue
            if nm.startswith(("/", "../")) or "/../" in nm:
                raise ValueError("bad member name %r" % nm)
            if nm.endswith("/"):
                continue
            out[nm] = ((zi.external_attr >> 16) & 0o7777 & ~0o022,
                       z.read(zi))
    tops = {x.split("/")[1] for x in out if x.startswith("lib/")
            and x.count("/") >= 2}
    if not tops & {"arm", "arm64"}:
        for abi in ("armeabi-v7a", "armeabi"):
            if abi in tops:
                pre = "lib/%s/" % abi
                out = {("lib/arm/" + x[len(pre):] if x.startswith(pre)
                        else x): v for x, v in out.items()}
                break
    return out


def _under_oem(path):
    return path.startswith("/") and \
        posixpath.normpath(path).startswith("/oem/")


def expected_listapp(spec, prior=None, upto=None):
    """The index after the main section of `spec` installs: `prior` (an
    existing index, for the update-only install) or a fresh one, with a
    record for every non-empty main entry in order (a path recorded once),
    up to entry `upto` (inclusive; None: all)."""
    d = listapp_empty() if prior is None else prior
    for i, e in enumerate(spec.get("main", [])):
        if upto is not None and i > upto:
            break
        if entry_data(e):
            d = listapp_append(d, final_path("main", e["name"])[1])
    return d


def expected_install(spec, before=None, unpacklib=True):
    """Models an install of `spec` from the format's rules, for expected
    values.  before: None (a full install onto an /oem without index) or a
    result of this function (its "index" not None: an update-only install
    over it).  Returns {"ok", "failed" (None, "main:I", "unpack:I",
    "uninstallable", "uninstallable:J", "placement", "lib64:K",
    "install-script"), "tree" {path: (mode or None when not fixed, bytes)}
    of every file the installs leave under /oem (list.app included),
    "dirs" {application directory: 0o755}, "index" (list.app bytes),
    "deleted" (recorded paths the update-only install removed, in order),
    "progress" (the " NN/N:update NAME done.\n" texts in order),
    "placement", "install_script" (their plans)}.  Not modelled: the
    shell lines of both scripts, and what a bad library member leaves."""
    update_only = before is not None and before.get("index") is not None
    tree = dict(before["tree"]) if before else {}
    dirs = dict(before["dirs"]) if before else {}
    index = before["index"] if update_only else listapp_empty()
    res = {"ok": False, "failed": None, "deleted": [], "progress": [],
           "placement": None, "install_script": None}
    main, uninst, lib64, sig, _, _, uninst_placed = _layout(spec)

    def exists(p):
        return p in tree or p in dirs or any(
            k.startswith(p + "/") for k in tree)

    def remove(p):
        for t in (tree, dirs):
            for k in [k for k in t if k == p or k.startswith(p + "/")]:
                del t[k]

    def finish(failed, main_done=True):
        lp = "/oem/app/list.app"
        tree[lp] = (0o644 if main_done else tree.get(lp, (None,))[0], index)
        res.update(ok=failed is None, failed=failed, tree=tree, dirs=dirs,
                   index=index)
        return res

    count = 0
    for i, e in enumerate(main):
        name, data = e["name"], entry_data(e)
        bare = bare_package_name(name) if update_only else None
        for p in (listapp_walk(index) if bare else []):
            if bare in p and _under_oem(p) and exists(p):
                remove(p)
                res["deleted"].append(p)
        d, final, appdir = final_path("main", name)
        if appdir:
            remove(appdir)
            dirs[appdir] = 0o755
        tree[d + "/temp"] = (None, b"")
        count += 1
        if not data:
            continue
        del tree[d + "/temp"]
        tree[final] = (0o644, data)
        index = listapp_append(index, final)
        if e.get("checksum", byte_sum(data)) != byte_sum(data):
            return finish("main:%d" % i, False)
        res["progress"].append(" %2d/%d:update %s done.\n"
                               % (count & 0xFF, len(main), name))
        if appdir and unpacklib:
            try:
                libs = unpacked_libs(data)
            except ValueError:
                return finish("unpack:%d" % i, False)
            for rel, v in libs.items():
                tree[appdir + "/" + rel] = v

    if uninst_placed:
        if spec.get("uninstallable_signature", sig) != sig:
            return finish("uninstallable")
        for j, e in enumerate(uninst):
            name, data = e["name"], entry_data(e)
            fp = final_path("uninstallable", name)
            if fp is None:
                return finish("uninstallable:%d" % j)
            tree[fp[1]] = (0o644, data)
            if e.get("checksum", byte_sum(data)) != byte_sum(data):
                return finish("uninstallable:%d" % j)
            res["progress"].append(" %2d/%d:update %s done.\n"
                                   % (j + 1, len(uninst), name))
        script = VITAL + "/" + PLACEMENT_SCRIPT
        if script in tree:
            plan = res["placement"] = placement_plan(tree[script][1])
            if plan["result"]:
                return finish("placement")
            if plan["status"] == "ran":
                for st in plan["steps"]:
                    src = VITAL + "/" + st.get("name", "")
                    if st["kind"] != "place" or src not in tree:
                        continue
                    dest = st["dest"]
                    if dest.endswith("/") or dest in dirs:
                        dest = dest.rstrip("/") + "/" + st["name"]
                    mode, body = tree.pop(src)
                    try:
                        mode = int(st["mode"], 8) if st["mode"] else mode
                    except ValueError:
                        pass
                    tree[dest] = (mode, body)
                tree.pop(script, None)

    if lib64 is not None:
        for j, e in enumerate(lib64):
            name, data = e["name"], entry_data(e)
            fp = final_path("lib64", name)
            tree[fp[1]] = (0o644, data)
            if e.get("checksum", byte_sum(data)) != byte_sum(data):
                return finish("lib64:%d" % j)
            tree[fp[1]] = (0o777, data)
            res["progress"].append(" %2d/%d:update %s done.\n"
                                   % (j + 1, len(lib64), name))

    if INSTALL_SCRIPT in tree:
        plan = install_plan(tree.pop(INSTALL_SCRIPT)[1])
        res["install_script"] = plan
        if plan["result"]:
            return finish("install-script")
    else:
        res["install_script"] = install_plan(None)
    return finish(None)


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
    mk.add_argument("--stream", action="store_true")
    pa = sub.add_parser("parse")
    pa.add_argument("pkg")
    ui = sub.add_parser("uiinfo")
    ui.add_argument("out")
    ui.add_argument("--name", required=True)
    ui.add_argument("--corrupt", action="append", default=[],
                    choices=("ui-bad-magic", "ui-bad-size", "ui-bad-crc"))
    ui.add_argument("--length", type=int, default=UI_SIZE)
    sc = sub.add_parser("script")
    sc.add_argument("kind", choices=("placement", "install"))
    sc.add_argument("out")
    sc.add_argument("lines", nargs="*")
    sc.add_argument("--crlf", action="store_true")
    sc.add_argument("--head")
    it = sub.add_parser("installtime")
    it.add_argument("pkg")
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
            if a.stream:
                if a.corrupt or a.scatter is not None or a.fill_reserved:
                    raise ValueError("--stream takes no corruption, "
                                     "scattering or filling")
                summary = write_package(spec, a.out)
            else:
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
                f.write(force_file(a.name, a.corrupt, a.length))
        elif a.cmd == "script":
            make = placement_script if a.kind == "placement" \
                else install_script
            kw = {"eol": "\r\n" if a.crlf else "\n"}
            if a.head is not None:
                kw["head"] = a.head
            with open(a.out, "wb") as f:
                f.write(make(a.lines, **kw))
        elif a.cmd == "installtime":
            with open(a.pkg, "rb") as f:
                head = f.read(HEADER_SIZE)
            if len(head) < HEADER_SIZE:
                raise ValueError("%s: no whole header" % a.pkg)
            rec = install_time_record(head, os.stat(a.pkg).st_mtime)
            print(rec.hex())
            print(readdata_line(rec), end="")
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
