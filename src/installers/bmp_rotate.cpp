#include "installers/bmp_rotate.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include "driver/update_files.h"

namespace {

const char kFn[] = "BMP_Rotate";
constexpr size_t kFileHeaderSize = 14;
constexpr size_t kInfoHeaderSize = 40;
constexpr size_t kPaletteSize = 256 * 4;

// Field offsets inside the two headers.
constexpr size_t kBfType = 0, kBfSize = 2, kBfOffBits = 10;
constexpr size_t kBiSize = 0, kBiWidth = 4, kBiHeight = 8, kBiBitCount = 14, kBiSizeImage = 20;

uint32_t get32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t padded(uint64_t row) { return (row + 3) & ~static_cast<uint64_t>(3); }

// Drops the padding of `rows` rows of `stride` bytes in place, leaving
// them packed at `row` bytes each.
void unpad_rows(uint8_t* buf, size_t rows, size_t row, size_t stride) {
    if (row == stride) return;
    for (size_t r = 0; r < rows; ++r) memmove(buf + r * row, buf + r * stride, row);
}

// The reverse: spreads packed rows out to `stride` bytes, zero-padded.
// Works from the last row down, so no row is overwritten before it moved.
void pad_rows(uint8_t* buf, size_t rows, size_t row, size_t stride) {
    if (row == stride) return;
    for (size_t r = rows; r-- > 0;) {
        memmove(buf + r * stride, buf + r * row, row);
        memset(buf + r * stride + row, 0, stride - row);
    }
}

// Everything one rotation holds, released on every return.
struct Held {
    FILE* in = nullptr;
    FILE* out = nullptr;
    uint8_t* src = nullptr;
    uint8_t* dst = nullptr;
    ~Held() {
        if (in != nullptr) fclose(in);
        if (out != nullptr) fclose(out);
        free(src);
        free(dst);
    }
};

bool write_all(FILE* f, const void* p, size_t n) { return fwrite(p, 1, n, f) == n; }

}  // namespace

int BMP_Sub_Rotate(const uint8_t* src, uint8_t* dst, int width, int height, int bpp, int angle) {
    if (width < 1 || height < 1 || bpp < 1) return 1;
    const size_t W = static_cast<size_t>(width), H = static_cast<size_t>(height);
    const size_t p = static_cast<size_t>(bpp);
    auto in = [&](size_t r, size_t c) { return src + (r * W + c) * p; };
    switch (angle) {
        case 90:  // W rows of H pixels: out(r, c) = in(c, W-1-r)
            for (size_t r = 0; r < W; ++r)
                for (size_t c = 0; c < H; ++c) memcpy(dst + (r * H + c) * p, in(c, W - 1 - r), p);
            break;
        case 180:  // out(r, c) = in(H-1-r, W-1-c)
            for (size_t r = 0; r < H; ++r)
                for (size_t c = 0; c < W; ++c)
                    memcpy(dst + (r * W + c) * p, in(H - 1 - r, W - 1 - c), p);
            break;
        case 270:  // W rows of H pixels: out(r, c) = in(H-1-c, r)
            for (size_t r = 0; r < W; ++r)
                for (size_t c = 0; c < H; ++c) memcpy(dst + (r * H + c) * p, in(H - 1 - c, r), p);
            break;
        default:
            break;
    }
    return 1;
}

