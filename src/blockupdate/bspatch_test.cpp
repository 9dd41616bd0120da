/*
 * Checks the patcher on small built patches, comparing result code, output bytes and error text.
 * The Bspatch tests run it through Apply(), which collects what the sink took and what went to
 * standard error; the ApplyBSDiffPatch tests check offsets into a blob and logging. Tables put
 * inputs next to their exact expected outcome, so changing a message or a result code in the
 * patcher means changing them too.
 */
#include "blockupdate/bspatch.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "blockupdate/patch_test_util.h"
#include "blockupdate/test_util.h"

namespace {

// What one run left behind. sink_calls counts refused calls too, so a test can tell a retry from a
// single attempt.
struct Outcome {
    int result;
    std::string out;
    std::string err;
    int sink_calls;
};

// Applies with a sink that takes at most `take` bytes a call.
Outcome Apply(const std::string& old, const std::string& patch, size_t take = SIZE_MAX) {
    Outcome o{0, "", "", 0};
    // Appends only the bytes it reports as taken, so o.out is the data a real sink would have
    // kept.
    SinkFn sink = [&o, take](const uint8_t* d, size_t n) {
        ++o.sink_calls;
        if (n > take) n = take;
        o.out.append(reinterpret_cast<const char*>(d), n);
        return n;
    };
    alarm(30);  // a patcher that waits for input that cannot come fails the test
    // gtest allows one stderr capture at a time, so Apply() can't be called while a test holds its
    // own.
    testing::internal::CaptureStderr();
    o.result = bsdiff::bspatch(reinterpret_cast<const uint8_t*>(old.data()), old.size(),
                               reinterpret_cast<const uint8_t*>(patch.data()), patch.size(), sink);
    o.err = testing::internal::GetCapturedStderr();
    alarm(0);
    return o;
}

// n must not exceed the size: the difference would wrap and the whole string come back uncut.
std::string Cut(const std::string& s, size_t n) { return s.substr(0, s.size() - n); }
// The first half of a compressed stream: its data, not just its trailer, is cut.
std::string Half(const std::string& s) { return s.substr(0, s.size() / 2); }
std::string Zeros(size_t n) { return std::string(n, '\0'); }

// The cases fix the byte order and the corners of the format: a sign bit over a zero magnitude is
// plain 0, and all ones is -INT64_MAX.
TEST(ParseInt64, SignAndMagnitude) {
    struct {
        std::vector<uint8_t> bytes;
        int64_t value;
    } cases[] = {
        {{0x05, 0, 0, 0, 0, 0, 0, 0x80}, -5},
        {{0, 0, 0, 0, 0, 0, 0, 0x80}, 0},
        {{0x05, 0, 0, 0, 0, 0, 0, 0}, 5},
        {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, 0x0807060504030201},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}, INT64_MAX},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, -INT64_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value, bsdiff::ParseInt64(c.bytes.data()));
}

// Bytes beyond old keep their diff value, as in the patcher. For old "0" and diff "0A" the first
// byte becomes 0x30 + 0x30 = 0x60 and the A stays.
std::string Added(const std::string& old, const std::string& diff) {
    std::string s = diff;
    for (size_t i = 0; i < s.size() && i < old.size(); ++i) {
        s[i] = static_cast<char>(old[i] + diff[i]);
    }
    return s;
}

