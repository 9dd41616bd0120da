#!/usr/bin/python3
"""Compiled-cache snapshot ("generate pack") fixture generator and reader:
dalcheckfile.bin / extappfile.bin in the update root's folder generate.

Pack: a 48-byte header (16 reserved zero bytes; "make_updates" and four
zero bytes; u32 checksum of /oem/app/list.app; u32 body checksum; u32 size
of the packed tree in KB, twice), then records back to back to the end of
the file.  File record: u32 marker 0x292A2628, the 104-byte status block,
u32 path length n, n path bytes (no NUL), u32 data length m, m data bytes.
Directory record: u32 marker 0x292A2A28, status, u32 n, n path bytes.  All
integers little-endian.  Status block (32-bit ARM stat64): 0 st_dev (8),
8 pad (4), 12 st_ino low 32 bits, 16 st_mode, 20 st_nlink, 24 st_uid, 28
st_gid, 32 st_rdev (8), 40 pad (8), 48 st_size (8), 56 st_blksize, 60 pad
(4), 64 st_blocks (8), 72/80/88 atime/mtime/ctime (seconds, nanoseconds),
96 st_ino (8).  Word checksum: the sum modulo 2^32 of the data read as
little-endian u32 words, a last group of 1 to 3 bytes padded with zeros.
Checksum of a path: a file adds the word checksum of its content (1 when
its size is 0; nothing when it cannot be read), a directory the checksums
of its entries.

Python API (import snapshot_gen as s):
  word_checksum(bytes); content_checksum(bytes) (1 for no bytes: what
      list.app's checksum is for its content); path_checksum(host path).
  stat_block(mode=0o100644, uid=0, gid=0, **fields) -> 104 bytes (fields:
      dev, ino, nlink, rdev, size, blksize, blocks, atime, mtime, ctime,
      each time a (seconds, nanoseconds) pair); stat_of(os.stat_result);
      read_stat(bytes) -> dict of the fields.
  record(spec) -> bytes, spec a dict: {"path": str|bytes, "data": bytes}
      (file) or {"path", "dir": True}; optional "mode", "uid", "gid" (or a
      whole "status" block), and for odd records "marker", "path_length"
      and "data_length" (stored in place of the true ones), "cut" (keep
      only that many bytes of the record).
  pack(records, list_checksum=0, size_kb=0, size_kb2=None,
      body_checksum=None, reserved=bytes(16), tag=TAG, trailing=b"") ->
      bytes; records are specs or record bytes; the body checksum is
      computed over the body as written unless given.
  pack_tree(host dir, root="/data/dalvik-cache", list_checksum=0) -> the
      pack the builder makes of that tree (non-directory entries, lstat
      status, content read through links; unreadable entries left out),
      its size the tree's 512-byte blocks halved.
  tamper(pack bytes, kind, at=None) -> bytes; kind: "body-byte" (one body
      byte changed, at `at` or the last; stored checksum kept),
      "bad-checksum" (stored body checksum + 1), "list-checksum" (stored
      list checksum + 1), "truncate" (cut at length `at`, the body
      checksum made right again so only the record read fails),
      "short-header" (40 bytes left); refresh(pack bytes) recomputes the
      body checksum.
  read_pack(bytes, dirs=True) -> {"header", "body_sum", "records": [{"kind",
      "offset", "status" (dict), "path" (bytes), "data"}], "end",
      "problems"}: read to the end of the file or the first marker that is
      not a record's (dirs=False: directory records end it, as they do in
      dalcheckfile.bin); problems: short-header, reserved, tag,
      body-checksum, sizes-differ, marker@OFFSET, truncated@I,
      path-long@I (a file path over 351 bytes, a directory path over 511).
  expected_restore(dal bytes | None, ext bytes | None, list_app bytes |
      None) -> {"result": step result 0|1, "unpack": None|0|1|2, "files":
      {path: {"mode", "uid", "gid", "data"}}, "dirs": {path: {...}},
      "tmp": {path.tmp: bytes copied}}: the restore modelled from the
      format's rules (space checks left to the test; a record path taken
      as the bytes stored, which must hold no NUL).

CLI:
  snapshot_gen.py tree DIR -o PACK [--root R] [--list-app FILE]
  snapshot_gen.py read PACK [--no-dirs]    JSON; exit 1 on problems
  snapshot_gen.py tamper PACK KIND -o OUT [--at N]
  snapshot_gen.py checksum PATH            the path checksum in hex
"""

