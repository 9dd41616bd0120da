#include "blockupdate/imgpatch.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <unistd.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "blockupdate/patch_test_util.h"
#include "blockupdate/test_util.h"

namespace {

// Lowest byte first, whatever the host's byte order. Negative settings convert to uint32_t on the
// way in, so -15 is written as f1 ff ff ff.
std::string Le32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
}
// The low half comes first; the cast drops the upper 32 bits, which the second call then writes.
std::string Le64(uint64_t v) { return Le32(static_cast<uint32_t>(v)) + Le32(v >> 32); }

// Makes both the compressed source and the expected target. A negative wbits asks zlib for raw
// deflate data, with no zlib header or checksum around it.
std::string RawDeflate(const std::string& data, int level = 6, int wbits = -15, int memlevel = 8,
                       int strategy = Z_DEFAULT_STRATEGY) {
    z_stream z{};
    EXPECT_EQ(Z_OK, deflateInit2(&z, level, Z_DEFLATED, wbits, memlevel, strategy));
    // The bound is taken after deflateInit2, so it covers these settings and a single Z_FINISH
    // call has room to end the stream.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = data.size();
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = out.size();
    EXPECT_EQ(Z_STREAM_END, deflate(&z, Z_FINISH));
    // Cuts off the unused part of the bound; leftover zeros would otherwise count as compressed
    // data in lengths and comparisons.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The record takes 4 + 3 * 8 = 28 bytes, so in an image with this one chunk the bsdiff patch
// starts at 12 + 28 = 40.
std::string Normal(uint64_t start, uint64_t len, uint64_t patch_offset) {
    return Le32(0) + Le64(start) + Le64(len) + Le64(patch_offset);
}

// The defaults match those of RawDeflate, so a chunk with default settings describes the stream
// that RawDeflate(data) makes.
struct DeflateSettings {
    int level = 6, wbits = -15, memlevel = 8, strategy = Z_DEFAULT_STRATEGY;
};

// The record takes 4 + 5 * 8 + 5 * 4 = 64 bytes, which puts the patch of a lone deflate chunk at
// 12 + 64 = 76. The settings describe how the target is compressed, not how the source was.
std::string Deflate(uint64_t start, uint64_t len, uint64_t patch_offset, uint64_t expanded,
                    uint64_t target, DeflateSettings s = {}) {
    return Le32(2) + Le64(start) + Le64(len) + Le64(patch_offset) + Le64(expanded) + Le64(target) +
           Le32(s.level) + Le32(Z_DEFLATED) + Le32(s.wbits) + Le32(s.memlevel) + Le32(s.strategy);
}

// An 8-byte header with the data directly behind it; a raw chunk has no patch offset.
std::string Raw(const std::string& data) { return Le32(3) + Le32(data.size()) + data; }

// The count is written as given and not compared with the records, so tests can claim more chunks
// than they supply, or a negative number.
std::string Image(int32_t count, const std::string& records) {
    return "IMGDIFF2" + Le32(count) + records;
}

struct Outcome {
    int result;
    std::string out;
    std::string printed;  // standard output
    std::string errors;   // standard error
    int sink_calls;
    std::vector<size_t> call_sizes;  // what each sink call was offered
    std::vector<std::string> log;
};

// The sink takes at most `take` bytes of a call, nothing from call
// `refuse_at` on, and with `mark` notes each call on standard error.
Outcome Apply(const std::string& old, const std::string& patch, size_t take = SIZE_MAX,
              int refuse_at = INT_MAX, bool mark = false) {
    Outcome o{0, "", "", "", 0, {}, {}};
    SinkFn sink = [&o, take, refuse_at, mark](const uint8_t* d, size_t n) {
        ++o.sink_calls;
        o.call_sizes.push_back(n);
        if (mark) fputs("[sink]\n", stderr);
        if (n > take) n = take;
        if (o.sink_calls >= refuse_at) n = 0;
        o.out.append(reinterpret_cast<const char*>(d), n);
        return n;
    };
    LogCapture log;
    alarm(30);  // an applier that waits for input that cannot come fails the test
    fflush(stdout);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Value v(VAL_BLOB, patch);
    o.result = ApplyImagePatch(reinterpret_cast<const uint8_t*>(old.data()), old.size(), v, sink);
    fflush(stdout);
    o.errors = testing::internal::GetCapturedStderr();
    o.printed = testing::internal::GetCapturedStdout();
    alarm(0);
    o.log = log.Lines();
    return o;
}

// Compares whole lines, so a message with extra text before or after it does not match.
bool Logged(const Outcome& o, const std::string& line) {
    return std::find(o.log.begin(), o.log.end(), line) != o.log.end();
}

// Old data: a deflate stream of `plain`, then plain bytes.
struct Fixture {
    // Members are initialised in declaration order, and each later value is built from earlier
    // ones: keep plain before compressed, and compressed and tail before old.
    std::string plain = SomeBytes(70000, 1);
    std::string compressed = RawDeflate(plain);
    std::string tail = "plain tail bytes";
    std::string old = compressed + tail;
};

TEST(ApplyImagePatch, ChunksOfEachKindMakeTheTarget) {
    Fixture f;
    // The insertion shifts the last 40000 bytes, so the target is not just a bytewise edit of the
    // source at equal offsets.
    std::string new_plain = f.plain.substr(0, 30000) + "an insertion" + f.plain.substr(30000);
    std::string new_tail = "plain TAIL bytes, grown";
    struct {
        const char* name;
        DeflateSettings s;
    } settings[] = {
        {"level 6", {}},
        {"level 1, 9-bit window", {1, -9, 8, Z_DEFAULT_STRATEGY}},
        {"level 9, memory level 1, filtered", {9, -12, 1, Z_FILTERED}},
        {"huffman only", {6, -15, 9, Z_HUFFMAN_ONLY}},
        {"rle", {4, -14, 5, Z_RLE}},
        {"fixed", {7, -15, 8, Z_FIXED}},
    };
    // The source stream keeps the default settings throughout while the target's vary, so a case
    // passes only if the applier compresses with the settings in the record.
    for (const auto& c : settings) {
        SCOPED_TRACE(c.name);
        std::string target_deflate = RawDeflate(new_plain, c.s.level, c.s.wbits, c.s.memlevel,
                                                c.s.strategy);
        std::string p1 = SimplePatch(f.plain, new_plain);
        std::string p2 = SimplePatch(f.tail, new_tail);
        // Header, deflate record, normal record, raw header and the five bytes of "raw!!": 117 in
        // all. The first patch therefore starts at 117 and the second at 117 + p1.size().
        size_t records = 12 + 64 + 28 + 8 + 5;
        std::string deflate =
            Deflate(0, f.compressed.size(), records, f.plain.size(), new_plain.size(), c.s);
        std::string normal = Normal(f.compressed.size(), f.tail.size(), records + p1.size());
        std::string patch = Image(3, deflate + normal + Raw("raw!!")) + p1 + p2;
        // Guards the sum above: if a record changed size, both patch offsets would point at the
        // wrong bytes.
        ASSERT_EQ(records, patch.size() - p1.size() - p2.size());
        Outcome o = Apply(f.old, patch);
        EXPECT_EQ(0, o.result) << o.printed;
        EXPECT_TRUE(o.out == target_deflate + new_tail + "raw!!");
        EXPECT_EQ("", o.printed);
        // The logged total counts compressed bytes, not the expanded bytes that the bsdiff patch
        // makes.
        EXPECT_TRUE(Logged(o, "bspatch writes " + std::to_string(target_deflate.size()) +
                                  " bytes in total to streaming output."));
    }
}

TEST(ApplyImagePatch, EightByteFieldsAreReadForTheirLowHalf) {
    std::string p = SimplePatch("abc", "abd");
    // The low halves are start 1, length 3 and patch offset 40, which select "abc" within "xabc"
    // and the patch right behind the record.
    Outcome o = Apply("xabc", Image(1, Normal(0x700000001, 0x300000003, 0x100000000 + 40)) + p);
    EXPECT_EQ(0, o.result) << o.printed;
    EXPECT_EQ("abd", o.out);
}

TEST(ApplyImagePatch, EmptyPatchesAndEmptyChunks) {
    struct {
        const char* name;
        std::string patch;
    } cases[] = {
        {"count 0, exactly 12 bytes", Image(0, "")},
        {"negative count", Image(-3, "garbage")},
        {"raw chunk of length 0", Image(1, Raw(""))},
    };
    // A count of -3 must behave like 0, leaving the bytes after the header unread. The empty raw
    // chunk must not even call the sink with zero bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = Apply("old", c.patch);
        EXPECT_EQ(0, o.result);
        EXPECT_EQ(0, o.sink_calls);
        EXPECT_EQ("", o.printed);
    }
}

