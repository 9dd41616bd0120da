#include "blockupdate/ruvozavad.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "blockupdate/test_util.h"

namespace {

using base::ReadFileToString;
using base::WriteStringToFile;

// Each test gets its own tree, so names such as "src" and "dst" do not clash between tests.
class PackageTiqaFileTest : public ::testing::Test {
  protected:
    std::string Path(const char* name) { return tmp_.path() + "/" + name; }
    std::string Read(const std::string& path) {
        std::string s;
        EXPECT_TRUE(ReadFileToString(path, &s)) << path;
        return s;
    }
    TempTree tmp_;
};

TEST_F(PackageTiqaFileTest, CopiesIntoNewFileOfMode0600) {
    std::string data = SomeBytes(70000, 7);
    ASSERT_TRUE(WriteStringToFile(data, Path("src")));
    ASSERT_EQ(0, package_tiqa_file(Path("src").c_str(), Path("dst").c_str()));
    EXPECT_EQ(data, Read(Path("dst")));
    struct stat st;
    ASSERT_EQ(0, stat(Path("dst").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask drops the file type bits and keeps the permissions with the setuid, setgid and
    // sticky bits.
    EXPECT_EQ(0600u, st.st_mode & 07777);
}

TEST_F(PackageTiqaFileTest, LongerFileEndsExactlyAtTheCopy) {
    std::string data = SomeBytes(5000, 8);
    ASSERT_TRUE(WriteStringToFile(data, Path("src")));
    // Without truncation, 95000 old bytes would remain after the 5000 copied ones.
    ASSERT_TRUE(WriteStringToFile(std::string(100000, 'x'), Path("dst")));
    ASSERT_EQ(0, package_tiqa_file(Path("src").c_str(), Path("dst").c_str()));
    EXPECT_EQ(data, Read(Path("dst")));
}

TEST_F(PackageTiqaFileTest, EmptySourceGivesEmptyFile) {
    ASSERT_TRUE(WriteStringToFile("", Path("src")));
    // Old content shows that a zero-length copy still empties the destination.
    ASSERT_TRUE(WriteStringToFile("old", Path("dst")));
    EXPECT_EQ(0, package_tiqa_file(Path("src").c_str(), Path("dst").c_str()));
    EXPECT_EQ("", Read(Path("dst")));
}

// The destination opens first: a missing source still leaves it created,
// or emptied, as the work files in /tmp are.
TEST_F(PackageTiqaFileTest, MissingSourceGives1AndEmptiesDestination) {
    ASSERT_TRUE(WriteStringToFile("old", Path("dst")));
    EXPECT_EQ(1, package_tiqa_file(Path("none").c_str(), Path("dst").c_str()));
    EXPECT_EQ("", Read(Path("dst")));
    EXPECT_EQ(1, package_tiqa_file(Path("none").c_str(), Path("new").c_str()));
    EXPECT_EQ("", Read(Path("new")));
}

TEST_F(PackageTiqaFileTest, DestinationThatDoesNotOpenGives1) {
    ASSERT_TRUE(WriteStringToFile("abc", Path("src")));
    // O_CREAT makes the file but not its parent directories, so the open fails.
    EXPECT_EQ(1, package_tiqa_file(Path("src").c_str(), Path("no/dir/dst").c_str()));
}

// A destination that takes no bytes: the copy itself fails.
TEST_F(PackageTiqaFileTest, FailedCopyGives2) {
    ASSERT_TRUE(WriteStringToFile(SomeBytes(40000, 9), Path("src")));
    // /dev/full opens for writing and then fails writes with ENOSPC, which gets past the open
    // checks that give 1.
    EXPECT_EQ(2, package_tiqa_file(Path("src").c_str(), "/dev/full"));
}

// On a partition the image's size is compared with the device's before
// anything is written: one byte too many leaves the partition as it was.
TEST_F(PackageTiqaFileTest, ImageLargerThanItsPartitionWritesNothing) {
    constexpr size_t kPartition = 16 * 4096;
    std::string old = SomeBytes(kPartition, 10);
    ASSERT_TRUE(WriteStringToFile(old, Path("part")));
    LoopDevice loop(Path("part"));
    if (loop.path().empty()) GTEST_SKIP() << loop.error();
    const struct {
        size_t size;
        int result;
    } cases[] = {{kPartition + 1, 2}, {3 * kPartition, 2}, {kPartition, 0}, {5000, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        {
            // Through the device, whose cache the copy goes through too.
            base::unique_fd dev(open(loop.path().c_str(), O_WRONLY));
            ASSERT_EQ(pwrite(dev.get(), old.data(), old.size(), 0), static_cast<ssize_t>(old.size()));
            ASSERT_EQ(fsync(dev.get()), 0);
        }
        std::string image = SomeBytes(c.size, 11 + static_cast<unsigned>(c.size));
        ASSERT_TRUE(WriteStringToFile(image, Path("src")));
        LogCapture log;
        EXPECT_EQ(c.result, package_tiqa_file(Path("src").c_str(), loop.path().c_str()));
        std::string now = ReadAt(loop.path(), 0, kPartition);
        if (c.result == 2) {
            EXPECT_TRUE(now == old) << "the partition changed";
            EXPECT_TRUE(log.Has(Path("src") + " of " + std::to_string(c.size) + " bytes does not fit " +
                                loop.path() + " of " + std::to_string(kPartition) + " bytes"));
        } else {
            EXPECT_TRUE(now == image + old.substr(c.size)) << "not the image, then the old bytes";
            EXPECT_FALSE(log.HasPrefix(Path("src") + " of "));
        }
    }
}

}  // namespace
