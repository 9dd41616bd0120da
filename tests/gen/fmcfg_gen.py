#!/usr/bin/python3
"""FM tuner record fixture generator: compiles the configuration text of
nxpfmconfig.bin into the record the FM step writes at 0xB000 of the
parameter partition, and reads such records back.

File: line 1 is the line Debian's `cksum` prints for the rest of the file
("CRC LENGTH nxpfmconfig.bin"); this module never computes that CRC itself,
cksum_line() runs cksum.  Lines 2 on are the configuration text (read in
pieces of at most 2047 characters, as a 2048-byte line reader does):
ignored lines (first character LF, CR or "#"), then each line cut at its
first CR or LF and stripped of leading blanks and tabs; "//" comments;
"info:TEXT" outside any section; "[configs]" with the keys surportlist
(0xHEX), subname (rest of the line), seekconfig (five decimals), each
followed by any mix of blanks, tabs and "=", and "[end]"; "[initdata]"
with the arrays tuner_init_para, PatchByteValues, LutByteValues, each
"{", data lines, "};", then "[end]".  "[end]" inside an array stops the
compilation and the record is finished from what was compiled.

Record (little-endian, offsets from 0xB000): 0 magic 0x6677464D, 4 length
(192 + data), 8 sum of the bytes 12 to length-1, 12 info (64), 76 second
magic 0x66776E78, 80 flags (0x1 arrays, 0x2 seek, 0x4 support list, 0x8
subname), 84..107 offset and size of the three arrays, 108 subname offset,
112 its length, 116 seek bytes 1 and 2, 118/120/122 seek u16 3 to 5, 124
support list, 128 64 reserved zero bytes, 192 the data area (array bytes
and subname texts in file order; a subname takes its length + 4 bytes:
text, NUL and three padding bytes, zero here unless subname_pad says).

Cases the format leaves open raise Unspecified (a ValueError), so that no
test pins them by accident: an info text over 63 characters, seekconfig
with fewer than five numbers or one outside 32-bit int, an array item "0x"
with fewer than two characters after it, a decimal item beyond 32-bit
int, a record past the 1,003,520 bytes between 0xB000 and 0x100000.  Two
choices of this generator (the format gives the text, not the rest of the
field): a later info line leaves the field holding only its own text
(zero after it); a surportlist or subname line never clears a flag an
earlier line set.

Python API (import fmcfg_gen as f):
  cksum_line(body, name="nxpfmconfig.bin") -> bytes: Debian cksum's line
      for `body` (run on a file of that name), ending in LF.
  fm_file(body, name="nxpfmconfig.bin", crc_delta=0) -> whole file bytes:
      the cksum line (its CRC plus crc_delta, modulo 2^32: a wrong CRC)
      and the body.
  compile_fm(body, subname_pad=b"\\0\\0\\0") -> dict: "record" (bytes, or
      None when no flag was set: nothing is written and the step fails),
      "length", "flags", "stopped" (an "[end]" inside an array), "stdout"
      (the console lines the compilation prints, in order).
  expected_write(file bytes, subname_pad) -> {"result": 0|1, "write":
      bytes written at 0xB000 or None, "compiled": compile_fm's dict or
      None}; for a file whose line 1 is right (an empty file clears the
      record with 192 zero bytes).
  read_record(bytes) -> dict of the header fields, "info", "subname",
      the three arrays' bytes; validity(bytes) -> 0 (valid) or 1..4, the
      first failing test of the record check.
  RECORD_OFFSET = 0xB000.

CLI:
  fmcfg_gen.py file BODY.txt -o OUT [--name NAME] [--crc-delta N]
      writes nxpfmconfig.bin: cksum's line for BODY and BODY.
  fmcfg_gen.py record BODY.txt -o OUT.bin
      writes the compiled record (exit 1 when nothing usable compiles)
      and prints a JSON summary of it.
  fmcfg_gen.py read REC.bin
      prints the fields of a record as JSON.
"""

import argparse
import json
import os
import re
import struct
import subprocess
import sys
import tempfile

