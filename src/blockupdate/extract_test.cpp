/*
 * Runs the extract functions on real files in a temporary tree and checks pieces, results and log
 * lines, then does the same for the exact-length I/O helpers. Source makes the input descriptor,
 * Collect records what a callback receives, and LogCapture holds the log lines. Copies start at
 * the descriptor's current position, so a test that reuses one seeks back first.
 */
#include "blockupdate/extract.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include "blockupdate/ota_io.h"
#include "blockupdate/test_util.h"

namespace {

// The cookie of Collect, with one entry in sizes per call. The default stop_after is never reached
// in practice, so the copy runs to its end.
struct Pieces {
    std::vector<size_t> sizes;
    std::string data;
    size_t stop_after = SIZE_MAX;
};

bool Collect(const uint8_t* data, size_t size, void* cookie) {
    Pieces* p = static_cast<Pieces*>(cookie);
    p->sizes.push_back(size);
    p->data.append(reinterpret_cast<const char*>(data), size);
    // False comes with the call that brings the count up to stop_after. That piece has already
    // been stored, so a value of 1 still records one piece.
    return p->sizes.size() < p->stop_after;
}

class ExtractTest : public ::testing::Test {
  protected:
    // Each call rewrites the same path and opens it read-only at offset 0. EXPECT is used because
    // ASSERT does not compile in a function that returns a value.
    base::unique_fd Source(const std::string& data) {
        std::string path = tmp_.path() + "/src";
        EXPECT_TRUE(base::WriteStringToFile(data, path));
        return base::unique_fd(open(path.c_str(), O_RDONLY));
    }
    TempTree tmp_;
};

TEST_F(ExtractTest, PiecesOfAtMost32768InOrder) {
    std::string data = SomeBytes(70000, 31);
    auto fd = Source(data);
    Pieces p;
    LogCapture log;
    // The expected CRC of 0 is wrong on purpose: the result must still be 0, with the mismatch
    // only logged.
    EXPECT_EQ(blockupdate::ProcessFdEntryContents(fd.get(), data.size(), 0, Collect, &p), 0);
    EXPECT_EQ(p.sizes, (std::vector<size_t>{32768, 32768, 4464}));
    EXPECT_EQ(p.data, data);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size());
    EXPECT_TRUE(log.Has("Zip: crc mismatch: expected 0, was " + std::to_string(crc)));
    // With the right CRC nothing is logged.
    ASSERT_EQ(lseek(fd.get(), 0, SEEK_SET), 0);
    LogCapture quiet;
    Pieces q;
    EXPECT_EQ(blockupdate::ProcessFdEntryContents(fd.get(), data.size(), crc, Collect, &q), 0);
    EXPECT_TRUE(quiet.Lines().empty());
}

TEST_F(ExtractTest, CallbackStopsAndShortSourceFails) {
    std::string data = SomeBytes(70000, 32);
    auto fd = Source(data);
    Pieces p;
    p.stop_after = 1;
    EXPECT_EQ(blockupdate::ProcessFdEntryContents(fd.get(), data.size(), 0, Collect, &p), -11);
    EXPECT_EQ(p.sizes.size(), 1u);

    ASSERT_EQ(lseek(fd.get(), 0, SEEK_SET), 0);
    Pieces s;
    LogCapture log;
    // The third piece asks for 4474 bytes and gets 4464. The next read asks for the missing 10 and
    // finds the end, hence the block size in the log line.
    EXPECT_EQ(blockupdate::ProcessFdEntryContents(fd.get(), data.size() + 10, 0, Collect, &s), -11);
    EXPECT_EQ(s.data, data);  // what came before the end reached the sink
    EXPECT_TRUE(log.HasPrefix("CopyFileToFile: copy read failed, block_size = 10: "));
    EXPECT_FALSE(log.HasPrefix("Zip: crc mismatch"));  // a failure's CRC is 0, as expected

    LogCapture empty;
    Pieces none;
    // The descriptor is at its end, but a length of 0 reads nothing. The CRC of no bytes is 0,
    // which matches the expected value.
    EXPECT_EQ(blockupdate::ProcessFdEntryContents(fd.get(), 0, 0, Collect, &none), 0);
    EXPECT_TRUE(none.sizes.empty());
    EXPECT_TRUE(empty.Lines().empty());
}