TEST(ApplyImagePatch, NormalSourceRangeMayEndAtTheEndOfOld) {
    std::string p = SimplePatch("cd", "CD!");
    // Start 2 plus length 2 gives 4, exactly the size of the old data, and is accepted; length 3
    // would end at 5 and is refused.
    Outcome o = Apply("abcd", Image(1, Normal(2, 2, 40)) + p);
    EXPECT_EQ(0, o.result) << o.printed;
    EXPECT_EQ("CD!", o.out);
    o = Apply("abcd", Image(1, Normal(2, 3, 40)) + p);
    EXPECT_EQ(-1, o.result);
    EXPECT_EQ("source data too short", o.printed);
}

TEST(ApplyImagePatch, BadInputsFailWithTheirText) {
    Fixture f;
    // This patch makes e + 1 bytes, so that is the right target length below. With e + 2 the
    // stream is never finished (0 is Z_OK); with e, deflate ends in -5, Z_BUF_ERROR.
    std::string p1 = SimplePatch(f.plain, f.plain + "x");
    size_t n = f.compressed.size();
    size_t e = f.plain.size();
    auto deflate_image = [&](uint64_t expanded, uint64_t target, DeflateSettings s = {}) {
        return Image(1, Deflate(0, n, 76, expanded, target, s)) + p1;
    };
    // 'G' is 0x47, whose low three bits, 111, announce a final block of the reserved type 3.
    // Inflate rejects that with -3, Z_DATA_ERROR.
    std::string garbage_old(200, 'G');
    // Some values are picked for their arithmetic. Start 0xffffffff plus length 2 wraps to 1 in 32
    // bits, which would look like a valid end within three bytes. Raw length 0xfffffff8 is -8 as a
    // signed number, although eight bytes do follow.
    struct {
        const char* name;
        std::string old, patch;
        std::string printed;
        // These lines must appear, but others may too; the printed text has to match in full.
        std::vector<std::string> log;
    } cases[] = {
        {"11 bytes", "", "IMGDIFF2\1\0\0", "patch too short to contain header", {}},
        {"wrong magic", "", "IMGDIFF1" + Le32(0), "corrupt patch file header (magic number)", {}},
        {"count larger than the records present", "", Image(3, Raw("a") + Raw("b")),
         "failed to read chunk 2 record\n", {}},
        {"record cut in its type", "", Image(1, Le32(3).substr(0, 3)),
         "failed to read chunk 0 record\n", {}},
        {"normal record cut short", "", Image(1, Normal(0, 0, 0).substr(0, 27)),
         "failed to read chunk 0 normal header data\n", {}},
        {"raw header cut short", "", Image(1, Le32(3) + "\1\0\0"),
         "failed to read chunk 0 raw header data\n", {}},
        {"raw data cut short", "", Image(1, Raw("abcdef").substr(0, 13)),
         "failed to read chunk 0 raw data\n", {}},
        {"raw length negative", "", Image(1, Le32(3) + Le32(0xfffffff8) + "abcdefgh"),
         "failed to read chunk 0 raw data\n", {}},
        {"raw length past 2 GiB", "", Image(1, Le32(3) + Le32(0x7fffffff)),
         "failed to read chunk 0 raw data\n", {}},
        {"deflate record cut short", "", Image(1, Deflate(0, 0, 0, 0, 0).substr(0, 63)),
         "failed to read chunk 0 deflate header data\n", {}},
        {"normal source past the old data", "abc", Image(1, Normal(1, 3, 40)),
         "source data too short", {}},
        {"normal source range that wraps 32 bits", "abc", Image(1, Normal(0xffffffff, 2, 40)),
         "source data too short", {}},
        {"deflate source past the old data", "abc", Image(1, Deflate(3, 1, 76, 0, 0)),
         "source data too short", {}},
        {"normal chunk with a corrupt bsdiff patch", "abc",
         Image(1, Normal(0, 3, 40)) + "BSDIFF40" + Le64(1ull << 63 | 1),
         "Failed to apply bsdiff patch.", {"bspatch failed, result: 2"}},
        {"normal chunk whose patch offset is past the blob", "abc",
         Image(1, Normal(0, 3, 41)), "Failed to apply bsdiff patch.", {}},
        {"type 1", "", Image(1, Le32(1) + std::string(60, '\0')),
         "patch chunk 0 is unknown type 1\n", {}},
        {"negative type", "", Image(1, Le32(0xffffffff)), "patch chunk 0 is unknown type -1\n", {}},
        {"source inflating to fewer bytes", f.old, deflate_image(e + 5, e + 1),
         "source inflation short by 5 bytes\n", {}},
        {"source inflating to more bytes", f.old, deflate_image(e - 1, e + 1),
         "source inflation returned 0\n", {}},
        {"source that is no deflate data", garbage_old,
         Image(1, Deflate(0, 200, 76, 10, 10)) + p1, "source inflation returned -3\n", {}},
        {"expanded length no deflate data can fill", f.old, deflate_image(0xffffffff, e + 1),
         "expanded source length 4294967295 is more than " + std::to_string(n) +
             " bytes of deflate data can hold\n",
         {}},
        {"bad compression settings", f.old, deflate_image(e, e + 1, {11, -15, 8, 0}), "",
         {"Failed to init uncompressed data deflation: -2", "Fail to apply streaming bspatch."}},
        {"target length 0 and a patch that makes nothing", "",
         Image(1, Deflate(0, 0, 76, 0, 0)) + Blocks(0, "", "", ""), "",
         {"ret is expected to be Z_STREAM_END, but it's 0", "Fail to apply streaming bspatch."}},
        {"target length longer than the patch makes", f.old, deflate_image(e, e + 2), "",
         {"ret is expected to be Z_STREAM_END, but it's 0",
          "Fail to apply streaming bspatch."}},
        {"target length shorter than the patch makes", f.old, deflate_image(e, e), "",
         {"Failed to deflate stream: -5", "Fail to apply streaming bspatch."}},
        {"deflate chunk with a corrupt bsdiff patch", f.old,
         Image(1, Deflate(0, n, 76, e, e)) + "BSDIFF40", "",
         {"bspatch failed, result: 2", "Fail to apply streaming bspatch."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = Apply(c.old, c.patch);
        EXPECT_EQ(-1, o.result);
        EXPECT_EQ(c.printed, o.printed);
        for (const auto& line : c.log) EXPECT_TRUE(Logged(o, line)) << line;
    }
}

// The summary of a good deflate chunk is a debug line; failures are errors.
TEST(ApplyImagePatch, LogSeverities) {
    Fixture f;
    std::string p1 = SimplePatch(f.plain, f.plain);
    auto image = [&](uint64_t target) {
        return Image(1, Deflate(0, f.compressed.size(), 76, f.plain.size(), target)) + p1;
    };
    std::vector<std::pair<base::LogSeverity, std::string>> lines;
    base::SetMinimumLogSeverity(base::VERBOSE);
    base::SetLogger([&lines](base::LogId, base::LogSeverity severity,
                                      const char*, const char*, unsigned int, const char* msg) {
        lines.emplace_back(severity, msg);
    });
    SinkFn sink = [](const uint8_t*, size_t n) { return n; };
    for (uint64_t target : {f.plain.size(), f.plain.size() + 1}) {
        Value v(VAL_BLOB, image(target));
        ApplyImagePatch(reinterpret_cast<const uint8_t*>(f.old.data()), f.old.size(), v, sink);
    }
    base::SetLogger(base::StderrLogger);
    base::SetMinimumLogSeverity(base::INFO);
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ(base::DEBUG, lines[0].first);
    EXPECT_EQ(0u, lines[0].second.find("bspatch writes "));
    EXPECT_EQ(base::ERROR, lines[1].first);
    EXPECT_EQ("ret is expected to be Z_STREAM_END, but it's 0", lines[1].second);
    EXPECT_EQ(base::ERROR, lines[2].first);
    EXPECT_EQ("Fail to apply streaming bspatch.", lines[2].second);
}

TEST(ApplyImagePatch, ChunksBeforeAFailureStayWritten) {
    // The count promises two chunks but one record is present, so the failure comes after the
    // first chunk was delivered.
    Outcome o = Apply("", Image(2, Raw("first")));
    EXPECT_EQ(-1, o.result);
    EXPECT_EQ("first", o.out);
}

// A normal chunk goes through the bsdiff patcher, which asks again for the
// rest; raw and deflate chunks hand their bytes over once.
TEST(ApplyImagePatch, SinkThatTakesLessFailsTheChunk) {
    Fixture f;
    std::string target = RawDeflate(f.plain);
    std::string p1 = SimplePatch(f.plain, f.plain);
    std::string deflate = Image(1, Deflate(0, f.compressed.size(), 76, f.plain.size(),
                                           f.plain.size())) + p1;
    Outcome o = Apply(f.old, Image(1, Raw("abcdef")), 5);
    EXPECT_EQ(-1, o.result);
    EXPECT_EQ("failed to write chunk 0 raw data\n", o.printed);

    std::string p2 = SimplePatch(f.tail, "patched tail bytes");
    o = Apply(f.old, Image(1, Normal(f.compressed.size(), f.tail.size(), 40)) + p2, 5);
    EXPECT_EQ(0, o.result) << o.printed;
    EXPECT_EQ("patched tail bytes", o.out);
    // The target has 18 bytes, and at 5 per call that needs at least four calls (5 + 5 + 5 + 3).
    // More are allowed, as the patcher may offer smaller pieces.
    EXPECT_GE(o.sink_calls, 4);

    o = Apply(f.old, deflate, 100);
    EXPECT_EQ(-1, o.result);
    // One short write ends the chunk; the rest is not offered again.
    EXPECT_EQ(1, o.sink_calls);
    // The first compressed piece offered is a whole 32768-byte one.
    ASSERT_GT(target.size(), 32768u);
    EXPECT_TRUE(Logged(o, "Failed to write 32768 compressed bytes to output."));
    EXPECT_TRUE(Logged(o, "Fail to apply streaming bspatch."));

    // The same chunk with a sink that takes everything.
    o = Apply(f.old, deflate);
    EXPECT_EQ(0, o.result);
    EXPECT_TRUE(o.out == target);
}

// A deflate chunk of several MiB: the patcher runs ahead of the compressor,
// yet the compressor gets exactly its output, and a patcher's failure text
// comes out only after every byte made before it went through the sink.  A
// sink that refuses bytes ends the patch with the line of the write it
// refused, and nothing the patcher found further on is printed.
TEST(ApplyImagePatch, LargeDeflateChunkKeepsOutputAndTextsInOrder) {
    const size_t n = 3 << 20;
    std::string plain = SomeBytes(n, 7);
    std::string compressed = RawDeflate(plain);
    std::string new_plain = plain;
    for (size_t i = 0; i < n; i += 100000) new_plain[i] = static_cast<char>(new_plain[i] + 1);
    std::string diff(n, '\0');
    for (size_t i = 0; i < n; ++i) diff[i] = static_cast<char>(new_plain[i] - plain[i]);
    auto image = [&](uint64_t target, const std::string& bsdiff) {
        return Image(1, Deflate(0, compressed.size(), 76, n, target)) + bsdiff;
    };

    Outcome o = Apply(compressed, image(n, Patch(n, {{int64_t(n), 0, 0}}, diff, "")));
    EXPECT_EQ(0, o.result) << o.printed << o.errors;
    EXPECT_TRUE(o.out == RawDeflate(new_plain));
    EXPECT_EQ("", o.errors);

    // The whole window, then a triple with a negative length.
    std::string corrupt = Patch(n + 10, {{int64_t(n), 0, 0}, {-1, 0, 0}}, diff, "");
    o = Apply(compressed, image(n + 10, corrupt), SIZE_MAX, INT_MAX, true);
    EXPECT_EQ(-1, o.result);
    ASSERT_GT(o.sink_calls, 8);
    std::string marks;
    for (int i = 0; i < o.sink_calls; ++i) marks += "[sink]\n";
    EXPECT_EQ(marks + "Corrupt patch.\n", o.errors);
    EXPECT_TRUE(Logged(o, "bspatch failed, result: 2"));
    EXPECT_TRUE(Logged(o, "Fail to apply streaming bspatch."));

    struct Case {
        const char* name;
        std::string bsdiff;
        std::string line;
    };
    const Case refused[] = {
        {"in the window over old data", corrupt, "Error writing to new file: "},
        {"in bytes copied from the extra block",
         Patch(n + 10, {{0, int64_t(n), 0}, {-1, 0, 0}}, "", new_plain), "WriteAll() failed: "},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        o = Apply(compressed, image(n + 10, c.bsdiff), SIZE_MAX, 3, true);
        EXPECT_EQ(-1, o.result);
        EXPECT_EQ(3, o.sink_calls);
        EXPECT_EQ(0u, o.errors.find("[sink]\n[sink]\n[sink]\n" + c.line)) << o.errors;
        EXPECT_EQ(std::string::npos, o.errors.find("Corrupt")) << o.errors;
        EXPECT_TRUE(Logged(o, "Failed to write 32768 compressed bytes to output."));
        EXPECT_TRUE(Logged(o, "bspatch failed, result: 1"));
        EXPECT_FALSE(Logged(o, "bspatch failed, result: 2"));
    }
}

// The message of one inflate call over the whole expanded buffer (raw
// deflate, Z_SYNC_FLUSH), as zlib gives it; "" when the source inflates to
// exactly the expanded length.
std::string OneInflateCall(const std::string& src, size_t expanded) {
    z_stream z{};
    EXPECT_EQ(Z_OK, inflateInit2(&z, -15));
    std::string out(expanded, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(src.data()));
    z.avail_in = src.size();
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = expanded;
    int r = inflate(&z, Z_SYNC_FLUSH);
    size_t missing = z.avail_out;
    inflateEnd(&z);
    if (r != Z_STREAM_END) return "source inflation returned " + std::to_string(r) + "\n";
    if (missing != 0) return "source inflation short by " + std::to_string(missing) + " bytes\n";
    return "";
}

// Raw deflate of plain with a sync flush after every `every` bytes: the
// stream is byte-aligned there, and at[k] is where the output of the first
// k * every bytes ends.
struct Flushed {
    std::string stream;
    std::vector<size_t> at;
};
Flushed DeflateFlushed(const std::string& plain, size_t every) {
    Flushed f;
    z_stream z{};
    EXPECT_EQ(Z_OK, deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY));
    std::string out(deflateBound(&z, plain.size()) + plain.size() / every * 8 + 64, '\0');
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = out.size();
    f.at.push_back(0);
    for (size_t pos = 0; pos < plain.size(); pos += every) {
        size_t n = std::min(every, plain.size() - pos);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data() + pos));
        z.avail_in = n;
        bool last = pos + n == plain.size();
        EXPECT_EQ(last ? Z_STREAM_END : Z_OK, deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH));
        f.at.push_back(z.total_out);
    }
    out.resize(z.total_out);
    deflateEnd(&z);
    f.stream = out;
    return f;
}

