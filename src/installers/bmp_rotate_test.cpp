/*
 * Checks the rotation at two levels: BMP_Sub_Rotate on small packed arrays in memory, and
 * BMP_Rotate on whole files in a temporary directory. make_bmp builds a valid picture with
 * numbered pixel bytes, so the expected output can be worked out by hand, and the refusal cases
 * spoil such pictures through put16 and put32. The BmpRotate fixture writes the input, runs the
 * rotation with standard output captured, and reads the result back. Tests compare the return
 * code, the console text and the bytes of the destination, including whether it was touched at
 * all.
 */
#include "installers/bmp_rotate.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// The helpers work in little-endian order, as BMP headers are stored, whatever the host's order.
// They do no bounds check, so `at` plus the field's width must lie within the vector.
void put16(Bytes& b, size_t at, uint32_t v) {
    b[at] = v & 0xff;
    b[at + 1] = (v >> 8) & 0xff;
}
void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xff;
}
uint32_t get32(const Bytes& b, size_t at) {
    // The top byte is widened to unsigned first; as a promoted int, a value of 0x80 or more would
    // be shifted into the sign bit.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}

// A bottom-up BMP with packed-to-4 rows and pixel bytes 1, 2, 3, ...; for
// 8 bits `palette_entries` entries stand before the pixels.
Bytes make_bmp(int32_t w, int32_t h, int bits, int palette_entries = 256) {
    // Rounds a row up to a multiple of 4: 5 pixels at 24 bits are 15 bytes, stored as 16. Both
    // dimensions must be positive here; bad sizes are patched into a finished picture instead.
    const size_t stride = ((size_t(w) * (bits / 8)) + 3) & ~size_t(3);
    // 54 is the 14-byte file header plus the 40-byte info header. At 8 bits with 4 entries the
    // pixels start at 54 + 16 = 70.
    const size_t off = 54 + (bits == 8 ? 4 * palette_entries : 0);
    Bytes b(off + stride * size_t(h));
    b[0] = 'B';
    b[1] = 'M';
    put32(b, 2, uint32_t(b.size()));
    // A nonzero value in a field the rotation does not interpret, so that a header rebuilt from
    // scratch instead of copied would show up in the byte comparison.
    put16(b, 6, 0x1234);
    put32(b, 10, uint32_t(off));
    put32(b, 14, 40);
    put32(b, 18, uint32_t(w));
    put32(b, 22, uint32_t(h));
    put16(b, 26, 1);
    put16(b, 28, bits);
    put32(b, 34, uint32_t(stride * h));
    put32(b, 38, 2835);
    put32(b, 46, bits == 8 ? palette_entries : 0);
    for (size_t i = 54; i < off; ++i) b[i] = uint8_t(0xA0 + i);
    // Padding bytes are numbered too, so a zero in the output's padding proves that it was written
    // and not carried over from the source. Values wrap after 255.
    for (size_t i = off; i < b.size(); ++i) b[i] = uint8_t(i - off + 1);
    return b;
}

// Gives each test its own directory with an input and an output path. Neither file exists until a
// test or the rotation creates it.
class BmpRotate : public ::testing::Test {
protected:
    void SetUp() override {
        // Must be a writable array, since mkdtemp replaces the X's in place.
        char tmpl[] = "/tmp/bmp_rotate_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        in_ = dir_ + "/in.bmp";
        out_ = dir_ + "/out.bmp";
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so both files go first; unlink on one that was
        // not created fails harmlessly.
        unlink(in_.c_str());
        unlink(out_.c_str());
        rmdir(dir_.c_str());
    }
    // The ASSERT macros need a void function, and a failure returns from this helper alone:
    // rotate() would still go on to call BMP_Rotate.
    void write_in(const Bytes& b) {
        FILE* f = fopen(in_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
        fclose(f);
    }
    // A file that cannot be opened gives an empty vector, the same as an empty file.
    Bytes read_out() {
        Bytes b;
        FILE* f = fopen(out_.c_str(), "rb");
        if (f == nullptr) return b;
        // An int, so that a pixel byte of 0xFF stays distinct from EOF.
        int c;
        while ((c = fgetc(f)) != EOF) b.push_back(uint8_t(c));
        fclose(f);
        return b;
    }
    // BMP_Rotate of `in` with its standard output.
    int rotate(const Bytes& in, int angle, std::string* console, const std::string& dst = "") {
        write_in(in);
        ::testing::internal::CaptureStdout();
        int r = BMP_Rotate(in_.c_str(), dst.empty() ? out_.c_str() : dst.c_str(), angle);
        // Pushes out what BMP_Rotate left in the stdio buffer before the capture ends, so the
        // message lands in `console`.
        fflush(stdout);
        *console = ::testing::internal::GetCapturedStdout();
        return r;
    }
    std::string dir_, in_, out_;
};

TEST(BmpSubRotate, ThreeByTwo) {
    // Rows a b c (row 0) and d e f (row 1), one byte a pixel.
    const uint8_t in[] = {'a', 'b', 'c', 'd', 'e', 'f'};
    struct Case {
        int angle;
        // Result rows joined together. For 90 degrees, out(r, c) = in(c, 2 - r) gives the rows
        // "cf", "be" and "ad".
        const char* out;
    } cases[] = {{90, "cfbead"}, {180, "fedcba"}, {270, "daebfc"}};
    for (const Case& c : cases) {
        // Six pixels plus a zero byte that ends the string for EXPECT_STREQ.
        uint8_t out[7] = {};
        EXPECT_EQ(BMP_Sub_Rotate(in, out, 3, 2, 1, c.angle), 1);
        EXPECT_STREQ(reinterpret_cast<char*>(out), c.out) << c.angle;
    }
    // Pixels move as whole groups of bytes.
    const uint8_t wide[] = {1, 2, 3, 4, 5, 6};  // 3 x 1, two bytes a pixel
    uint8_t out[6] = {};
    BMP_Sub_Rotate(wide, out, 3, 1, 2, 90);
    EXPECT_THAT(out, ::testing::ElementsAre(5, 6, 3, 4, 1, 2));
    // Nothing is copied for an empty picture.
    uint8_t untouched[2] = {9, 9};
    EXPECT_EQ(BMP_Sub_Rotate(in, untouched, 0, 2, 1, 90), 1);
    EXPECT_EQ(BMP_Sub_Rotate(in, untouched, 2, -1, 1, 180), 1);
    EXPECT_THAT(untouched, ::testing::ElementsAre(9, 9));
}

// Each file gets past the checks ahead of the one it is meant to fail, which is why bfSize is kept
// equal to the length except where that check is the target.
TEST_F(BmpRotate, RefusedInputs) {
    struct Case {
        const char* name;
        Bytes file;
        int result;
        const char* message;  // after "BMP_Rotate.<line>: "
    };
    Bytes magic = make_bmp(4, 2, 24);
    magic[1] = 'A';
    Bytes size_plus_one = make_bmp(4, 2, 24);
    put32(size_plus_one, 2, uint32_t(size_plus_one.size() + 1));
    Bytes short_info(30, 0);
    short_info[0] = 'B';
    short_info[1] = 'M';
    // bfSize matches the 30 bytes, so the file header passes and 16 bytes are left where 40 are
    // needed.
    put32(short_info, 2, 30);
    Bytes v5 = make_bmp(4, 2, 32);
    put32(v5, 14, 124);
    Bytes four_bit = make_bmp(4, 2, 24);
    put16(four_bit, 28, 4);
    Bytes one_bit = make_bmp(4, 2, 24);
    put16(one_bit, 28, 1);
    Bytes no_palette = make_bmp(4, 2, 24);
    put16(no_palette, 28, 8);  // 24 bytes of pixels where 1024 of palette should be
    Bytes pixels_short = make_bmp(5, 3, 24);
    pixels_short.pop_back();
    // Follows the shortened length, or the result would be -2. The 47 bytes left hold two whole
    // rows of 16, and three are needed.
    put32(pixels_short, 2, uint32_t(pixels_short.size()));
    Bytes huge = make_bmp(4, 2, 32);
    // A row would take about 8 GB, so the 32 bytes available hold no row and the picture is
    // refused before any allocation.
    put32(huge, 18, 0x7fffffff);
    put32(huge, 22, 0x7fffffff);
    Bytes huge_offset = make_bmp(4, 2, 32);
    // Beyond the end of the file, which makes the available pixel bytes 0 instead of a wrapped
    // difference.
    put32(huge_offset, 10, 0xfffffff0);
    Bytes top_down = make_bmp(4, 2, 24);
    put32(top_down, 22, uint32_t(-2));
    Bytes zero_width = make_bmp(4, 2, 24);
    put32(zero_width, 18, 0);
    Bytes low_offset = make_bmp(4, 2, 24);
    put32(low_offset, 10, 20);

    // The sizes in the messages come from the 4 x 2 picture at 24 bits: 54 + 2 * 12 = 78 = 0x4E.
    const Case cases[] = {
            {"short file", Bytes{'B', 'M', 1, 2, 3}, -1, "read BITMAPFILEHEADER error\r\n"},
            {"bad magic", magic, -2, "not bmp file (0x4E,0x4E,0x4142)\r\n"},
            {"bfSize off by one", size_plus_one, -2, "not bmp file (0x4F,0x4E,0x4D42)\r\n"},
            {"short info header", short_info, -1, "read mSrcBITMAPINFOHEADER error\r\n"},
            {"info header not 40", v5, -1, "error BITMAPINFOHEADER (0x7C,0x28)\r\n"},
            {"4 bits", four_bit, -1, "don't suport this bitcount 4\r\n"},
            {"1 bit", one_bit, -1, "don't suport this bitcount 1\r\n"},
            {"palette short", no_palette, -1, "read PALETTEENTRY error\r\n"},
            {"pixels one byte short", pixels_short, -1, "read srcBuff error\r\n"},
            {"huge dimensions", huge, -1, "read srcBuff error\r\n"},
            {"offset past the end", huge_offset, -1, "read srcBuff error\r\n"},
            {"top-down", top_down, -1, "unsupported size (4,-2)\r\n"},
            {"zero width", zero_width, -1, "unsupported size (0,2)\r\n"},
            {"offset inside headers", low_offset, -1, "pixel offset 0x14 inside the headers\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the path so that the access check below speaks for this case alone.
        unlink(out_.c_str());
        std::string console;
        EXPECT_EQ(rotate(c.file, 90, &console), c.result);
        // The number is a source line of bmp_rotate.cpp and moves with edits there, so only its
        // form is matched; the text after the first ": " is compared exactly.
        EXPECT_THAT(console, ::testing::MatchesRegex("BMP_Rotate\\.[0-9]+: .*"));
        EXPECT_EQ(console.substr(console.find(": ") + 2), c.message);
        // Refused before the destination is opened.
        EXPECT_NE(access(out_.c_str(), F_OK), 0);
    }
}

// The angle is checked before either file is opened, so existing destination content survives and
// nothing is printed.
TEST_F(BmpRotate, BadAngleLeavesDestinationAlone) {
    Bytes prior(100, 0x5a);
    FILE* f = fopen(out_.c_str(), "wb");
    fwrite(prior.data(), 1, prior.size(), f);
    fclose(f);
    for (int angle : {0, 45, 360, -90}) {
        std::string console;
        EXPECT_EQ(rotate(make_bmp(4, 2, 24), angle, &console), -1) << angle;
        EXPECT_EQ(console, "");
        EXPECT_EQ(read_out(), prior);
    }
    // A missing source: -1, no message.
    unlink(in_.c_str());
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(BMP_Rotate(in_.c_str(), out_.c_str(), 90), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// The parent directory is missing, so fopen fails after the rotation is done in memory. The
// message carries the buffer's address, which differs between runs, hence the pattern.
TEST_F(BmpRotate, DestinationNotOpened) {
    std::string console;
    EXPECT_EQ(rotate(make_bmp(4, 2, 24), 90, &console, dir_ + "/no/such/dir"), -1);
    EXPECT_THAT(console, ::testing::MatchesRegex("BMP_Rotate\\.[0-9]+: dstBuff = 0x[0-9A-F]+\r\n"));
}

TEST_F(BmpRotate, HalfTurnKeepsHeadersByteForByte) {
    // 5 x 3 at 24 bits: rows of 15 bytes padded to 16, the same after 180.
    const Bytes in = make_bmp(5, 3, 24);
    std::string console;
    ASSERT_EQ(rotate(in, 180, &console), 0) << console;
    const Bytes out = read_out();
    ASSERT_EQ(out.size(), in.size());
    // Covers both headers, including the reserved and resolution fields.
    EXPECT_TRUE(std::equal(in.begin(), in.begin() + 54, out.begin()));
    // Last pixel of the top row first; padding zero.
    EXPECT_THAT(Bytes(out.begin() + 54, out.begin() + 70),
                ::testing::ElementsAre(45, 46, 47, 42, 43, 44, 39, 40, 41, 36, 37, 38, 33, 34, 35, 0));
}

TEST_F(BmpRotate, QuarterTurnResizesPaddedArray) {
    // 3 x 2 at 24 bits: source rows 9 bytes + 3 padding; rotated 3 rows of 6 + 2.
    const Bytes in = make_bmp(3, 2, 24);
    std::string console;
    ASSERT_EQ(rotate(in, 90, &console), 0) << console;
    const Bytes out = read_out();
    ASSERT_EQ(out.size(), 54u + 24u);
    // The array takes 2 * 12 = 24 bytes before and 3 * 8 = 24 after, so the size fields hold the
    // same values as in the source.
    EXPECT_EQ(get32(out, 2), out.size());
    EXPECT_EQ(get32(out, 18), 2u);  // width and height exchanged
    EXPECT_EQ(get32(out, 22), 3u);
    EXPECT_EQ(get32(out, 34), 24u);
    // Out row r: in(0, 2 - r), in(1, 2 - r); in(1, c) starts at byte 13 + 3c.
    EXPECT_THAT(Bytes(out.begin() + 54, out.end()),
                ::testing::ElementsAre(7, 8, 9, 19, 20, 21, 0, 0, 4, 5, 6, 16, 17, 18, 0, 0, 1, 2, 3,
                                       13, 14, 15, 0, 0));
}

TEST_F(BmpRotate, ShortPaletteIsReadAndWrittenAsWhole) {
    // Four palette entries stored; 1024 bytes are read and written back and
    // the pixels go to bfOffBits, so the file keeps its four entries.
    Bytes in = make_bmp(40, 30, 8, 4);
    // 40 x 30 is large enough for the 1024-byte palette read at offset 54 to stay inside the file,
    // where it takes in pixels as well.
    ASSERT_EQ(get32(in, 10), 70u);
    std::string console;
    ASSERT_EQ(rotate(in, 270, &console), 0) << console;
    const Bytes out = read_out();
    // Rotated rows of 30 bytes padded to 32.
    ASSERT_EQ(out.size(), 70u + 40u * 32u);
    // The array grows from 30 * 40 = 1200 to 40 * 32 = 1280 bytes, so bfSize must go from 1270 to
    // 1350.
    EXPECT_EQ(get32(out, 2), out.size());
    EXPECT_TRUE(std::equal(in.begin() + 54, in.begin() + 70, out.begin() + 54));
    // out(0, c) = in(H-1-c, 0): the first column, top row first.
    for (int c = 0; c < 30; ++c) EXPECT_EQ(out[70 + c], in[70 + (29 - c) * 40]) << c;
}

}  // namespace
