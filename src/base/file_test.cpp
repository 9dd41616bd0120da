#include "base/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace {

std::string Mode(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "missing";
    char buf[16];
    snprintf(buf, sizeof(buf), "%o", st.st_mode & 07777);
    return buf;
}

class FileTest : public ::testing::Test {
  protected:
    std::string Path(const char* name) { return std::string(dir_.path) + "/" + name; }
    TemporaryDir dir_;
};

TEST_F(FileTest, WholeFileRoundTripAndLinksRefusedUnlessAsked) {
    std::string data("with\0zero and more", 18);
    ASSERT_TRUE(base::WriteStringToFile(data, Path("f")));
    std::string got = "stale";
    ASSERT_TRUE(base::ReadFileToString(Path("f"), &got));
    EXPECT_EQ(got, data);

    ASSERT_EQ(symlink(Path("f").c_str(), Path("link").c_str()), 0);
    EXPECT_FALSE(base::ReadFileToString(Path("link"), &got));
    EXPECT_EQ(errno, ELOOP);
    EXPECT_TRUE(base::ReadFileToString(Path("link"), &got, true));
    EXPECT_EQ(got, data);
    EXPECT_FALSE(base::WriteStringToFile("x", Path("link")));
    ASSERT_TRUE(base::ReadFileToString(Path("f"), &got));
    EXPECT_EQ(got, data) << "the link's target must be untouched";

    EXPECT_FALSE(base::ReadFileToString(Path("missing"), &got));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(base::WriteStringToFile("x", Path("no/such/folder")));
}

TEST_F(FileTest, WriteWithModeSetsItExactlyOverUmaskAndOldMode) {
    mode_t old_umask = umask(077);
    ASSERT_TRUE(base::WriteStringToFile("longer old text", Path("f")));
    EXPECT_EQ(Mode(Path("f")), "600");
    ASSERT_TRUE(base::WriteStringToFile("new", Path("f"), 0644, getuid(), getgid()));
    umask(old_umask);
    EXPECT_EQ(Mode(Path("f")), "644");
    std::string got;
    ASSERT_TRUE(base::ReadFileToString(Path("f"), &got));
    EXPECT_EQ(got, "new");
}

TEST_F(FileTest, ExactLengthReadsFailOnAShortFile) {
    ASSERT_TRUE(base::WriteStringToFile("0123456789", Path("f")));
    base::unique_fd fd(open(Path("f").c_str(), O_RDWR));
    ASSERT_TRUE(fd.ok());
    char buf[11] = {};
    EXPECT_TRUE(base::ReadFullyAtOffset(fd, buf, 4, 6));
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_FALSE(base::ReadFullyAtOffset(fd, buf, 5, 6));
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0) << "ReadFullyAtOffset must not move the offset";
    EXPECT_TRUE(base::ReadFully(fd, buf, 3));
    EXPECT_EQ(std::string(buf, 3), "012");
    EXPECT_FALSE(base::ReadFully(fd, buf, 8));
    EXPECT_TRUE(base::WriteFully(fd, "ab", 2));  // at the end
    std::string got;
    ASSERT_TRUE(base::ReadFdToString(base::unique_fd(open(Path("f").c_str(), O_RDONLY)), &got));
    EXPECT_EQ(got, "0123456789ab");
    EXPECT_FALSE(base::WriteFully(-1, "x", 1));
}

TEST(Paths, DirnameAndBasename) {
    const struct {
        const char* path;
        const char* dir;
        const char* base;
    } cases[] = {
        {"a", ".", "a"},           {"/a/b", "/a", "b"}, {"/a/b/", "/a", "b"},
        {"/", "/", "/"},           {"", ".", "."},      {"a//b", "a", "b"},
        {"/storage/sdcard1/x.zip", "/storage/sdcard1", "x.zip"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::Dirname(c.path), c.dir) << c.path;
        EXPECT_EQ(base::Basename(c.path), c.base) << c.path;
    }
}

TEST(Temporaries, GoWithTheirContents) {
    std::string dir_path, file_path;
    {
        TemporaryDir dir;
        dir_path = dir.path;
        ASSERT_EQ(mkdir((dir_path + "/sub").c_str(), 0755), 0);
        ASSERT_TRUE(base::WriteStringToFile("x", dir_path + "/sub/f"));
        TemporaryFile file;
        file_path = file.path;
        EXPECT_TRUE(base::WriteStringToFd("y", file.fd));
        EXPECT_EQ(Mode(file_path), "600");
    }
    EXPECT_EQ(Mode(dir_path), "missing");
    EXPECT_EQ(Mode(file_path), "missing");
}

TEST(UniqueFd, ClosesOnceAndKeepsErrno) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    {
        base::unique_fd a(fds[0]);
        base::unique_fd b(std::move(a));
        EXPECT_EQ(a.get(), -1);
        EXPECT_EQ(b.get(), fds[0]);
        errno = EROFS;
        b.reset();
        EXPECT_EQ(errno, EROFS);
        EXPECT_EQ(fcntl(fds[0], F_GETFD), -1) << "reset must close";
    }
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    base::unique_fd kept(p[0]);
    int raw = kept.release();
    EXPECT_EQ(raw, p[0]);
    EXPECT_NE(fcntl(raw, F_GETFD), -1) << "release must not close";
    close(p[0]);
    close(p[1]);
}

}  // namespace