// The new data of a bsdiff patch, made the plain way.
std::string BsdiffTarget(const std::string& old, const std::vector<Triple>& ctrl,
                         const std::string& diff, const std::string& extra) {
    std::string out;
    int64_t pos = 0;
    size_t d = 0, e = 0;
    for (const Triple& t : ctrl) {
        for (int64_t i = 0; i < t.x; ++i, ++d) {
            int64_t at = pos + i;
            char base = at >= 0 && at < int64_t(old.size()) ? old[at] : 0;
            out.push_back(static_cast<char>(base + diff[d]));
        }
        out += extra.substr(e, t.y);
        e += t.y;
        pos += t.x + t.z;
    }
    return out;
}

const size_t MiB = 1 << 20;

std::string Random(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

// Differences that change one byte in 100000.
std::string Sparse(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = seed; i < n; i += 100000) s[i] = static_cast<char>(i / 100000 + 1);
    return s;
}

// A source that fails to inflate, wherever it fails, is reported by its own
// line alone, the line of one inflate call over the whole buffer: nothing of
// the chunk reaches the sink, and nothing the patcher or the compressor
// found meanwhile is printed or logged, however early they found it.
TEST(ApplyImagePatch, BadSourceIsReportedAloneAsOneInflateCallWould) {
    const std::string plain = SomeBytes(5 * MiB + 12345, 3);
    const Flushed f = DeflateFlushed(plain, MiB);
    const std::string& s = f.stream;
    const size_t e = plain.size();
    // A byte 0x06 at a block boundary starts a block of the reserved type.
    const std::string bad_block = "\x06";
    struct {
        const char* name;
        std::string src;
        size_t expanded;
        std::string line;
    } sources[] = {
        {"truncated in the middle", s.substr(0, s.size() / 2), e, "source inflation returned 0\n"},
        {"truncated where 2 MiB of output end", s.substr(0, f.at[2]), e,
         "source inflation returned 0\n"},
        {"truncated after 10000 bytes", s.substr(0, 10000), e, "source inflation returned 0\n"},
        {"corrupt after 3 MiB of output", s.substr(0, f.at[3]) + bad_block + s.substr(f.at[3]), e,
         "source inflation returned -3\n"},
        {"corrupt in its first block", bad_block + s, e, "source inflation returned -3\n"},
        {"no deflate data", SomeBytes(1000, 9).replace(0, 1, bad_block), 1000,
         "source inflation returned -3\n"},
        {"inflating to one byte more", s, e - 1, "source inflation returned 0\n"},
        {"inflating to more, expanded length 2 MiB", s, 2 * MiB, "source inflation returned 0\n"},
        {"inflating to 5 bytes fewer", s, e + 5, "source inflation short by 5 bytes\n"},
        {"inflating to 1.5 MiB fewer", s, e + 3 * MiB / 2,
         "source inflation short by " + std::to_string(3 * MiB / 2) + " bytes\n"},
        {"empty", "", 1000, "source inflation returned -5\n"},
    };
    struct Chunk {
        const char* name;
        DeflateSettings settings;
        bool whole_old;  // a patch over all of the old data, else one of 1000 extra bytes
        std::string bsdiff;
    };
    for (const auto& src : sources) {
        SCOPED_TRACE(src.name);
        ASSERT_EQ(src.line, OneInflateCall(src.src, src.expanded));
        const size_t n = src.expanded;
        const Chunk chunks[] = {
            {"patch over all of the old data", {}, true,
             Patch(n, {{int64_t(n), 0, 0}}, std::string(n, '\1'), "")},
            {"patch of extra bytes only, stored", {0, -15, 8, Z_DEFAULT_STRATEGY}, false,
             Patch(1000, {{0, 1000, 0}}, "", SomeBytes(1000, 5))},
            {"corrupt patch", {}, true, "BSDIFF40" + Le64(1ull << 63 | 1)},
            {"bad compression settings", {11, -15, 8, 0}, true, SimplePatch("", "x")},
            {"patch offset past the blob", {}, true, ""},
        };
        for (const auto& c : chunks) {
            SCOPED_TRACE(c.name);
            uint64_t target = c.whole_old ? n : 1000;
            uint64_t offset = c.bsdiff.empty() ? 77 : 76;
            std::string patch =
                Image(1, Deflate(0, src.src.size(), offset, n, target, c.settings)) + c.bsdiff;
            Outcome o = Apply(src.src, patch, SIZE_MAX, INT_MAX, true);
            EXPECT_EQ(-1, o.result);
            EXPECT_EQ(src.line, o.printed);
            EXPECT_EQ("", o.errors);
            EXPECT_EQ(0, o.sink_calls);
            EXPECT_EQ(std::vector<std::string>{}, o.log);
        }
    }
}