RECORD_OFFSET = 0xB000
FM_MAGIC = 0x6677464D
FM_MAGIC2 = 0x66776E78
FM_MAGIC2_ALT = 0x66777464          # also accepted by the record check
HEAD = 192
MAX_RECORD = 0x100000 - RECORD_OFFSET
LINE_BUF = 2048
FILE_NAME = "nxpfmconfig.bin"

F_ARRAYS, F_SEEK, F_SUPPORT, F_SUBNAME = 0x1, 0x2, 0x4, 0x8
ARRAYS = ("tuner_init_para", "PatchByteValues", "LutByteValues")
ARRAY_FIELD = {a: 84 + 8 * i for i, a in enumerate(ARRAYS)}  # offset, size
INT_MIN, INT_MAX = -(1 << 31), (1 << 31) - 1
HEX = "0123456789abcdefABCDEF"


class Unspecified(ValueError):
    """The input hits a case the format leaves to the implementer."""


# ---------------------------------------------------------------- cksum

def cksum_line(body, name=FILE_NAME):
    """Debian cksum's line for `body`, as it prints it for a file `name`."""
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, name), "wb") as f:
            f.write(body)
        p = subprocess.run(["cksum", name], cwd=d, capture_output=True,
                           check=True)
    return p.stdout


def fm_file(body, name=FILE_NAME, crc_delta=0):
    line = cksum_line(body, name)
    if crc_delta:
        crc, rest = line.split(b" ", 1)
        line = b"%d %s" % ((int(crc) + crc_delta) % (1 << 32), rest)
    return line + body


# ---------------------------------------------------------------- compile

def _pieces(data):
    """Lines as a 2048-byte line reader hands them out."""
    out, pos = [], 0
    while pos < len(data):
        end = data.find(b"\n", pos, pos + LINE_BUF - 1)
        end = pos + LINE_BUF - 1 if end < 0 else end + 1
        out.append(data[pos:end])
        pos = end
    return out


def _trim(line):
    for c in (b"\r", b"\n"):
        line = line.split(c, 1)[0]
    return line.lstrip(b" \t")


def _value(line, key):
    """The text after `key` and any mix of blanks, tabs and "="."""
    return line[len(key):].lstrip(b" \t=")


def _scan_hex(text):
    """sscanf "0x%x": None when nothing is read."""
    m = re.match(rb"0x\s*([+-]?)(?:0[xX])?([0-9a-fA-F]+)", text)
    if not m:
        return None
    if len(m.group(2).lstrip(b"0")) > 8:
        raise Unspecified("surportlist beyond 32 bits")
    v = int(m.group(2), 16)
    return (-v if m.group(1) == b"-" else v) & 0xFFFFFFFF


def _scan_seek(text):
    """sscanf "%d %d %d %d %d": greedy numbers, any blanks between."""
    vals, pos = [], 0
    for _ in range(5):
        m = re.compile(rb"\s*([+-]?\d+)").match(text, pos)
        if not m:
            raise Unspecified("seekconfig with fewer than five numbers")
        vals.append(int(m.group(1)))
        pos = m.end()
    if any(not INT_MIN <= v <= INT_MAX for v in vals):
        raise Unspecified("seekconfig number outside 32-bit int")
    return vals


def _hex_digit(c):
    ch = chr(c)
    return int(ch, 16) if ch in HEX else 0


def _item_value(item):
    """The byte an array item gives, or None."""
    item = item.lstrip(b" \t")
    if item[:2] in (b"0x", b"0X"):
        if len(item) < 4:
            raise Unspecified("array item %r: fewer than two characters "
                              "after 0x" % item)
        return _hex_digit(item[2]) << 4 | _hex_digit(item[3])
    if item[:1].isdigit():
        v = int(re.match(rb"\d+", item).group())
        if v > INT_MAX:
            raise Unspecified("array item %r beyond 32-bit int" % item)
        return v & 0xFF
    return None


