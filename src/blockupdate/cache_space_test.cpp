// /cache space on a small tmpfs mounted under a temporary root.
#include "blockupdate/cache_space.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "blockupdate/test_util.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// Each test gets its own 8 MiB tmpfs, so the free space is 8 MiB less what Fill wrote and the
// expected numbers can be worked out exactly.
class CacheSpaceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cache_ = tmp_.path() + "/cache";
        ASSERT_EQ(mkdir(cache_.c_str(), 0755), 0);
        // Mounting needs privileges. Where it is refused the test is skipped, and mounted_ stays
        // false so that TearDown does not unmount a plain folder.
        if (mount("tmpfs", cache_.c_str(), "tmpfs", 0, "size=8m") != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
        }
        mounted_ = true;
        SetCacheRootForTest(tmp_.path());
    }
    void TearDown() override {
        SetCacheRootForTest("");
        // MNT_DETACH detaches the mount even while a descriptor on it is still open. It has to
        // happen here, because tmp_, which holds the mount point, is destroyed after TearDown.
        if (mounted_) umount2(cache_.c_str(), MNT_DETACH);
    }

    void Fill(const std::string& name, uint64_t size) {
        ASSERT_TRUE(base::WriteStringToFile(std::string(size, 'c'), cache_ + "/" + name));
    }
    bool Exists(const std::string& name) {
        struct stat st;
        return stat((cache_ + "/" + name).c_str(), &st) == 0;
    }
    uint64_t Free() { return FreeSpaceForFile(cache_.c_str()); }

    // Returns the text that fn printed and hands fn's own result back through result. The flush
    // pushes text still buffered by stdio into the capture before it is read.
    std::string Call(int (*fn)(uint64_t), uint64_t bytes, int* result) {
        testing::internal::CaptureStdout();
        *result = fn(bytes);
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    TempTree tmp_;
    std::string cache_;
    bool mounted_ = false;
};

TEST_F(CacheSpaceTest, EnoughRoomTouchesNothing) {
    Fill("a", 3 * kMiB);
    int r;
    // 8 MiB less 3 leaves 5 free and 4 are asked for. The exact match on the output shows that
    // nothing was listed or deleted.
    std::string out = Call(MakeFreeSpaceOnCache, 4 * kMiB, &r);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out, std::to_string(5 * kMiB) + " bytes free on /cache (" + std::to_string(4 * kMiB) + " needed)\n");
    EXPECT_TRUE(Exists("a"));
}

TEST_F(CacheSpaceTest, DeletesInPathOrderUntilThereIsRoom) {
    Fill("b", 3 * kMiB);
    Fill("a", 3 * kMiB);
    int r;
    // 6 of 8 MiB are used, so 2 are free. Deleting a brings that to 5, which covers the 4 asked
    // for, and b must survive although it was written first.
    std::string out = Call(MakeFreeSpaceOnCache, 4 * kMiB, &r);
    EXPECT_EQ(r, 0);
    EXPECT_FALSE(Exists("a"));
    EXPECT_TRUE(Exists("b"));
    EXPECT_NE(out.find("2 regular files in deletable directories\n"), std::string::npos) << out;
    // Free() is measured after the call, and it equals the printed figure because a was the last
    // file deleted.
    EXPECT_NE(out.find("deleted " + cache_ + "/a; now " + std::to_string(Free()) + " bytes free\n"),
              std::string::npos)
        << out;
}

TEST_F(CacheSpaceTest, NotEnoughEvenAfterDeletingAll) {
    Fill("a", 3 * kMiB);
    Fill("b", 3 * kMiB);
    int r;
    // 9 MiB is more than the whole file system, so both files go and the request still fails.
    std::string out = Call(CacheSizeCheck, 9 * kMiB, &r);
    EXPECT_EQ(r, 1);
    EXPECT_FALSE(Exists("a"));
    EXPECT_FALSE(Exists("b"));
    EXPECT_NE(out.find("unable to make 9437184 bytes available on /cache\n"), std::string::npos) << out;
}

TEST_F(CacheSpaceTest, RequestsOfFourGiBAndMoreDoNotWrap) {
    int r;
    // The empty mount has 8 MiB free, so a request cut down to 1 MiB would succeed with 0.
    Call(CacheSizeCheck, (uint64_t{4096} << 20) + kMiB, &r);  // 32 bits would ask for 1 MiB
    EXPECT_EQ(r, 1);
}

TEST_F(CacheSpaceTest, NeverDeletesSavedFileOpenFilesOrStashes) {
    Fill("saved.file", 2 * kMiB);
    Fill("open", 2 * kMiB);
    ASSERT_EQ(mkdir((cache_ + "/recovery").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((cache_ + "/recovery/otatest").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((cache_ + "/recovery/stash").c_str(), 0700), 0);
    Fill("recovery/stash/s", 1 * kMiB);
    Fill("recovery/keep", 1 * kMiB);
    Fill("recovery/otatest/t", 1 * kMiB);
    // The descriptor must stay open until Call returns, since it is what makes this process a
    // holder of the file.
    base::unique_fd held(open((cache_ + "/open").c_str(), O_RDONLY));
    int r;
    // 7 of 8 MiB are used. Deleting otatest/t, the one file that may go, raises the free space
    // from 1 to 2 MiB, short of the 6 asked for.
    std::string out = Call(MakeFreeSpaceOnCache, 6 * kMiB, &r);
    EXPECT_EQ(r, -1);
    // The two are open and otatest/t: an open file is counted and then kept, while saved.file is
    // not counted at all.
    EXPECT_NE(out.find("2 regular files in deletable directories\n"), std::string::npos) << out;
    EXPECT_NE(out.find(cache_ + "/open is open by " + std::to_string(getpid()) + "\n"), std::string::npos) << out;
    EXPECT_TRUE(Exists("saved.file"));
    EXPECT_TRUE(Exists("open"));
    EXPECT_TRUE(Exists("recovery/stash/s"));
    EXPECT_TRUE(Exists("recovery/keep"));
    EXPECT_FALSE(Exists("recovery/otatest/t"));
}

TEST_F(CacheSpaceTest, NothingDeletable) {
    Fill("saved.file", 6 * kMiB);
    int r;
    std::string out = Call(MakeFreeSpaceOnCache, 4 * kMiB, &r);
    EXPECT_EQ(r, -1);
    // (Processes that end during the scan of /proc add lines in between.)
    size_t count = out.find("0 regular files in deletable directories\n");
    EXPECT_NE(count, std::string::npos) << out;
    // Searching from count also checks the order: this line has to come after the count line.
    EXPECT_NE(out.find("no files can be deleted to free space on /cache\n", count), std::string::npos) << out;
}

TEST(FreeSpaceTest, UnmeasurableCountsAsRoom) {
    testing::internal::CaptureStdout();
    // The largest value compares as enough for whatever is asked, so a failed measurement does not
    // lead to deletions.
    EXPECT_EQ(FreeSpaceForFile("/nonexistent/x"), UINT64_MAX);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "failed to statfs /nonexistent/x: No such file or directory\n");
}

}  // namespace
