"""BMP rotation (probe bmprotate) against PIL and ImageMagick rotating the
same pictures: every pixel compared, over sizes with and without row
padding, 8, 16, 24 and 32 bits, and the three angles."""

import io
import os
import random
import struct
import subprocess
import tempfile
import unittest

from PIL import Image

from benchlib import BIN

PROBE = os.path.join(BIN, "probe")
# Clockwise turns of the displayed picture, as PIL names them.
PIL_TURN = {90: Image.Transpose.ROTATE_270, 180: Image.Transpose.ROTATE_180,
            270: Image.Transpose.ROTATE_90}
# A PIL mode whose pixels are exactly the BMP's bytes, per bit count.
MODE = {8: "L", 16: "I;16", 24: "RGB", 32: "RGBA"}


def bmp_file(w, h, bits, display_rows):
    """A bottom-up BMP, rows padded to 4 bytes, from packed rows top first."""
    row = w * bits // 8
    stride = (row + 3) & ~3
    palette = bytes(range(256)) * 4 if bits == 8 else b""
    off = 54 + len(palette)
    pixels = b"".join(display_rows[r] + bytes(stride - row) for r in reversed(range(h)))
    size = off + len(pixels)
    return (struct.pack("<2sIHHI", b"BM", size, 0, 0, off) +
            struct.pack("<IiiHHIIiiII", 40, w, h, 1, bits, 0, len(pixels), 2835, 2835, 0, 0) +
            palette + pixels)


def bmp_pixels(data):
    """(width, height, bits, packed display rows) read from a BMP's headers."""
    size, off = struct.unpack_from("<2xI4xI", data)
    _, w, h, _, bits = struct.unpack_from("<IiiHH", data, 14)
    assert size == len(data), (size, len(data))
    row = w * bits // 8
    stride = (row + 3) & ~3
    rows = [data[off + r * stride: off + r * stride + row] for r in range(h)]
    pads = [data[off + r * stride + row: off + (r + 1) * stride] for r in range(h)]
    assert all(p == bytes(len(p)) for p in pads), "padding not zero"
    assert off + h * stride == len(data), "pixel array not where the headers say"
    return w, h, bits, b"".join(reversed(rows))


@unittest.skipUnless(os.path.exists(PROBE), "probe is not built")
class BmpRotationOracle(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def rotate(self, data, angle):
        src = os.path.join(self.tmp.name, "in.bmp")
        dst = os.path.join(self.tmp.name, "out.bmp")
        with open(src, "wb") as f:
            f.write(data)
        p = subprocess.run([PROBE, "bmprotate", src, dst, str(angle)],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        with open(dst, "rb") as f:
            return f.read()

    def test_sizes_depths_and_angles_against_pil(self):
        rnd = random.Random(7)
        sizes = [(1, 1), (3, 2), (2, 3), (5, 3), (7, 1), (1, 6), (4, 4), (13, 6), (101, 37)]
        for bits in (8, 16, 24, 32):
            for w, h in sizes:
                raw = bytes(rnd.randrange(256) for _ in range(w * h * bits // 8))
                rows = [raw[r * w * bits // 8:(r + 1) * w * bits // 8] for r in range(h)]
                src = bmp_file(w, h, bits, rows)
                picture = Image.frombytes(MODE[bits], (w, h), raw)
                for angle in (90, 180, 270):
                    with self.subTest(bits=bits, size=(w, h), angle=angle):
                        out = self.rotate(src, angle)
                        ow, oh, obits, opix = bmp_pixels(out)
                        want = picture.transpose(PIL_TURN[angle])
                        self.assertEqual((ow, oh, obits), (want.width, want.height, bits))
                        self.assertEqual(opix, want.tobytes())
                        # Everything else of the headers, and the palette, as read.
                        self.assertEqual(out[6:18], src[6:18])
                        self.assertEqual(out[26:34], src[26:34])
                        self.assertEqual(out[38:54], src[38:54])
                        self.assertEqual(out[54:struct.unpack_from("<I", src, 10)[0]],
                                         src[54:struct.unpack_from("<I", src, 10)[0]])

    def test_real_files_against_imagemagick(self):
        # Pictures written by PIL, rotated here and by ImageMagick, both read
        # back by PIL's own BMP decoder.
        rnd = random.Random(11)
        for w, h, mode in [(1024, 600, "RGB"), (33, 17, "RGB"), (6, 9, "L")]:
            picture = Image.frombytes(mode, (w, h), bytes(
                rnd.randrange(256) for _ in range(w * h * len(mode))))
            buf = io.BytesIO()
            picture.save(buf, "BMP")
            src = os.path.join(self.tmp.name, "pil.bmp")
            with open(src, "wb") as f:
                f.write(buf.getvalue())
            for angle in (90, 180, 270):
                with self.subTest(size=(w, h), mode=mode, angle=angle):
                    ours = Image.open(io.BytesIO(self.rotate(buf.getvalue(), angle)))
                    ref = os.path.join(self.tmp.name, "ref.png")
                    subprocess.run(["convert", src, "-rotate", str(angle), ref], check=True)
                    theirs = Image.open(ref)
                    self.assertEqual(ours.size, theirs.size)
                    self.assertEqual(ours.convert("RGB").tobytes(),
                                     theirs.convert("RGB").tobytes())


if __name__ == "__main__":
    unittest.main()