def _line_values(line):
    text = line.lstrip(b"/").split(b"/", 1)[0]
    vals = [_item_value(x) for x in text.split(b",") if x]
    return [v for v in vals if v is not None]


def compile_fm(body, subname_pad=b"\0\0\0"):
    """Compiles the configuration text (the file without its line 1)."""
    if len(subname_pad) != 3:
        raise ValueError("subname_pad: three bytes")
    rec = bytearray(HEAD)
    out = []
    state, flags, stopped = "outside", 0, False
    cur = None                        # array being filled

    def put32(off, v):
        struct.pack_into("<I", rec, off, v & 0xFFFFFFFF)

    def get32(off):
        return struct.unpack_from("<I", rec, off)[0]

    def grow(data):
        if len(rec) + len(data) > MAX_RECORD:
            raise Unspecified("record beyond %d bytes" % MAX_RECORD)
        rec.extend(data)

    for raw in _pieces(body):
        if raw[:1] in (b"\n", b"\r", b"#"):
            continue
        line = _trim(raw)
        if line.startswith(b"//"):
            continue
        if state == "outside" and line.startswith(b"info:"):
            text = line[5:].split(b"\0", 1)[0]
            if len(text) > 63:
                raise Unspecified("info text over 63 characters")
            rec[12:76] = text + bytes(64 - len(text))
            continue
        if line.startswith(b"[configs]"):
            state, cur = "configs", None
            continue
        if line.startswith(b"[initdata]"):
            state, cur = "initdata", None
            continue
        if state == "configs":
            if line.startswith(b"surportlist"):
                v = _scan_hex(_value(line, b"surportlist"))
                if v is not None:
                    put32(124, v)
                    if v:
                        flags |= F_SUPPORT
                out.append("get surportlist:  %x \n"
                           % struct.unpack_from("<I", rec, 124)[0])
            elif line.startswith(b"subname"):
                text = _value(line, b"subname").split(b"\0", 1)[0]
                put32(108, len(rec))
                put32(112, len(text))
                grow(text + b"\0" + subname_pad)
                if 1 <= len(text) <= 15:
                    flags |= F_SUBNAME
            elif line.startswith(b"seekconfig"):
                v = _scan_seek(_value(line, b"seekconfig"))
                struct.pack_into("<BBHHH", rec, 116, v[0] & 0xFF,
                                 v[1] & 0xFF, v[2] & 0xFFFF, v[3] & 0xFFFF,
                                 v[4] & 0xFFFF)
                if all(struct.unpack_from("<BBHHH", rec, 116)):
                    flags |= F_SEEK
            elif line.startswith(b"[end]"):
                state = "outside"
            continue
        if state != "initdata":
            continue
        if cur is None:
            name = next((a for a in ARRAYS if line.startswith(a.encode())),
                        None)
            if name:
                cur = name
                put32(ARRAY_FIELD[name], len(rec))
                put32(ARRAY_FIELD[name] + 4, 0)
            elif line.startswith(b"[end]"):
                state = "outside"
                offs = [get32(ARRAY_FIELD[a]) for a in ARRAYS]
                sizes = [get32(ARRAY_FIELD[a] + 4) for a in ARRAYS]
                out.append(" get  initdata end %d -%d--%d-----------\n"
                           % tuple(offs))
                if all(offs) and all(sizes):
                    flags |= F_ARRAYS
                else:
                    out.append(" get  initdata end %d --------------\n"
                               % sizes[0])
            continue
        if line.startswith(b"[end]"):
            stopped = True
            break
        if line.startswith(b"{"):
            continue
        if line.startswith(b"};"):
            out.append(" get  %s_size ----%d --- -----------------\n"
                       % (cur, get32(ARRAY_FIELD[cur] + 4)))
            cur = None
            continue
        vals = _line_values(line)
        grow(bytes(vals))
        put32(ARRAY_FIELD[cur] + 4, get32(ARRAY_FIELD[cur] + 4) + len(vals))

    result = {"flags": flags, "stopped": stopped, "stdout": out}
    if not flags & (F_ARRAYS | F_SEEK | F_SUPPORT | F_SUBNAME):
        result.update(record=None, length=0)
        return result
    put32(80, flags)
    put32(76, FM_MAGIC2)
    put32(0, FM_MAGIC)
    put32(4, len(rec))
    put32(8, sum(rec[12:]))
    result.update(record=bytes(rec), length=len(rec))
    return result