TEST(Bspatch, ControlTriplesBuildTheNewData) {
    const std::string old = "0123456789";
    // Adding 1 turns each old digit into the next, so the expected text shows which old bytes were
    // used: "12" means positions 0 and 1.
    const std::string d = std::string("\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01", 12);
    // In the second case the first triple makes "12" from positions 0 and 1 and leaves the old
    // position at 2 + 3 = 5; the next makes "67" from positions 5 and 6, then appends "ab". In the
    // fourth, position -2 lets "PQ" through unchanged before old byte 0 is reached.
    struct {
        const char* name;
        int64_t new_size;
        std::vector<Triple> ctrl;
        std::string diff, extra, want;
    } cases[] = {
        {"diff added to old, then extra", 7, {{4, 3, 0}}, d.substr(0, 4), "xyz", "1234xyz"},
        {"old position moves by z", 6, {{2, 0, 3}, {2, 2, -6}}, d.substr(0, 4), "ab", "1267ab"},
        {"x past the end of old takes the diff bytes unchanged", 12, {{12, 0, 0}}, "0000000000AB",
         "", Added(old, "0000000000AB")},
        {"negative old position: bytes before 0 are the diff bytes", 6, {{0, 0, -2}, {6, 0, 0}},
         "PQ" + d.substr(0, 4), "", "PQ1234"},
        {"window wholly before 0 gives exactly x diff bytes", 5, {{0, 0, -9}, {3, 2, 0}}, "KLM",
         "yz", "KLMyz"},
        {"a triple of nothing is harmless", 2, {{0, 0, 0}, {0, 2, 0}}, "", "ok", "ok"},
        {"old position at the very end of old", 3, {{0, 0, 10}, {2, 1, 0}}, "AB", "C", "ABC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = Apply(old, Patch(c.new_size, c.ctrl, c.diff, c.extra));
        EXPECT_EQ(0, o.result) << o.err;
        EXPECT_EQ(c.want, o.out);
        EXPECT_EQ("", o.err);
    }
}

TEST(Bspatch, NewSizeZeroReadsNothingAndWritesNothing) {
    // Control block empty: no triple may be read.
    Outcome o = Apply("old", Blocks(0, "", "", ""));
    // With a new size of 0 the loop over triples is never entered, and starting a stream on an
    // empty block is no error.
    EXPECT_EQ(0, o.result);
    EXPECT_EQ(0, o.sink_calls);
}

// The extra block is empty, so the last diff byte is the last byte of the patch. Cutting one byte
// makes the stated diff length larger than what remains, which the header check catches before any
// decompression.
TEST(Bspatch, BlocksEndingExactlyAtThePatchEndAreAccepted) {
    std::string ctrl = Bz2(Control({{3, 0, 0}})), diff = Bz2(Zeros(3));
    std::string p = Blocks(3, ctrl, diff, "");
    Outcome o = Apply("abc", p);
    EXPECT_EQ(0, o.result) << o.err;
    EXPECT_EQ("abc", o.out);
    o = Apply("abc", Cut(p, 1));
    EXPECT_EQ(2, o.result);
    EXPECT_EQ("Corrupt patch.\n", o.err);
}

TEST(Bspatch, SinkThatTakesLessIsAskedForTheRest) {
    std::string old(3 << 20, 'a');  // several 1 MiB pieces
    std::string diff(old.size() + 5, '\x01');
    // One triple covers all of old plus 5 bytes past its end, then 4 extra bytes. 4093 doesn't
    // divide 1 MiB, so each full piece ends in a short write: 256 calls of 4093 and one of 768.
    Outcome o = Apply(old, Patch(old.size() + 9, {{static_cast<int64_t>(old.size() + 5), 4, 0}},
                               diff, "tail"),
                    4093);
    EXPECT_EQ(0, o.result) << o.err;
    EXPECT_EQ(std::string(old.size(), 'b') + "\x01\x01\x01\x01\x01tail", o.out);
    EXPECT_GE(o.sink_calls, static_cast<int>(old.size() / 4093));
}

TEST(Bspatch, SinkThatTakesNothingEndsThePatch) {
    // Refused in the window over old data, and in a copy from the extra block.
    struct {
        std::string patch, text;
    } cases[] = {
        {Patch(3, {{3, 0, 0}}, Zeros(3), ""), "Error writing to new file: "},
        {Patch(3, {{0, 3, 0}}, "", "xyz"), "WriteAll() failed: "},
    };
    for (const auto& c : cases) {
        Outcome o = Apply("abc", c.patch, 0);
        EXPECT_EQ(1, o.result);
        // Zero bytes taken ends the patch at once instead of asking again.
        EXPECT_EQ(1, o.sink_calls);
        // perror() adds the errno text after the colon, and the sink doesn't set errno, so only
        // the start is compared.
        EXPECT_EQ(0u, o.err.find(c.text)) << o.err;
    }
}

TEST(Bspatch, CorruptInputsFailWithTheirText) {
    const std::string old = "0123456789";
    std::string ctrl1 = Bz2(Control({{4, 2, 0}}));
    std::string diff4 = Bz2(Zeros(4)), extra2 = Bz2("ab");
    // Makes 4 bytes from the diff block and 2 from the extra block. The header cases splice it by
    // byte offset: control length at 8, diff length at 16, new size at 24, blocks from 32.
    std::string good = Blocks(6, ctrl1, diff4, extra2);
    // Three triples make 12 bytes; with a new size of 16 the fourth read finds the stream at its
    // end.
    std::string big_ctrl = Bz2(Control({{4, 0, 0}, {4, 0, 0}, {4, 0, 0}}));
    // The text for a short diff block depends on where the window lies: over old data it names the
    // diff stream, while before position 0 or past the end it is the copying helper's bzip
    // message. An old position past the end yields 1, not 2, because the seek is what fails.
    struct {
        const char* name;
        std::string patch;
        int result;
        std::string text;
    } cases[] = {
        {"wrong magic", "BSDIFF41" + good.substr(8), 2, "Not a bsdiff patch.\n"},
        {"shorter than the magic", "BSDIF", 2, "Not a bsdiff patch.\n"},
        {"header cut short", good.substr(0, 31), 2, "Corrupt patch.\n"},
        {"negative control length", "BSDIFF40" + Int64(-1) + good.substr(16), 2,
         "Corrupt patch.\n"},
        {"negative diff length", good.substr(0, 16) + Int64(-1) + good.substr(24), 2,
         "Corrupt patch.\n"},
        {"negative new size", good.substr(0, 24) + Int64(-6) + good.substr(32), 2,
         "Corrupt patch.\n"},
        {"huge control length", "BSDIFF40" + Int64(INT64_MAX) + good.substr(16), 2,
         "Corrupt patch.\n"},
        {"lengths whose sum overflows", "BSDIFF40" + Int64(INT64_MAX) + Int64(INT64_MAX) +
         good.substr(24), 2, "Corrupt patch.\n"},
        {"negative x", Patch(6, {{-1, 2, 0}}, "", "ab"), 2, "Corrupt patch.\n"},
        {"negative y", Patch(6, {{4, -2, 0}}, Zeros(4), ""), 2, "Corrupt patch.\n"},
        {"x past the new size", Patch(6, {{7, 0, 0}}, std::string(7, '\0'), ""), 2,
         "Corrupt patch.\n"},
        {"huge x", Patch(6, {{INT64_MAX, 0, 0}}, "", ""), 2, "Corrupt patch.\n"},
        {"y past the new size", Patch(6, {{4, 3, 0}}, Zeros(4), "abc"), 2,
         "Corrupt patch.\n"},
        {"old position that overflows", Patch(6, {{1, 0, INT64_MAX}, {1, 0, 0}}, Zeros(2), ""), 2,
         "Corrupt patch.\n"},
        {"old position past the end of old", Patch(6, {{0, 0, 11}, {6, 0, 0}}, "", ""), 1,
         "Error seeking input file to offset 11: Invalid argument\n"},
        {"control stream cut short", Blocks(6, Half(ctrl1), diff4, extra2), 2,
         "Failed to read control stream.\n"},
        {"control stream with fewer triples than needed", Patch(6, {{4, 0, 0}}, Zeros(4), ""),
         2, "Failed to read control stream.\n"},
        {"control stream of part of a triple", Blocks(6, Bz2(Int64(4)), diff4, extra2), 2,
         "Failed to read control stream.\n"},
        {"control stream that is not bzip2", Blocks(6, std::string(40, 'Z'), diff4, extra2), 2,
         "Failed to read control stream.\n"},
        {"empty control stream", Blocks(6, "", diff4, extra2), 2,
         "Failed to read control stream.\n"},
        {"diff stream cut short", Blocks(6, ctrl1, Half(diff4), extra2), 2,
         "Failed to read diff stream.\n"},
        {"diff stream with fewer bytes than x", Blocks(6, ctrl1, Bz2(Zeros(2)), extra2), 2,
         "Failed to read diff stream.\n"},
        {"diff stream short past the end of old", Blocks(12, Bz2(Control({{12, 0, 0}})),
                                                         Bz2(std::string(11, '\0')), ""),
         2, "Failed to read bzip stream.\n"},
        {"diff stream short before old position 0", Blocks(3, Bz2(Control({{0, 0, -5}, {3, 0, 0}})),
                                                           Bz2(Zeros(2)), ""),
         2, "Failed to read bzip stream.\n"},
        {"extra stream cut short", Blocks(6, ctrl1, diff4, Half(extra2)), 2,
         "Failed to read bzip stream.\n"},
        {"extra stream with fewer bytes than y", Blocks(6, ctrl1, diff4, Bz2("a")), 2,
         "Failed to read bzip stream.\n"},
        {"missing extra stream", Blocks(6, ctrl1, diff4, ""), 2, "Failed to read bzip stream.\n"},
        {"control stream ends in the middle of the output",
         Blocks(16, big_ctrl, Bz2(Zeros(12)), ""), 2,
         "Failed to read control stream.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = Apply(old, c.patch);
        EXPECT_EQ(c.result, o.result);
        EXPECT_EQ(c.text, o.err);
    }
}

// Sums wrap modulo 256; the patch sits after other bytes of the blob.
TEST(ApplyBSDiffPatch, PatchAtAnOffsetOfTheBlob) {
    std::string patch = Patch(5, {{3, 2, 0}}, "\x01\x02\x03", "de");
    // The explicit length keeps the zero byte, so the patch begins at offset 5.
    Value v(VAL_BLOB, std::string("junk\0", 5) + patch);
    std::string out;
    SinkFn sink = [&out](const uint8_t* d, size_t n) {
        out.append(reinterpret_cast<const char*>(d), n);
        return n;
    };
    EXPECT_EQ(0, ApplyBSDiffPatch(reinterpret_cast<const uint8_t*>("\xff\x01\x02"), 3, v, 5, sink));
    // The literal is split because d and e are hex digits and would be read as part of the escape
    // before them. The length is given because the text starts with a zero byte.
    EXPECT_EQ(std::string("\x00\x03\x05" "de", 5), out);
}

TEST(ApplyBSDiffPatch, CorruptPatchLogsItsResultAndSha1) {
    // A full 32-byte header, so the length check passes and the negative control length is what
    // fails.
    std::string patch = "BSDIFF40" + Int64(-1) + std::string(16, '\0');
    Value v(VAL_BLOB, "pre" + patch);
    uint8_t digest[SHA_DIGEST_LENGTH];
    // Hashes the patch without the three bytes before it, as the logged digest starts at the patch
    // offset.
    SHA1(reinterpret_cast<const uint8_t*>(patch.data()), patch.size(), digest);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : digest) hex += std::string{kHex[b >> 4], kHex[b & 15]};

    LogCapture log;
    testing::internal::CaptureStderr();
    int r = ApplyBSDiffPatch(nullptr, 0, v, 3, [](const uint8_t*, size_t n) { return n; });
    EXPECT_EQ("Corrupt patch.\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ(2, r);
    EXPECT_TRUE(log.Has("bspatch failed, result: 2"));
    EXPECT_TRUE(log.Has("Patch may be corrupted, offset: 3, SHA1: " + hex));
}

TEST(ApplyBSDiffPatch, FailureOfWritingLogsNoSha1) {
    Value v(VAL_BLOB, Patch(3, {{0, 3, 0}}, "", "xyz"));
    LogCapture log;
    testing::internal::CaptureStderr();
    int r = ApplyBSDiffPatch(nullptr, 0, v, 0, [](const uint8_t*, size_t) { return size_t{0}; });
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, r);
    EXPECT_TRUE(log.Has("bspatch failed, result: 1"));
    EXPECT_FALSE(log.HasPrefix("Patch may be corrupted"));
}

TEST(ApplyBSDiffPatch, OffsetPastTheBlobFailsWithoutPatching) {
    Value v(VAL_BLOB, Patch(3, {{0, 3, 0}}, "", "xyz"));
    int calls = 0;
    SinkFn sink = [&calls](const uint8_t*, size_t n) {
        ++calls;
        return n;
    };
    LogCapture log;
    testing::internal::CaptureStderr();
    // The offset is compared with the size before any arithmetic, so even SIZE_MAX is turned away
    // without wrapping.
    EXPECT_NE(0, ApplyBSDiffPatch(nullptr, 0, v, v.data.size() + 1, sink));
    EXPECT_NE(0, ApplyBSDiffPatch(nullptr, 0, v, SIZE_MAX, sink));
    // At the very end there is no patch at all.
    EXPECT_EQ(2, ApplyBSDiffPatch(nullptr, 0, v, v.data.size(), sink));
    // A single line shows that only the third call reached the patcher.
    EXPECT_EQ("Not a bsdiff patch.\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ(0, calls);
}

}  // namespace