TEST_F(ExtractTest, FileToFileSizesTheDestination) {
    std::string data = SomeBytes(50000, 33);
    auto src = Source(data);
    std::string dst_path = tmp_.path() + "/dst";
    // The old file is longer than the result, so the comparison below holds only if the file is
    // cut to 1000 + 50000 bytes.
    ASSERT_TRUE(base::WriteStringToFile(std::string(100000, 'o'), dst_path));
    base::unique_fd dst(open(dst_path.c_str(), O_RDWR));
    // The copy starts here, and the 1000 bytes before it must be kept.
    ASSERT_EQ(lseek(dst.get(), 1000, SEEK_SET), 1000);
    EXPECT_EQ(blockupdate::ExtractFileToFile(src.get(), data.size(), 0, dst.get()), 0);
    std::string got;
    ASSERT_TRUE(base::ReadFileToString(dst_path, &got));
    EXPECT_EQ(got, std::string(1000, 'o') + data);

    // Fewer bytes than declared: the file still has the declared length.
    ASSERT_EQ(lseek(src.get(), 0, SEEK_SET), 0);
    ASSERT_EQ(lseek(dst.get(), 0, SEEK_SET), 0);
    // The source holds 50000 bytes and 55000 are declared. The size is set when the writer is
    // created, so it stands although the copy fails.
    EXPECT_EQ(blockupdate::ExtractFileToFile(src.get(), data.size() + 5000, 0, dst.get()), -11);
    struct stat st;
    ASSERT_EQ(fstat(dst.get(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(data.size() + 5000));
}

TEST_F(ExtractTest, FileWriterRefusesMoreThanDeclared) {
    std::string dst_path = tmp_.path() + "/dst";
    base::unique_fd dst(open(dst_path.c_str(), O_RDWR | O_CREAT, 0600));
    auto w = blockupdate::FileWriter::Create(dst.get(), 10);
    ASSERT_TRUE(w);
    uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_TRUE(w->Append(buf, 8));
    LogCapture log;
    // 8 + 3 is 11, over the declared 10. The refused piece must leave both the file and the
    // running count alone, so that the 2 bytes appended next still fit exactly.
    EXPECT_FALSE(w->Append(buf, 3));
    EXPECT_TRUE(log.Has("Zip: Unexpected size 10 (declared) vs 11 (actual)"));
    EXPECT_TRUE(w->Append(buf, 2));
    std::string got;
    ASSERT_TRUE(base::ReadFileToString(dst_path, &got));
    // The escapes are octal, so \10 is the byte 8.
    EXPECT_EQ(got, std::string("\1\2\3\4\5\6\7\10\1\2", 10));
}

}  // namespace

namespace {

TEST_F(ExtractTest, ExactLengthHelpers) {
    auto fd = Source("abcdef");
    uint8_t buf[16];
    LogCapture log;
    EXPECT_EQ(read_all(fd.get(), buf, 0), 0);
    EXPECT_TRUE(check_lseek(fd.get(), 2));
    EXPECT_EQ(read_all(fd.get(), buf, 4), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "cdef");
    EXPECT_TRUE(check_lseek(fd.get(), 4));
    // Only "ef" is left after offset 4, so asking for 3 bytes meets the end of the file, which
    // counts as a failure.
    EXPECT_EQ(read_all(fd.get(), buf, 3), -1);
    EXPECT_TRUE(log.Has("read reached unexpected EOF."));
    EXPECT_FALSE(check_lseek(-1, 0));
    EXPECT_TRUE(log.HasPrefix("lseek64 failed"));
    EXPECT_EQ(write_all(fd.get(), buf, 1), -1);  // opened read-only
    EXPECT_TRUE(log.HasPrefix("write failed"));
    // Cleared so that the ENOENT checked below can only come from ota_open, not from the failed
    // calls above.
    errno = 0;
    EXPECT_EQ(ota_open((tmp_.path() + "/missing").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
