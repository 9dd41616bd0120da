// The new-data reader and its hand-over with `new` commands, on a plain file
// standing in for the device.  These run under ThreadSanitizer too.
#include "blockupdate/newdata.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/strings.h"
#include <gtest/gtest.h>

#include "blockupdate/commands.h"
#include "blockupdate/params.h"
#include "blockupdate/test_util.h"

namespace {

constexpr off64_t kDeviceSize = 64 * 4096;

class NewDataTest : public ::testing::Test {
  protected:
    void SetUp() override {
        device_ = tmp_.path() + "/device";
        // A known pattern, so that a stray write shows.
        pattern_ = SomeBytes(kDeviceSize, 99);
        ASSERT_TRUE(base::WriteStringToFile(pattern_, device_));
    }

    // Runs `new` for each range text with data as the stream; the results of
    // the commands up to the first failure.
    std::vector<int> Run(const std::string& data, bool brotli, const std::vector<std::string>& targets) {
        std::string file = tmp_.path() + "/new.dat";
        EXPECT_TRUE(base::WriteStringToFile(data, file));
        if (brotli) {
            EXPECT_EQ(TempTree::Run({"/usr/bin/brotli", "-f", "-q", "9", "-o", file + ".br", file}), 0);
            file += ".br";
        }
        return RunFile(file, brotli, targets, false);
    }

    // The same with the stream as it is in file; with ahead, the reader is
    // told the targets' sizes first.
    std::vector<int> RunFile(const std::string& file, bool brotli, const std::vector<std::string>& targets,
                             bool ahead) {
        CommandParameters params;
        params.fd.reset(open(device_.c_str(), O_RDWR));
        unique_fd nfd(open(file.c_str(), O_RDONLY));
        struct stat st;
        EXPECT_EQ(fstat(nfd.get(), &st), 0);
        EXPECT_EQ(StartNewDataReader(params, std::move(nfd), st.st_size, brotli), 0);
        if (ahead) {
            std::vector<uint64_t> sizes;
            for (const auto& t : targets) sizes.push_back(RangeSet::Parse(t).bytes());
            AnnounceNewTargets(params.new_data, sizes);
        }
        std::vector<int> results;
        for (const auto& t : targets) {
            params.tokens = {"new", t};
            params.token_index = 1;
            results.push_back(PerformCommandNew(params));
            if (results.back() != 0) break;
        }
        written_blocks_ = params.written_blocks;
        StopNewDataReader(params);
        return results;
    }

    // What the device must hold: the pattern with data laid over the
    // targets' blocks in order.
    std::string Expected(const std::string& data, const std::vector<std::string>& targets) {
        std::string out = pattern_;
        size_t pos = 0;
        for (const auto& t : targets) {
            for (const auto& r : RangeSet::Parse(t)) {
                size_t n = std::min<size_t>((r.second - r.first) * 4096, data.size() - pos);
                out.replace(r.first * 4096, n, data, pos, n);
                pos += n;
            }
        }
        return out;
    }

    std::string Device() { return ReadAt(device_, 0, kDeviceSize); }