// Sources that inflate whole, ending at a piece's end or followed by bytes
// of no concern, and a multi-MiB chunk with each kind of setting: the
// compressed target is zlib's own deflate of the patched bytes.
TEST(ApplyImagePatch, LargeDeflateChunkIsZlibsDeflateOfThePatchedBytes) {
    const std::string plain = SomeBytes(10 * MiB + 777, 11);
    const Flushed f = DeflateFlushed(plain, MiB);
    const std::string two_mib = f.stream.substr(0, f.at[2]) + RawDeflate("");
    struct {
        const char* name;
        std::string src;
        std::string expanded;
        DeflateSettings s;
    } cases[] = {
        {"level 6", f.stream, plain, {}},
        {"level 1, 10-bit window", f.stream, plain, {1, -10, 8, Z_DEFAULT_STRATEGY}},
        {"source ending where 2 MiB of output end", two_mib, plain.substr(0, 2 * MiB),
         {3, -15, 9, Z_FILTERED}},
        {"bytes after the end of the source stream", f.stream + "trailing", plain,
         {1, -15, 8, Z_RLE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t n = c.expanded.size();
        ASSERT_EQ("", OneInflateCall(c.src, n));
        std::string diff = Sparse(n, 12);
        std::string extra = SomeBytes(300000, 13);
        std::vector<Triple> ctrl = {{int64_t(n) / 2, 100000, 0},
                                    {int64_t(n - n / 2), 200000, 0}};
        std::string target = BsdiffTarget(c.expanded, ctrl, diff, extra);
        std::string patch = Image(1, Deflate(0, c.src.size(), 76, n, target.size(), c.s)) +
                            Patch(target.size(), ctrl, diff, extra);
        Outcome o = Apply(c.src, patch);
        EXPECT_EQ(0, o.result) << o.printed << o.errors;
        std::string expected = RawDeflate(target, c.s.level, c.s.wbits, c.s.memlevel, c.s.strategy);
        EXPECT_TRUE(o.out == expected) << o.out.size() << " bytes, not " << expected.size();
        EXPECT_EQ("", o.printed);
        EXPECT_EQ("", o.errors);
        EXPECT_EQ(std::vector<std::string>{"bspatch writes " + std::to_string(expected.size()) +
                                           " bytes in total to streaming output."},
                  o.log);
    }
}

// The patcher jumps to the far end of the old data, back before its start,
// into the middle and past its end, while the source is still being
// inflated: each window reads the bytes as inflated, never the buffer's
// zeros ahead of them.
TEST(ApplyImagePatch, PatcherSeekingBackAndForthReadsTheInflatedSource) {
    const std::string plain = SomeBytes(8 * MiB + 99, 21);
    const std::string src = RawDeflate(plain);
    const int64_t n = plain.size();
    std::vector<Triple> ctrl = {
        {1000, 10, n - 400000 - 1000},                        // to 400000 before the end
        {600000, 0, 2 * int64_t(MiB) - 5 - (n - 400000) - 600000},  // past the end, back to 2 MiB - 5
        {3 * int64_t(MiB) / 2, 100, -50000 - (2 * int64_t(MiB) - 5) - 3 * int64_t(MiB) / 2},
        {100000, 0, 4 * int64_t(MiB) + 7 - (-50000) - 100000},  // from before 0 to 4 MiB + 7
        {300000, 5, int64_t(MiB) - 3 - (4 * int64_t(MiB) + 7) - 300000},
        {2 * int64_t(MiB), 0, 0},
    };
    size_t x = 0, y = 0;
    for (const Triple& t : ctrl) x += t.x, y += t.y;
    std::string diff = Sparse(x, 22);
    std::string extra = SomeBytes(y, 23);
    std::string target = BsdiffTarget(plain, ctrl, diff, extra);
    std::string patch = Image(1, Deflate(0, src.size(), 76, n, target.size())) +
                        Patch(target.size(), ctrl, diff, extra);
    Outcome o = Apply(src, patch);
    EXPECT_EQ(0, o.result) << o.printed << o.errors;
    EXPECT_TRUE(o.out == RawDeflate(target));
    EXPECT_EQ("", o.errors);
}

// A patch that reads none of its source makes compressed output far faster
// than the long source inflates: beyond the held bound the compressor
// waits.  With the source whole, the sink is offered exactly what it is
// offered when there is nothing to inflate; with a source that fails at its
// very end, nothing at all.
TEST(ApplyImagePatch, CompressorWaitsForTheSourceBeyondTheHeldBound) {
    const std::string plain = SomeBytes(16 * MiB, 41);
    const std::string src = RawDeflate(plain);
    const size_t n = 10 * MiB;
    const std::string bsdiff = Patch(n, {{0, int64_t(n), 0}}, "", std::string(n, 'z'));
    DeflateSettings stored{0, -15, 8, Z_DEFAULT_STRATEGY};
    auto image = [&](const std::string& source, size_t expanded) {
        return Image(1, Deflate(0, source.size(), 76, expanded, n, stored)) + bsdiff;
    };
    Outcome none = Apply("", image("", 0));
    ASSERT_EQ(0, none.result) << none.printed;
    ASSERT_GT(none.out.size(), 9 * MiB);

    Outcome o = Apply(src, image(src, plain.size()));
    EXPECT_EQ(0, o.result) << o.printed << o.errors;
    EXPECT_EQ(none.call_sizes, o.call_sizes);
    EXPECT_TRUE(none.out == o.out);
    EXPECT_EQ(none.log, o.log);

    const std::string cut = src.substr(0, src.size() - 100);
    const std::string line = OneInflateCall(cut, plain.size());
    ASSERT_EQ("source inflation returned 0\n", line);
    o = Apply(cut, image(cut, plain.size()));
    EXPECT_EQ(-1, o.result);
    EXPECT_EQ(line, o.printed);
    EXPECT_EQ(0, o.sink_calls);
    EXPECT_EQ("", o.errors);
    EXPECT_EQ(std::vector<std::string>{}, o.log);
}

// A sink that refuses a compressed piece: it was offered exactly the pieces
// before, and the failure reads as it would have with the source inflated
// first: the piece's line, the system error line of the patcher's write
// being compressed when the piece was made, the patcher's result.  Here the
// whole target is compressed well before the long source has inflated, so
// the pieces reach the sink only afterwards.
TEST(ApplyImagePatch, SinkRefusingAPieceFailsTheChunkUnderItsOwnWrite) {
    // The target: the source's first MiB, then 100000 random extra bytes.  The first
    // write ends with a partial piece, the second one flushes the rest.
    const std::string plain = SomeBytes(16 * MiB, 31);
    const std::string src = RawDeflate(plain);
    std::vector<Triple> ctrl = {{int64_t(MiB), 100000, 0}};
    std::string diff(MiB, '\0');
    std::string extra = Random(100000, 33);
    std::string target = BsdiffTarget(plain, ctrl, diff, extra);
    DeflateSettings fast{1, -15, 8, Z_DEFAULT_STRATEGY};
    std::string patch = Image(1, Deflate(0, src.size(), 76, plain.size(), target.size(), fast)) +
                        Patch(target.size(), ctrl, diff, extra);
    std::string compressed = RawDeflate(target, 1);

    Outcome all = Apply(src, patch);
    ASSERT_EQ(0, all.result);
    ASSERT_TRUE(all.out == compressed);
    const std::vector<size_t>& sizes = all.call_sizes;
    int first_end = 1;  // the call of the first write's last piece
    while (first_end <= int(sizes.size()) && sizes[first_end - 1] == 32768) ++first_end;
    ASSERT_LT(first_end + 1, int(sizes.size()));
    const std::string in_window = "Error writing to new file: ";
    const std::string in_extra = "WriteAll() failed: ";
    struct {
        int refuse_at;
        std::string line;
    } cases[] = {
        {1, in_window},
        {first_end, in_window},
        {first_end + 1, in_extra},
        {int(sizes.size()), in_extra},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refuse_at);
        Outcome o = Apply(src, patch, SIZE_MAX, c.refuse_at, true);
        EXPECT_EQ(-1, o.result);
        EXPECT_EQ("", o.printed);
        EXPECT_EQ(std::vector<size_t>(sizes.begin(), sizes.begin() + c.refuse_at), o.call_sizes);
        EXPECT_TRUE(o.out == compressed.substr(0, o.out.size()));
        std::string marks;
        for (int i = 0; i < c.refuse_at; ++i) marks += "[sink]\n";
        EXPECT_EQ(0u, o.errors.find(marks + c.line)) << o.errors.substr(marks.size());
        EXPECT_EQ(o.errors.size() - 1, o.errors.find('\n', marks.size()));  // that line only
        EXPECT_EQ((std::vector<std::string>{"Failed to write " + std::to_string(sizes[c.refuse_at - 1]) +
                                                " compressed bytes to output.",
                                            "bspatch failed, result: 1",
                                            "Fail to apply streaming bspatch."}),
                  o.log);
    }
}

}  // namespace