import argparse
import array
import json
import os
import stat
import struct
import sys

FILE_MARKER = 0x292A2628
DIR_MARKER = 0x292A2A28
HEADER = 48
STAT_SIZE = 104
TAG = b"make_updates\0\0\0\0"
MAX_FILE_PATH = 351          # "%s.tmp" must fit 356 bytes
MAX_DIR_PATH = 511
PIECE = 0x400000
WORD = next(c for c in "IL" if array.array(c).itemsize == 4)


def word_checksum(data):
    mv = memoryview(data).cast("B")
    whole = len(mv) // 4 * 4
    total = 0
    for pos in range(0, whole, PIECE):
        words = array.array(WORD)
        words.frombytes(mv[pos:min(pos + PIECE, whole)])
        if sys.byteorder == "big":
            words.byteswap()
        total += sum(words)
    total += int.from_bytes(mv[whole:], "little")
    return total & 0xFFFFFFFF


def content_checksum(data):
    """A regular file's share of a path checksum, from its content."""
    return word_checksum(data) if data else 1


def path_checksum(path):
    try:
        st = os.lstat(path)
    except OSError:
        return 0
    if stat.S_ISDIR(st.st_mode):
        try:
            names = os.listdir(path)
        except OSError:
            return 0
        return sum(path_checksum("%s/%s" % (path, n))
                   for n in names) & 0xFFFFFFFF
    try:
        if os.stat(path).st_size <= 0:
            return 1
    except OSError:
        return 1
    total = 0
    try:
        with open(path, "rb") as f:
            while True:
                b = f.read(PIECE)
                if not b:
                    break
                total += word_checksum(b)
    except OSError:
        return 0
    return total & 0xFFFFFFFF


# ---------------------------------------------------------------- status

def stat_block(mode=0o100644, uid=0, gid=0, dev=0, ino=0, nlink=1, rdev=0,
               size=0, blksize=4096, blocks=0, atime=(0, 0), mtime=(0, 0),
               ctime=(0, 0)):
    b = bytearray(STAT_SIZE)
    struct.pack_into("<Q", b, 0, dev)
    struct.pack_into("<IIIII", b, 12, ino & 0xFFFFFFFF, mode, nlink, uid,
                     gid)
    struct.pack_into("<Q", b, 32, rdev)
    struct.pack_into("<Q", b, 48, size)
    struct.pack_into("<I", b, 56, blksize)
    struct.pack_into("<Q", b, 64, blocks)
    struct.pack_into("<6I", b, 72, *atime, *mtime, *ctime)
    struct.pack_into("<Q", b, 96, ino)
    return bytes(b)


def stat_of(st):
    def ts(sec, ns):
        return int(sec) & 0xFFFFFFFF, ns % 1000000000
    return stat_block(
        st.st_mode, st.st_uid, st.st_gid, st.st_dev, st.st_ino, st.st_nlink,
        st.st_rdev, st.st_size, st.st_blksize, st.st_blocks,
        ts(st.st_atime, st.st_atime_ns), ts(st.st_mtime, st.st_mtime_ns),
        ts(st.st_ctime, st.st_ctime_ns))