int BMP_Rotate(const char* src_path, const char* dst_path, int angle) {
    if (angle != 90 && angle != 180 && angle != 270) return -1;
    Held h;
    h.in = fopen_update_file(src_path);
    if (h.in == nullptr) return -1;

    if (fseeko(h.in, 0, SEEK_END) != 0) return -1;
    const off_t end = ftello(h.in);
    if (end < 0) return -1;
    rewind(h.in);
    const uint64_t length = static_cast<uint64_t>(end);

    uint8_t fh[kFileHeaderSize];
    if (fread(fh, 1, sizeof(fh), h.in) != sizeof(fh)) {
        printf("%s.%d: read BITMAPFILEHEADER error\r\n", kFn, __LINE__);
        return -1;
    }
    const uint32_t bfSize = get32(fh + kBfSize);
    const uint16_t bfType = get16(fh + kBfType);
    if (bfSize != length || bfType != 0x4D42) {
        printf("%s.%d: not bmp file (0x%X,0x%X,0x%X)\r\n", kFn, __LINE__, bfSize,
               static_cast<unsigned>(length), bfType);
        return -2;
    }

    uint8_t ih[kInfoHeaderSize];
    if (fread(ih, 1, sizeof(ih), h.in) != sizeof(ih)) {
        printf("%s.%d: read mSrcBITMAPINFOHEADER error\r\n", kFn, __LINE__);
        return -1;
    }
    const uint32_t biSize = get32(ih + kBiSize);
    if (biSize != kInfoHeaderSize) {
        printf("%s.%d: error BITMAPINFOHEADER (0x%X,0x%X)\r\n", kFn, __LINE__, biSize,
               static_cast<unsigned>(kInfoHeaderSize));
        return -1;
    }
    const int bits = get16(ih + kBiBitCount);
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32) {
        printf("%s.%d: don't suport this bitcount %d\r\n", kFn, __LINE__, bits);
        return -1;
    }
    // Always 256 entries, whatever biClrUsed says.
    uint8_t palette[kPaletteSize];
    if (bits == 8 && fread(palette, 1, sizeof(palette), h.in) != sizeof(palette)) {
        printf("%s.%d: read PALETTEENTRY error\r\n", kFn, __LINE__);
        return -1;
    }

    // Top-down (negative height) and empty pictures are not rotated: the
    // row order would turn the picture the wrong way.
    const int32_t width = static_cast<int32_t>(get32(ih + kBiWidth));
    const int32_t height = static_cast<int32_t>(get32(ih + kBiHeight));
    if (width < 1 || height < 1) {
        printf("%s.%d: unsupported size (%d,%d)\r\n", kFn, __LINE__, width, height);
        return -1;
    }
    // Pixels written below this would overwrite the headers just written.
    const uint32_t bfOffBits = get32(fh + kBfOffBits);
    if (bfOffBits < kFileHeaderSize + kInfoHeaderSize) {
        printf("%s.%d: pixel offset 0x%X inside the headers\r\n", kFn, __LINE__, bfOffBits);
        return -1;
    }

    // Every size in 64 bits, checked against the file before any use.
    const uint64_t bpp = static_cast<uint64_t>(bits / 8);
    const uint64_t src_row = static_cast<uint64_t>(width) * bpp;
    const uint64_t src_stride = padded(src_row);
    const bool turned = angle != 180;
    const uint64_t out_rows = turned ? static_cast<uint64_t>(width) : static_cast<uint64_t>(height);
    const uint64_t out_row = (turned ? static_cast<uint64_t>(height) : static_cast<uint64_t>(width)) * bpp;
    const uint64_t out_stride = padded(out_row);
    const uint64_t avail = bfOffBits <= length ? length - bfOffBits : 0;
    if (static_cast<uint64_t>(height) > avail / src_stride) {
        // The pixel array runs past the end of the file: the read fails.
        printf("%s.%d: read srcBuff error\r\n", kFn, __LINE__);
        return -1;
    }
    const uint64_t src_size = src_stride * static_cast<uint64_t>(height);
    // out_stride * out_rows <= src_size + 3 * width: no overflow.
    const uint64_t out_size = out_stride * out_rows;
    const uint64_t new_bfSize = length - src_size + out_size;
    if (src_size > SIZE_MAX || out_size > SIZE_MAX || new_bfSize > UINT32_MAX) {
        printf("%s.%d: srcBuff = 0x%X\r\n", kFn, __LINE__, 0u);
        return -1;
    }

    h.src = static_cast<uint8_t*>(malloc(static_cast<size_t>(src_size)));
    if (h.src == nullptr) {
        printf("%s.%d: srcBuff = 0x%X\r\n", kFn, __LINE__, 0u);
        return -1;
    }
    if (fseeko(h.in, static_cast<off_t>(bfOffBits), SEEK_SET) != 0 ||
        fread(h.src, 1, static_cast<size_t>(src_size), h.in) != src_size) {
        printf("%s.%d: read srcBuff error\r\n", kFn, __LINE__);
        return -1;
    }
    // The rotated array packed, then spread to its padded rows in place;
    // the packed size is at most the padded one.
    h.dst = static_cast<uint8_t*>(malloc(static_cast<size_t>(out_size)));
    if (h.dst == nullptr) {
        printf("%s.%d: dstBuff = 0x%X\r\n", kFn, __LINE__, 0u);
        return -1;
    }
    unpad_rows(h.src, static_cast<size_t>(height), static_cast<size_t>(src_row),
               static_cast<size_t>(src_stride));
    BMP_Sub_Rotate(h.src, h.dst, width, height, bits / 8, angle);
    pad_rows(h.dst, static_cast<size_t>(out_rows), static_cast<size_t>(out_row),
             static_cast<size_t>(out_stride));

    h.out = fopen(dst_path, "wb+e");
    if (h.out == nullptr) {
        printf("%s.%d: dstBuff = 0x%X\r\n", kFn, __LINE__,
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(h.dst)));
        return -1;
    }
    if (turned) {
        put32(ih + kBiWidth, static_cast<uint32_t>(height));
        put32(ih + kBiHeight, static_cast<uint32_t>(width));
    }
    // Padding that changed with the row length changes the sizes; an
    // unpadded picture keeps both headers' sizes as they were.
    if (out_size != src_size) {
        put32(fh + kBfSize, static_cast<uint32_t>(new_bfSize));
        if (get32(ih + kBiSizeImage) != 0) put32(ih + kBiSizeImage, static_cast<uint32_t>(out_size));
    }
    if (!write_all(h.out, fh, sizeof(fh))) {
        printf("%s.%d: write BITMAPFILEHEADER error\r\n", kFn, __LINE__);
        return -1;
    }
    if (!write_all(h.out, ih, sizeof(ih))) {
        printf("%s.%d: write mSrcBITMAPINFOHEADER error\r\n", kFn, __LINE__);
        return -1;
    }
    if (bits == 8 && !write_all(h.out, palette, sizeof(palette))) {
        printf("%s.%d: write PALETTEENTRY error\r\n", kFn, __LINE__);
        return -1;
    }
    // A buffered write fails only at the flush; the logo must be on the
    // device before the unit restarts.
    if (fseeko(h.out, static_cast<off_t>(bfOffBits), SEEK_SET) != 0 ||
        !write_all(h.out, h.dst, static_cast<size_t>(out_size)) || fflush(h.out) != 0 ||
        fsync(fileno(h.out)) != 0) {
        printf("%s.%d: write srcBuff error\r\n", kFn, __LINE__);
        return -1;
    }
    FILE* out = h.out;
    h.out = nullptr;
    if (fclose(out) != 0) {
        printf("%s.%d: write srcBuff error\r\n", kFn, __LINE__);
        return -1;
    }
    return 0;
}
