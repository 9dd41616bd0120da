#include "driver/mapping.h"

#include <errno.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "base/logging.h"
#include <gtest/gtest.h>

#include "driver/testing.h"

namespace {

// Collects what the code logs, so tests can look for its messages.
struct LogCapture {
    static std::string& text() {
        static std::string t;
        return t;
    }
    LogCapture() {
        text().clear();
        base::SetLogger([](base::LogId, base::LogSeverity, const char*,
                                    const char*, unsigned int, const char* msg) {
            text() += msg;
            text() += '\n';
        });
    }
    ~LogCapture() { base::SetLogger(base::StderrLogger); }
};

class MappingTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = tmp.path;
        // A "device" of 8 blocks of 4096 bytes; block i is filled with 'a' + i.
        dev = dir + "/dev.img";
        std::string data;
        for (int i = 0; i < 8; ++i) data.append(4096, static_cast<char>('a' + i));
        ASSERT_TRUE(base::WriteStringToFile(data, dev));
    }
    std::string blockMap(const std::string& body) {
        std::string path = dir + "/map";
        EXPECT_TRUE(base::WriteStringToFile(dev + "\n" + body, path));
        return path;
    }
    TempDir tmp;
    std::string dir, dev;
};

TEST_F(MappingTest, BlockMapStitchesRangesInFileOrder) {
    MemMapping m;
    ASSERT_TRUE(m.MapFile("@" + blockMap("5000 4096\n2\n7 8\n1 2\n\n  ")));
    EXPECT_EQ(m.length, 5000u);
    ASSERT_EQ(m.regions().size(), 2u);
    // The device's last block is still inside it.
    EXPECT_EQ(m.addr[0], 'h');
    EXPECT_EQ(m.addr[4095], 'h');
    EXPECT_EQ(m.addr[4096], 'b');
    EXPECT_EQ(m.addr[4999], 'b');
}

TEST_F(MappingTest, BlockMapRefusals) {
    struct Case {
        const char* body;
        const char* message;
    } cases[] = {
        {"4096 4096\n1\n", "Block map file is too short: 3"},
        {"x 4096\n1\n0 1", "Failed to parse file size and block size: x 4096"},
        {"4096 4096\nn\n0 1", "Failed to parse block map header: n"},
        {"0 4096\n1\n0 1", "Invalid data in block map file: size 0, blksize 4096, range_count 1, lines 4"},
        {"4096 4096\n2\n0 1", "Invalid data in block map file: size 4096, blksize 4096, range_count 2, lines 4"},
        {"4096 4096\n1\n0 1\n1 2", "range_count 1, lines 5"},
        // 2^32 bytes do not fit in 32 bits (where size_t has 32 bits the
        // number read saturates at 4294967295: refused all the same).
        {"4294967296 4096\n1\n0 1048576", "Invalid data in block map file: size 429496729"},
        {"8192 4096\n1\n0 1", "Invalid ranges: remaining_size 4096"},
        {"4096 4096\n1\n5 5", "Invalid range: 5 5"},
        {"4096 4096\n1\n0 2", "Invalid range: 0 2"},
        {"8192 4096\n2\n0 1\nzz", "failed to parse range 1: zz"},
        // Past the end of the device.
        {"4096 4096\n1\n9000000000000000000 9000000000000000001", "Invalid range: "},
        {"4096 4096\n1\n8 9", "Invalid range: 8 9, past the 8 blocks of "},
        {"8192 4096\n1\n7 9", "Invalid range: 7 9, past the 8 blocks of "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        LogCapture log;
        MemMapping m;
        EXPECT_FALSE(m.MapFile("@" + blockMap(c.body)));
        EXPECT_NE(LogCapture::text().find(c.message), std::string::npos) << LogCapture::text();
        EXPECT_TRUE(m.regions().empty());
        EXPECT_EQ(m.addr, nullptr);
    }
}

TEST_F(MappingTest, FailedBlockMapAfterSomeRangesKeepsNoRegions) {
    // The first range maps, the second does not cover: nothing may stay
    // recorded for the destructor to unmap a second time.
    LogCapture log;
    MemMapping m;
    EXPECT_FALSE(m.MapBlockFile(blockMap("12288 4096\n2\n0 1\n2 3")));
    EXPECT_NE(LogCapture::text().find("Invalid ranges: remaining_size 4096"), std::string::npos);
    EXPECT_TRUE(m.regions().empty());
}

TEST_F(MappingTest, MissingDeviceAndMissingMap) {
    LogCapture log;
    MemMapping m;
    std::string map = dir + "/map";
    ASSERT_TRUE(base::WriteStringToFile(dir + "/nodev\n4096 4096\n1\n0 1", map));
    EXPECT_FALSE(m.MapFile("@" + map));
    EXPECT_NE(LogCapture::text().find("failed to open block device " + dir + "/nodev"),
              std::string::npos);
    EXPECT_NE(LogCapture::text().find("Map of '@" + map + "' failed"), std::string::npos);
    EXPECT_FALSE(m.MapFile("@" + dir + "/nomap"));
    EXPECT_NE(LogCapture::text().find("Failed to read " + dir + "/nomap"), std::string::npos);
}

TEST_F(MappingTest, PlainFile) {
    MemMapping m;
    ASSERT_TRUE(m.MapFile(dev));
    EXPECT_EQ(m.length, 8u * 4096);
    EXPECT_EQ(m.addr[3 * 4096], 'd');
    ASSERT_EQ(m.regions().size(), 1u);

    LogCapture log;
    MemMapping e, n;
    EXPECT_FALSE(e.MapFile(""));
    EXPECT_NE(LogCapture::text().find("Empty filename"), std::string::npos);
    EXPECT_FALSE(n.MapFile(dir + "/none"));
    EXPECT_NE(LogCapture::text().find("Unable to open '" + dir + "/none'"), std::string::npos);
}

TEST_F(MappingTest, FileLargerThanTheAddressSpaceIsRefused) {
    // A sparse file of 4 GiB and one byte: where size_t has 32 bits it must
    // be refused, not mapped as a cut prefix; elsewhere it maps whole.
    std::string big = dir + "/big";
    int fd = open(big.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t{1} << 32) + 1), 0);
    close(fd);
    LogCapture log;
    MemMapping m;
    if (sizeof(size_t) == 4) {
        EXPECT_FALSE(m.MapFile(big));
        EXPECT_NE(LogCapture::text().find("too large to map"), std::string::npos);
        EXPECT_TRUE(m.regions().empty());
    } else {
        ASSERT_TRUE(m.MapFile(big));
        EXPECT_EQ(static_cast<uint64_t>(m.length), (uint64_t{1} << 32) + 1);
    }
}