    TempTree tmp_;
    std::string device_;
    std::string pattern_;
    uint32_t written_blocks_ = 0;
};

// Targets of several ranges, out of order, with one range starting where
// the previous one ended; 15 blocks in all.
const std::vector<std::string> kTargets = {"4,3,5,40,41", "2,20,21", "6,50,53,10,12,12,18"};
constexpr size_t kTargetBytes = 15 * 4096;

TEST_F(NewDataTest, BrotliStreamLandsInTargets) {
    std::string data = SomeBytes(kTargetBytes, 1);
    LogCapture log;
    EXPECT_EQ(Run(data, true, kTargets), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(Device(), Expected(data, kTargets));
    EXPECT_EQ(written_blocks_, 15u);
}

TEST_F(NewDataTest, RawStreamLandsInTargets) {
    // 9 blocks is more than one 32768-byte piece: a piece ends inside a
    // target, and another holds the end of one target and the next one's start.
    std::vector<std::string> targets = {"2,30,39", "2,1,2", "4,60,62,5,7"};
    std::string data = SomeBytes(14 * 4096, 2);
    EXPECT_EQ(Run(data, false, targets), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(Device(), Expected(data, targets));
}

TEST_F(NewDataTest, BrotliPieceExpandingPastOneBuffer) {
    // Zeros compress to a few bytes: one input piece decodes into many
    // 32768-byte outputs within one callback.
    std::string data(40 * 4096, '\0');
    std::vector<std::string> targets = {"2,0,40"};
    EXPECT_EQ(Run(data, true, targets), (std::vector<int>{0}));
    EXPECT_EQ(Device(), Expected(data, targets));
}

TEST_F(NewDataTest, ShortStreamFailsWithMissingBytes) {
    for (bool brotli : {false, true}) {
        SCOPED_TRACE(brotli ? "brotli" : "raw");
        SetUp();
        std::string data = SomeBytes(kTargetBytes - 1, 3);
        LogCapture log;
        EXPECT_EQ(Run(data, brotli, kTargets), (std::vector<int>{0, 0, -1}));
        EXPECT_TRUE(log.Has("missing 1 bytes of new data"));
        // What came is written; nothing else is touched.
        EXPECT_EQ(Device(), Expected(data, kTargets));
        EXPECT_EQ(written_blocks_, 4u);
    }
}

TEST_F(NewDataTest, MissingWholeTarget) {
    std::string data = SomeBytes(4 * 4096, 4);
    LogCapture log;
    EXPECT_EQ(Run(data, false, kTargets), (std::vector<int>{0, 0, -1}));
    EXPECT_TRUE(log.Has("missing 45056 bytes of new data"));
}

TEST_F(NewDataTest, SurplusIsNeverWritten) {
    for (bool brotli : {false, true}) {
        SCOPED_TRACE(brotli ? "brotli" : "raw");
        SetUp();
        std::string data = SomeBytes(kTargetBytes + 100000, 5);
        EXPECT_EQ(Run(data, brotli, kTargets), (std::vector<int>{0, 0, 0}));
        EXPECT_EQ(Device(), Expected(data, kTargets));
    }
}

TEST_F(NewDataTest, NoCommandsEndsTheReader) {
    EXPECT_TRUE(Run("", false, {}).empty());
    EXPECT_TRUE(Run(SomeBytes(100000, 6), true, {}).empty());
    EXPECT_EQ(Device(), pattern_);
}

TEST_F(NewDataTest, CorruptBrotliFails) {
    std::string file = tmp_.path() + "/bad.br";
    LogCapture log;
    std::string junk = SomeBytes(5000, 7);
    CommandParameters params;
    params.fd.reset(open(device_.c_str(), O_RDWR));
    ASSERT_TRUE(base::WriteStringToFile(junk, file));
    ASSERT_EQ(StartNewDataReader(params, unique_fd(open(file.c_str(), O_RDONLY)), junk.size(), true), 0);
    params.tokens = {"new", "2,0,2"};
    params.token_index = 1;
    EXPECT_EQ(PerformCommandNew(params), -1);
    EXPECT_TRUE(log.HasPrefix("Decompression failed with "));
    EXPECT_TRUE(log.HasPrefix("missing "));
}

TEST_F(NewDataTest, BytesAfterTheBrotliStreamEndIt) {
    // A complete stream for 2 blocks, then more bytes: the reader must not
    // spin; the `new` that the stream cannot fill fails.
    std::string data = SomeBytes(2 * 4096, 8);
    std::string file = tmp_.path() + "/d";
    ASSERT_TRUE(base::WriteStringToFile(data, file));
    ASSERT_EQ(TempTree::Run({"/usr/bin/brotli", "-f", "-o", file + ".br", file}), 0);
    std::string stream;
    ASSERT_TRUE(base::ReadFileToString(file + ".br", &stream));
    stream += "trailing bytes";
    ASSERT_TRUE(base::WriteStringToFile(stream, file + ".br"));

    LogCapture log;
    CommandParameters params;
    params.fd.reset(open(device_.c_str(), O_RDWR));
    ASSERT_EQ(StartNewDataReader(params, unique_fd(open((file + ".br").c_str(), O_RDONLY)),
                                 stream.size(), true),
              0);
    std::vector<int> results;
    for (const char* t : {"2,0,1", "2,1,3"}) {
        params.tokens = {"new", t};
        params.token_index = 1;
        results.push_back(PerformCommandNew(params));
    }
    StopNewDataReader(params);
    EXPECT_EQ(results, (std::vector<int>{0, -1}));
    EXPECT_TRUE(log.Has("14 bytes of data after the end of the brotli stream"));
    EXPECT_TRUE(log.Has("missing 4096 bytes of new data"));
    EXPECT_EQ(ReadAt(device_, 0, 2 * 4096), data);
}

TEST_F(NewDataTest, BadTargetFailsBeforePublishing) {
    LogCapture log;
    CommandParameters params;
    params.tokens = {"new"};
    params.token_index = 1;
    EXPECT_EQ(PerformCommandNew(params), -1);
    EXPECT_TRUE(log.Has("missing target blocks for new"));
    params.tokens = {"new", "2,3,1"};
    params.token_index = 1;
    EXPECT_EQ(PerformCommandNew(params), -1);
    EXPECT_FALSE(params.new_data.writer);
}

TEST_F(NewDataTest, ReleaseJoinsAWaitingReader) {
    // The update ends (here: the state goes) while the reader waits for a
    // writer and still has data: the release ends and joins it.
    std::string file = tmp_.path() + "/n";
    ASSERT_TRUE(base::WriteStringToFile(SomeBytes(100000, 9), file));
    auto threads = [] {
        std::string status;
        base::ReadFileToString("/proc/self/status", &status);
        size_t at = status.find("Threads:");
        return atoi(status.c_str() + at + 8);
    };
    int running;  // (a sanitizer may add a thread of its own on the way)
    {
        CommandParameters params;
        ASSERT_EQ(StartNewDataReader(params, unique_fd(open(file.c_str(), O_RDONLY)), 100000, false), 0);
        running = threads();
    }
    // Under user-mode emulation the join returns as the thread clears its
    // id, a moment before the host's thread is gone: give it that moment.
    int left = threads();
    for (int i = 0; i < 200 && left != running - 1; i++) {
        usleep(10000);
        left = threads();
    }
    EXPECT_EQ(left, running - 1);
}

// Text-like data, so that brotli makes compressed metablocks of it (random
// bytes would be stored as they are, and a flipped byte would go unnoticed).
std::string Words(size_t size, int seed) {
    std::mt19937 rng(seed);
    static const char* kWords[] = {"block ", "range ", "stash ", "update ", "target ", "source ", "\n"};
    std::string out;
    while (out.size() < size) out += kWords[rng() % 7];
    out.resize(size);
    return out;
}

// One stream, run twice: with the targets told ahead (the reader decodes
// across commands) and without (each `new` tells its own).  The device, the
// results and every log line must be the same.
TEST_F(NewDataTest, DecodingAheadChangesNothing) {
    std::string good = Words(kTargetBytes, 12);
    std::string good_file = tmp_.path() + "/good";
    ASSERT_TRUE(base::WriteStringToFile(good, good_file));
    ASSERT_EQ(TempTree::Run({"/usr/bin/brotli", "-f", "-q", "9", "-w", "10", "-o", good_file + ".br", good_file}), 0);
    std::string stream;
    ASSERT_TRUE(base::ReadFileToString(good_file + ".br", &stream));
    // A flipped byte in the third target's data that the decoder reports
    // (some flips only change what comes out).
    std::string corrupt;
    for (size_t at = stream.size() * 2 / 3; at + 8 < stream.size() && corrupt.empty(); ++at) {
        std::string bad = stream;
        bad[at] ^= 0x55;
        BrotliDecoderState* dec = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
        std::string out(2 * kTargetBytes, '\0');
        size_t avail_in = bad.size(), avail_out = out.size();
        const uint8_t* next_in = reinterpret_cast<const uint8_t*>(bad.data());
        uint8_t* next_out = reinterpret_cast<uint8_t*>(&out[0]);
        if (BrotliDecoderDecompressStream(dec, &avail_in, &next_in, &avail_out, &next_out, nullptr) ==
            BROTLI_DECODER_RESULT_ERROR) {
            corrupt = bad;
        }
        BrotliDecoderDestroyInstance(dec);
    }
    ASSERT_FALSE(corrupt.empty());
    struct Case {
        const char* name;
        std::string data;
        bool brotli;
        std::vector<int> results;
        const char* line;  // a line the log must hold
    } cases[] = {
        {"whole", stream, true, {0, 0, 0}, nullptr},
        {"corrupt", corrupt, true, {0, 0, -1}, "Decompression failed with "},
        {"trailing", stream + "junk", true, {0, 0, 0}, nullptr},  // the last target is full: never read
        {"short brotli", stream.substr(0, stream.size() - 10), true, {0, 0, -1}, "missing "},
        {"short raw", good.substr(0, kTargetBytes - 5000), false, {0, 0, -1}, "missing 5000 bytes of new data"},
        {"surplus raw", good + good, false, {0, 0, 0}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines[2];
        std::string device[2];
        for (int ahead = 0; ahead < 2; ++ahead) {
            SetUp();
            std::string file = tmp_.path() + "/case";
            ASSERT_TRUE(base::WriteStringToFile(c.data, file));
            LogCapture log;
            EXPECT_EQ(RunFile(file, c.brotli, kTargets, ahead), c.results);
            if (c.line) {
                EXPECT_TRUE(log.HasPrefix(c.line)) << base::Join(log.Lines(), "\n");
            }
            lines[ahead] = log.Lines();
            device[ahead] = Device();
        }
        EXPECT_EQ(lines[0], lines[1]);
        EXPECT_TRUE(device[0] == device[1]);
    }

    // A corruption in data of a command that is never reached stays unsaid.
    SetUp();
    std::string file = tmp_.path() + "/case";
    ASSERT_TRUE(base::WriteStringToFile(corrupt, file));
    LogCapture log;
    {
        CommandParameters params;
        params.fd.reset(open(device_.c_str(), O_RDWR));
        ASSERT_EQ(StartNewDataReader(params, unique_fd(open(file.c_str(), O_RDONLY)), corrupt.size(), true), 0);
        AnnounceNewTargets(params.new_data, {3 * 4096, 4096, 11 * 4096});
        params.tokens = {"new", kTargets[0]};
        params.token_index = 1;
        EXPECT_EQ(PerformCommandNew(params), 0);
        usleep(100000);  // time enough to decode the rest
    }
    EXPECT_FALSE(log.HasPrefix("Decompression failed"));
    EXPECT_TRUE(Device() == Expected(good.substr(0, 3 * 4096), {kTargets[0]}));
}

TEST(RangeSinkWriterTest, WritesRangesInOrderAndRefusesOverrun) {
    TempTree tmp;
    std::string dev = tmp.path() + "/d";
    ASSERT_TRUE(base::WriteStringToFile(std::string(8 * 4096, 'x'), dev));
    base::unique_fd fd(open(dev.c_str(), O_RDWR));
    RangeSinkWriter w(fd.get(), RangeSet::Parse("4,6,7,1,2"));
    std::string data = SomeBytes(8192, 10);
    EXPECT_EQ(w.SpaceLeft(), 8192u);
    EXPECT_EQ(w.Write(reinterpret_cast<const uint8_t*>(data.data()), 5000), 5000u);
    EXPECT_FALSE(w.Finished());
    // More than the rest: only the rest is taken.
    EXPECT_EQ(w.Write(reinterpret_cast<const uint8_t*>(data.data()) + 5000, 4000), 3192u);
    EXPECT_TRUE(w.Finished());
    EXPECT_EQ(w.BytesWritten(), 8192u);
    EXPECT_EQ(ReadAt(dev, 6 * 4096, 4096), data.substr(0, 4096));
    EXPECT_EQ(ReadAt(dev, 1 * 4096, 4096), data.substr(4096));
    LogCapture log;
    EXPECT_EQ(w.Write(reinterpret_cast<const uint8_t*>(data.data()), 10), 0u);
    EXPECT_TRUE(log.Has("range sink write overrun; can't write 10 bytes"));
    EXPECT_EQ(w.BytesWritten(), 8192u);
}

TEST(RangeSinkWriterTest, StaysFailedAfterAFailedWrite) {
    TempTree tmp;
    std::string dev = tmp.path() + "/d";
    ASSERT_TRUE(base::WriteStringToFile(std::string(4 * 4096, 'x'), dev));
    base::unique_fd full(open("/dev/full", O_WRONLY));
    ASSERT_NE(full.get(), -1);
    RangeSinkWriter w(full.get(), RangeSet::Parse("2,0,4"));
    std::string data(4096, 'y');
    EXPECT_EQ(w.Write(reinterpret_cast<const uint8_t*>(data.data()), 4096), 0u);
    EXPECT_TRUE(w.Failed());
    // The same descriptor number now names a good file: still nothing may
    // be written, or it would land at the wrong offset.
    base::unique_fd good(open(dev.c_str(), O_RDWR));
    ASSERT_EQ(dup2(good.get(), full.get()), full.get());
    EXPECT_EQ(w.Write(reinterpret_cast<const uint8_t*>(data.data()), 4096), 0u);
    EXPECT_EQ(ReadAt(dev, 0, 4 * 4096), std::string(4 * 4096, 'x'));
    EXPECT_FALSE(w.Finished());
}

// Pieces written in one go fail as writing each with its own Write would:
// the same piece fails, the same count is written, the same bytes land.
TEST(RangeSinkWriterTest, PiecesWrittenTogetherFailAsWrittenApart) {
    TempTree tmp;
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
    struct Case {
        const char* target;
        std::vector<size_t> lengths;
        rlim_t limit;  // the file may not grow past this byte
    } cases[] = {
        {"2,0,4", {5000, 5000, 5000}, 12000},   // inside the third piece
        {"2,0,4", {5000, 5000, 5000}, 10000},   // at a piece's start
        {"4,2,3,0,2", {3000, 3000, 3000}, 9000},  // in the second range, after a seek back
        {"4,0,1,2,4", {6000, 6000}, 4096 + 100},  // the first range's end passes; fails before the second's data
        {"2,0,4", {16384}, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        size_t total = 0;
        for (size_t l : c.lengths) total += l;
        std::string data = SomeBytes(total, 13);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data());
        std::string apart_file = tmp.path() + "/apart", together_file = tmp.path() + "/together";
        ASSERT_TRUE(base::WriteStringToFile("", apart_file));
        ASSERT_TRUE(base::WriteStringToFile("", together_file));
        base::unique_fd apart_fd(open(apart_file.c_str(), O_RDWR));
        base::unique_fd together_fd(open(together_file.c_str(), O_RDWR));
        struct rlimit lim = {c.limit, old.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
        LogCapture log;
        RangeSinkWriter apart(apart_fd.get(), RangeSet::Parse(c.target));
        size_t failed_apart = c.lengths.size(), pos = 0;
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            if (apart.Write(p + pos, c.lengths[i]) != c.lengths[i]) {
                failed_apart = i;
                break;
            }
            pos += c.lengths[i];
        }
        RangeSinkWriter together(together_fd.get(), RangeSet::Parse(c.target));
        size_t failed_together = c.lengths.size();
        size_t n = together.WriteCalls(p, total, c.lengths.data(), c.lengths.size(), &failed_together);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
        ASSERT_LT(n, total);
        EXPECT_EQ(n, together.BytesWritten());
        EXPECT_EQ(failed_together, failed_apart);
        EXPECT_EQ(together.BytesWritten(), apart.BytesWritten());
        EXPECT_TRUE(together.Failed());
        std::string a, t;
        ASSERT_TRUE(base::ReadFileToString(apart_file, &a));
        ASSERT_TRUE(base::ReadFileToString(together_file, &t));
        EXPECT_TRUE(a == t);
    }
    signal(SIGXFSZ, old_handler);
}

TEST(RangeSinkWriterTest, RangesOfAMillionBlocksDoNotWrap) {
    // A range of 2^20 + 1 blocks is 2^32 + 4096 bytes: 32-bit arithmetic
    // would finish it after 4096 bytes and move on to the next range.
    TempTree tmp;
    std::string dev = tmp.path() + "/sparse";
    base::unique_fd fd(open(dev.c_str(), O_RDWR | O_CREAT, 0600));
    RangeSet tgt = RangeSet::Parse("4,0,1048577,1048578,1048579");
    ASSERT_FALSE(tgt.empty());
    RangeSinkWriter w(fd.get(), tgt);
    EXPECT_EQ(w.SpaceLeft(), 1048578ull * 4096);
    std::string data = SomeBytes(3 * 4096, 11);
    EXPECT_EQ(w.Write(reinterpret_cast<const uint8_t*>(data.data()), data.size()), data.size());
    EXPECT_EQ(ReadAt(dev, 0, 3 * 4096), data);
    EXPECT_EQ(ReadAt(dev, 1048578ull * 4096, 4096), "");  // nothing there: the file ends before
}

// A long run asks for flushes in the background; the bytes land as without
// them, and a device that could not be opened for flushing asks for none.
TEST(RangeSinkWriterTest, LongRunsAreFlushedInTheBackground) {
    TempTree tmp;
    std::string dev = tmp.path() + "/d";
    base::unique_fd fd(open(dev.c_str(), O_RDWR | O_CREAT, 0600));
    constexpr uint32_t kBlocks = 40 * 256;  // 40 MiB
    std::string data = SomeBytes(size_t{kBlocks} * 4096, 12);
    RangeSet tgt = RangeSet::Parse("4,10240,15360,0,5120");
    BackgroundFlush flush;
    flush.Open(dev);
    {
        RangeSinkWriter w(fd.get(), tgt, &flush);
        for (size_t at = 0; at < data.size(); at += 1 << 20) {
            ASSERT_EQ(w.Write(reinterpret_cast<const uint8_t*>(data.data()) + at, 1 << 20), 1u << 20);
        }
        EXPECT_TRUE(w.Finished());
    }
    for (int i = 0; i < 1000 && flush.Done() == 0; ++i) usleep(10000);
    EXPECT_GE(flush.Done(), 1u);
    EXPECT_EQ(ReadAt(dev, 10240ull * 4096, 20 << 20), data.substr(0, 20 << 20));
    EXPECT_EQ(ReadAt(dev, 0, 20 << 20), data.substr(20 << 20));

    BackgroundFlush nowhere;
    nowhere.Open(tmp.path() + "/missing");
    RangeSinkWriter w(fd.get(), tgt, &nowhere);
    for (size_t at = 0; at < data.size(); at += 1 << 20) {
        ASSERT_EQ(w.Write(reinterpret_cast<const uint8_t*>(data.data()) + at, 1 << 20), 1u << 20);
    }
    usleep(20000);
    EXPECT_EQ(nowhere.Done(), 0u);
    EXPECT_EQ(nowhere.Fsync(fd.get()), 0);
}

// A background flush that fails makes the next flush of the update fail
// with its error (an older kernel tells a write-back failure only to the
// first flush that asks), once.
TEST(BackgroundFlushTest, AFailedBackgroundFlushFailsTheNextFlush) {
    TempTree tmp;
    std::string dev = tmp.path() + "/d";
    base::unique_fd fd(open(dev.c_str(), O_RDWR | O_CREAT, 0600));
    BackgroundFlush flush;
    flush.Open("/dev/null");  // a device that cannot be flushed
    flush.Request();
    errno = 0;
    EXPECT_EQ(flush.Fsync(fd.get()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(flush.Done(), 1u);
    EXPECT_EQ(flush.Fsync(fd.get()), 0);
}

TEST(BufferTest, HugeRequestsFailWithoutAbort) {
    ByteBuffer buf(10);
    LogCapture log;
    EXPECT_FALSE(GrowBuffer(buf, UINT64_MAX));
    EXPECT_FALSE(GrowBuffer(buf, uint64_t{4294967295u} * 4096));
    EXPECT_EQ(buf.size(), 10u);
    EXPECT_TRUE(GrowBuffer(buf, 4));
    EXPECT_EQ(buf.size(), 10u);  // never shrinks
}

}  // namespace