def read_stat(b):
    ino_low, mode, nlink, uid, gid = struct.unpack_from("<5I", b, 12)
    t = struct.unpack_from("<6I", b, 72)
    return {"dev": struct.unpack_from("<Q", b, 0)[0], "ino_low": ino_low,
            "mode": mode, "nlink": nlink, "uid": uid, "gid": gid,
            "rdev": struct.unpack_from("<Q", b, 32)[0],
            "size": struct.unpack_from("<Q", b, 48)[0],
            "blksize": struct.unpack_from("<I", b, 56)[0],
            "blocks": struct.unpack_from("<Q", b, 64)[0],
            "atime": list(t[0:2]), "mtime": list(t[2:4]),
            "ctime": list(t[4:6]), "ino": struct.unpack_from("<Q", b, 96)[0],
            "padding_zero": b[8:12] + b[40:48] + b[60:64] == bytes(16)}


# ---------------------------------------------------------------- write

def _path_bytes(p):
    return p.encode("utf-8", "surrogateescape") if isinstance(p, str) else p


def record(spec):
    path = _path_bytes(spec["path"])
    is_dir = spec.get("dir", False)
    status = spec.get("status")
    if status is None:
        status = stat_block(spec.get("mode", 0o40755 if is_dir
                                     else 0o100644),
                            spec.get("uid", 0), spec.get("gid", 0),
                            size=0 if is_dir else len(spec.get("data", b"")))
    if len(status) != STAT_SIZE:
        raise ValueError("a status block has %d bytes" % STAT_SIZE)
    marker = spec.get("marker", DIR_MARKER if is_dir else FILE_MARKER)
    out = struct.pack("<I", marker) + status + \
        struct.pack("<I", spec.get("path_length", len(path))) + path
    if not is_dir:
        data = bytes(spec.get("data", b""))
        out += struct.pack("<I", spec.get("data_length", len(data))) + data
    if "cut" in spec:
        out = out[:spec["cut"]]
    return out


def pack(records, list_checksum=0, size_kb=0, size_kb2=None,
         body_checksum=None, reserved=bytes(16), tag=TAG, trailing=b""):
    body = b"".join(r if isinstance(r, (bytes, bytearray)) else record(r)
                    for r in records) + trailing
    if len(reserved) != 16 or len(tag) != 16:
        raise ValueError("reserved and tag fields are 16 bytes each")
    if body_checksum is None:
        body_checksum = word_checksum(body)
    return reserved + tag + struct.pack(
        "<4I", list_checksum & 0xFFFFFFFF, body_checksum & 0xFFFFFFFF,
        size_kb, size_kb if size_kb2 is None else size_kb2) + body


def pack_tree(host_dir, root="/data/dalvik-cache", list_checksum=0):
    recs = []
    blocks = os.lstat(host_dir).st_blocks      # the tree's size, as du sees it

    def walk(host, dev):
        nonlocal blocks
        for name in sorted(os.listdir(host)):
            h, d = os.path.join(host, name), dev + "/" + name
            st = os.lstat(h)
            blocks += st.st_blocks
            if stat.S_ISDIR(st.st_mode):
                walk(h, d)
                continue
            try:
                with open(h, "rb") as f:
                    data = f.read()
            except OSError:
                continue
            recs.append({"path": d, "data": data, "status": stat_of(st)})
    walk(host_dir, root)
    return pack(recs, list_checksum, blocks >> 1)


def refresh(data):
    d = bytearray(data)
    struct.pack_into("<I", d, 0x24, word_checksum(d[HEADER:]))
    return bytes(d)


def tamper(data, kind, at=None):
    d = bytearray(data)
    if kind == "body-byte":
        if len(d) <= HEADER:
            raise ValueError("the pack has no body")
        i = len(d) - 1 if at is None else at
        if not HEADER <= i < len(d):
            raise ValueError("offset %d is not in the body" % i)
        d[i] ^= 0x01
    elif kind == "bad-checksum":
        struct.pack_into("<I", d, 0x24,
                         (struct.unpack_from("<I", d, 0x24)[0] + 1)
                         & 0xFFFFFFFF)
    elif kind == "list-checksum":
        struct.pack_into("<I", d, 0x20,
                         (struct.unpack_from("<I", d, 0x20)[0] + 1)
                         & 0xFFFFFFFF)
    elif kind == "truncate":
        if at is None or not HEADER <= at < len(d):
            raise ValueError("truncate needs a length inside the body")
        return refresh(d[:at])
    elif kind == "short-header":
        return bytes(d[:40])
    else:
        raise ValueError("unknown tampering %r" % kind)
    return bytes(d)