TEST_F(MappingTest, DirCreateHierarchy) {
    // With strip, the last component is a file name.
    std::string f = dir + "/a//b///c/file.txt";
    ASSERT_EQ(dirCreateHierarchy(f.c_str(), 0755, nullptr, true, nullptr), 0);
    EXPECT_EQ(getPathDirStatus((dir + "/a/b/c").c_str()), 1);
    EXPECT_EQ(getPathDirStatus((dir + "/a/b/c/file.txt").c_str()), 0);
    // Without, it is made too; an existing tree is fine.
    ASSERT_EQ(dirCreateHierarchy(f.c_str(), 0755, nullptr, false, nullptr), 0);
    EXPECT_EQ(getPathDirStatus((dir + "/a/b/c/file.txt").c_str()), 1);
    EXPECT_EQ(dirCreateHierarchy(f.c_str(), 0755, nullptr, false, nullptr), 0);

    // Below a regular file.
    std::string reg = dir + "/reg";
    ASSERT_TRUE(base::WriteStringToFile("x", reg));
    errno = 0;
    EXPECT_EQ(dirCreateHierarchy((reg + "/x/y").c_str(), 0755, nullptr, false, nullptr), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(getPathDirStatus(reg.c_str()), 2);

    errno = 0;
    EXPECT_EQ(dirCreateHierarchy("", 0755, nullptr, false, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(dirCreateHierarchy("noslash", 0755, nullptr, true, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);

    // Mode of each new directory; the timestamp stays on the last one (the
    // parents' times change again as their children appear).
    struct utimbuf t = {1000000, 2000000};
    ASSERT_EQ(dirCreateHierarchy((dir + "/t/u").c_str(), 0700, &t, false, nullptr), 0);
    for (const char* d : {"/t", "/t/u"}) {
        struct stat st;
        ASSERT_EQ(stat((dir + d).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    struct stat st;
    ASSERT_EQ(stat((dir + "/t/u").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 2000000);
    EXPECT_EQ(st.st_atime, 1000000);
}

}  // namespace

namespace {

TEST(FopenPath, UnknownVolumeIsNotOpened) {
    // No volume table is loaded here, so no path has a volume.
    LogCapture log;
    EXPECT_EQ(fopen_path("/tmp/fopen_path_test/x.log", "w"), nullptr);
    EXPECT_NE(LogCapture::text().find("Can't mount /tmp/fopen_path_test/x.log"), std::string::npos);
    EXPECT_EQ(getPathDirStatus("/tmp/fopen_path_test"), 0);
}

}  // namespace