def expected_write(data, subname_pad=b"\0\0\0"):
    """What the step writes for the whole file `data` (line 1 taken as
    right: the test made it with cksum)."""
    if not data:
        return {"result": 0, "write": bytes(HEAD), "compiled": None}
    pieces = _pieces(data)
    if not pieces or pieces[0][:1] == b"\n" or \
            FILE_NAME.encode() not in pieces[0]:
        return {"result": 1, "write": None, "compiled": None}
    c = compile_fm(data[len(pieces[0]):], subname_pad)
    return {"result": 0 if c["record"] else 1, "write": c["record"],
            "compiled": c}


# ---------------------------------------------------------------- read

def read_record(rec):
    if len(rec) < HEAD:
        raise ValueError("a record has at least %d bytes" % HEAD)
    u = lambda off: struct.unpack_from("<I", rec, off)[0]  # noqa: E731
    r = {"magic": u(0), "length": u(4), "sum": u(8),
         "info": rec[12:76].split(b"\0", 1)[0].decode("latin-1"),
         "magic2": u(76), "flags": u(80),
         "seek": list(struct.unpack_from("<BBHHH", rec, 116)),
         "surportlist": u(124), "reserved_zero": rec[128:192] == bytes(64)}
    for a in ARRAYS:
        off, size = u(ARRAY_FIELD[a]), u(ARRAY_FIELD[a] + 4)
        r[a] = {"offset": off, "size": size,
                "data": rec[off:off + size].hex() if off else None}
    off, n = u(108), u(112)
    r["subname"] = (rec[off:off + n].decode("latin-1") if off else None)
    return r


def validity(rec):
    """0 when the record check passes, else the number of the first test
    that fails (1 magic or length, 2 sum, 3 second magic, 4 info)."""
    u = lambda off: struct.unpack_from("<I", rec, off)[0]  # noqa: E731
    if len(rec) < HEAD or u(0) != FM_MAGIC or u(4) < HEAD or u(4) > len(rec):
        return 1
    if u(8) != sum(rec[12:u(4)]) & 0xFFFFFFFF:
        return 2
    if u(76) not in (FM_MAGIC2, FM_MAGIC2_ALT):
        return 3
    if not all(0x20 <= c <= 0x7E for c in rec[12:14]):
        return 4
    return 0


# ---------------------------------------------------------------- CLI

def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    fl = sub.add_parser("file")
    fl.add_argument("body")
    fl.add_argument("-o", "--out", required=True)
    fl.add_argument("--name", default=FILE_NAME)
    fl.add_argument("--crc-delta", type=int, default=0)
    rc = sub.add_parser("record")
    rc.add_argument("body")
    rc.add_argument("-o", "--out", required=True)
    rd = sub.add_parser("read")
    rd.add_argument("rec")
    a = ap.parse_args(argv)
    try:
        if a.cmd == "read":
            with open(a.rec, "rb") as f:
                print(json.dumps(read_record(f.read()), indent=1))
            return 0
        with open(a.body, "rb") as f:
            body = f.read()
        if a.cmd == "file":
            with open(a.out, "wb") as f:
                f.write(fm_file(body, a.name, a.crc_delta))
            return 0
        c = compile_fm(body)
        if c["record"] is None:
            print("fmcfg_gen: nothing usable compiles (no flag set)",
                  file=sys.stderr)
            return 1
        with open(a.out, "wb") as f:
            f.write(c["record"])
        print(json.dumps(read_record(c["record"]), indent=1))
    except (ValueError, OSError, subprocess.CalledProcessError) as e:
        print("fmcfg_gen: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