# ---------------------------------------------------------------- read

def read_pack(data, dirs=True):
    p = []
    r = {"header": None, "body_sum": None, "records": [], "end": None,
         "problems": p}
    if len(data) < HEADER:
        p.append("short-header")
        r["end"] = "short-header"
        return r
    lc, bc, s1, s2 = struct.unpack_from("<4I", data, 0x20)
    r["header"] = {"reserved": data[:16].hex(), "tag": data[16:32],
                   "list_checksum": lc, "body_checksum": bc, "size_kb": s1,
                   "size_kb2": s2}
    if data[:16] != bytes(16):
        p.append("reserved")
    if data[16:32] != TAG:
        p.append("tag")
    if s1 != s2:
        p.append("sizes-differ")
    r["body_sum"] = word_checksum(data[HEADER:])
    if r["body_sum"] != bc:
        p.append("body-checksum")
    pos = HEADER
    while True:
        if pos == len(data):
            r["end"] = "eof"
            break
        if pos + 4 > len(data):
            r["end"] = "truncated"
            p.append("truncated@%d" % len(r["records"]))
            break
        marker = struct.unpack_from("<I", data, pos)[0]
        kind = {FILE_MARKER: "file", DIR_MARKER: "dir"}.get(marker)
        if kind is None or (kind == "dir" and not dirs):
            r["end"] = "marker@%d" % pos
            p.append(r["end"])
            break
        i = len(r["records"])
        rec = {"kind": kind, "offset": pos}
        q = pos + 4
        if q + STAT_SIZE + 4 > len(data):
            r["end"] = "truncated"
            p.append("truncated@%d" % i)
            break
        rec["status"] = read_stat(data[q:q + STAT_SIZE])
        n = struct.unpack_from("<I", data, q + STAT_SIZE)[0]
        q += STAT_SIZE + 4
        if n > (MAX_FILE_PATH if kind == "file" else MAX_DIR_PATH):
            p.append("path-long@%d" % i)
        if q + n > len(data):
            r["end"] = "truncated"
            p.append("truncated@%d" % i)
            break
        rec["path"] = bytes(data[q:q + n])
        q += n
        rec["data"] = None
        if kind == "file":
            if q + 4 > len(data):
                r["end"] = "truncated"
                p.append("truncated@%d" % i)
                break
            m = struct.unpack_from("<I", data, q)[0]
            q += 4
            if q + m > len(data):
                rec["data"] = bytes(data[q:])
                r["records"].append(rec)
                r["end"] = "truncated"
                p.append("truncated@%d" % i)
                break
            rec["data"] = bytes(data[q:q + m])
            q += m
        r["records"].append(rec)
        pos = q
    return r


# ---------------------------------------------------------------- restore

def _unpack_records(data, dirs, state, carried):
    """Applies one pack's records; returns 0 or 1.  `carried`: a failure
    of an earlier pack, which ends the list after the first record."""
    result = carried
    pos = HEADER
    while pos + 4 <= len(data):
        marker = struct.unpack_from("<I", data, pos)[0]
        kind = {FILE_MARKER: "file", DIR_MARKER: "dir"}.get(marker)
        if kind is None or (kind == "dir" and not dirs):
            break
        q = pos + 4
        ok = False
        limit = MAX_FILE_PATH if kind == "file" else MAX_DIR_PATH
        if q + STAT_SIZE + 4 <= len(data):
            st = read_stat(data[q:q + STAT_SIZE])
            n = struct.unpack_from("<I", data, q + STAT_SIZE)[0]
            q += STAT_SIZE + 4
            if n <= limit and q + n <= len(data):
                path = data[q:q + n].decode("utf-8", "surrogateescape")
                if "\0" in path:
                    raise ValueError("a record path holding NUL")
                q += n
                meta = {"mode": st["mode"] & 0xFFFF & 0o7777,
                        "uid": st["uid"], "gid": st["gid"]}
                if kind == "dir":
                    state["dirs"][path] = meta
                    ok = True
                elif q + 4 <= len(data):
                    m = struct.unpack_from("<I", data, q)[0]
                    q += 4
                    body = bytes(data[q:q + m])
                    q += len(body)
                    if len(body) == m:
                        state["tmp"].pop(path + ".tmp", None)
                        state["files"][path] = dict(meta, data=body)
                        ok = True
                    else:
                        state["tmp"][path + ".tmp"] = body
        if not ok:
            result = 1
        if result:
            break
        pos = q
    return result


def expected_restore(dal, ext=None, list_app=None):
    state = {"result": 1, "unpack": None, "files": {}, "dirs": {}, "tmp": {}}
    if dal is None or len(dal) < HEADER or list_app is None:
        return state
    if struct.unpack_from("<I", dal, 0x20)[0] != content_checksum(list_app):
        return state

    def body_ok(d):
        return len(d) >= HEADER and \
            struct.unpack_from("<I", d, 0x24)[0] == word_checksum(d[HEADER:])
    if not body_ok(dal):
        state["unpack"] = 2
    else:
        res = _unpack_records(dal, False, state, 0)
        if ext is not None:
            res = 2 if not body_ok(ext) else \
                _unpack_records(ext, True, state, res)
        state["unpack"] = res
    state["result"] = 0 if state["unpack"] == 0 else 1
    return state


# ---------------------------------------------------------------- CLI

def _jsonable(r):
    if isinstance(r, dict):
        return {k: _jsonable(v) for k, v in r.items()}
    if isinstance(r, list):
        return [_jsonable(v) for v in r]
    if isinstance(r, bytes):
        return r.decode("utf-8", "surrogateescape") if len(r) <= 512 \
            else "<%d bytes>" % len(r)
    return r


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    t = sub.add_parser("tree")
    t.add_argument("dir")
    t.add_argument("-o", "--out", required=True)
    t.add_argument("--root", default="/data/dalvik-cache")
    t.add_argument("--list-app")
    rd = sub.add_parser("read")
    rd.add_argument("pack")
    rd.add_argument("--no-dirs", action="store_true")
    tp = sub.add_parser("tamper")
    tp.add_argument("pack")
    tp.add_argument("kind", choices=("body-byte", "bad-checksum",
                                     "list-checksum", "truncate",
                                     "short-header"))
    tp.add_argument("-o", "--out", required=True)
    tp.add_argument("--at", type=int)
    ck = sub.add_parser("checksum")
    ck.add_argument("path")
    a = ap.parse_args(argv)
    try:
        if a.cmd == "tree":
            lc = 0
            if a.list_app:
                with open(a.list_app, "rb") as f:
                    lc = content_checksum(f.read())
            data = pack_tree(a.dir, a.root, lc)
            with open(a.out, "wb") as f:
                f.write(data)
        elif a.cmd == "read":
            with open(a.pack, "rb") as f:
                r = read_pack(f.read(), not a.no_dirs)
            print(json.dumps(_jsonable(r), indent=1))
            return 1 if r["problems"] else 0
        elif a.cmd == "tamper":
            with open(a.pack, "rb") as f:
                data = tamper(f.read(), a.kind, a.at)
            with open(a.out, "wb") as f:
                f.write(data)
        else:
            print("%08x" % path_checksum(a.path))
    except (ValueError, OSError) as e:
        print("snapshot_gen: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
