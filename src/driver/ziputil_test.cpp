#include "driver/ziputil.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include <gtest/gtest.h>

#include "base/zip_testing.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string cwd() {
    char buf[4096];
    return getcwd(buf, sizeof(buf)) ? buf : "";
}

class ZipUtil : public testing::Test {
  protected:
    void SetUp() override {
        old_cwd_ = cwd();
        // base/a/b is the target, so that an escape of two levels lands in base.
        target_ = std::string(tmp_.path) + "/a/b";
        ASSERT_TRUE(MakeDirectoryHierarchy(target_));
        zip_ = std::string(tmp_.path) + "/t.zip";
    }
    void TearDown() override {
        ASSERT_EQ(0, chdir(old_cwd_.c_str()));
        std::filesystem::remove_all(std::string(tmp_.path) + "/a");
        unlink(zip_.c_str());
    }

    void make_zip(const Entries& entries) { ASSERT_TRUE(base::testing::MakeZipWithPython(zip_, entries)); }

    std::string read(const std::string& rel) {
        std::string s;
        EXPECT_TRUE(base::ReadFileToString(target_ + "/" + rel, &s)) << rel;
        return s;
    }

    TemporaryDir tmp_;
    std::string old_cwd_, target_, zip_;
};

TEST_F(ZipUtil, PrefixSelectsByPlainTextAndLeavesWorkingDirectory) {
    make_zip({{"lib/arm64-v8a/libx.so", "x64"},
              {"lib/armeabi-v7a/libx.so", "x32"},
              {"library/z", "z"},
              {"classes.dex", "dex"},
              {"assets/lib/y", "y"}});
    ASSERT_EQ(0, unzip2dir(zip_.c_str(), "lib", target_.c_str()));
    EXPECT_EQ("x64", read("lib/arm64-v8a/libx.so"));
    EXPECT_EQ("x32", read("lib/armeabi-v7a/libx.so"));
    EXPECT_EQ("z", read("library/z"));
    EXPECT_FALSE(exists(target_ + "/classes.dex"));
    EXPECT_FALSE(exists(target_ + "/assets"));
    EXPECT_EQ(target_, cwd());
}

TEST_F(ZipUtil, ExtractsEverythingWithoutPrefixAndOverwritesKeepingMode) {
    make_zip({{"dir/", ""}, {"dir/f", "new"}, {"top", "t"}});
    ASSERT_TRUE(MakeDirectoryHierarchy(target_ + "/dir"));
    ASSERT_TRUE(base::WriteStringToFile("old and longer", target_ + "/dir/f", 0600,
                                                 getuid(), getgid()));
    ASSERT_EQ(0, unzip2dir(zip_.c_str(), nullptr, target_.c_str()));
    ASSERT_EQ(0, unzip2dir(zip_.c_str(), nullptr, target_.c_str()));
    EXPECT_EQ("new", read("dir/f"));
    EXPECT_EQ("t", read("top"));
    struct stat st;
    ASSERT_EQ(0, stat((target_ + "/dir/f").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
}

TEST_F(ZipUtil, OpenFailures) {
    EXPECT_EQ(-1, unzip2dir(nullptr, "lib", target_.c_str()));
    EXPECT_EQ(-2, unzip2dir((std::string(tmp_.path) + "/missing.zip").c_str(), nullptr, target_.c_str()));
    ASSERT_TRUE(base::WriteStringToFile(std::string(4096, 'x'), zip_));
    EXPECT_EQ(-2, unzip2dir(zip_.c_str(), nullptr, target_.c_str()));
    EXPECT_EQ(old_cwd_, cwd()) << "a failed open must not change directory";
}

struct BadName {
    const char* prefix;
    const char* name;
};

void PrintTo(const BadName& b, std::ostream* os) {
    *os << (b.prefix ? b.prefix : "(no prefix)") << " " << b.name;
}

class ZipUtilBadName : public ZipUtil, public testing::WithParamInterface<BadName> {};

TEST_P(ZipUtilBadName, EndsProcessAndWritesNothingOutside) {
    // An absolute name points into the test's own folder, so that a
    // regression cannot write to the host's root.
    std::string name = GetParam().name;
    if (name[0] == '/') name = std::string(tmp_.path) + name;
    make_zip({{name, "evil"}});
    EXPECT_EXIT(unzip2dir(zip_.c_str(), GetParam().prefix, target_.c_str()), testing::ExitedWithCode(1),
                "bad filename " + name);
    // The checked form tells and returns instead, having written nothing.
    testing::internal::CaptureStderr();
    EXPECT_EQ(unzip2dir_checked(zip_.c_str(), GetParam().prefix, target_.c_str()), -4);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("bad filename " + name), std::string::npos);
    ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
    // Whatever the name tried, the target stays empty and so does everything above it.
    for (const char* escape : {"/etc", "/a/x", "/x", "/abs"}) {
        EXPECT_FALSE(exists(std::string(tmp_.path) + escape)) << escape;
    }
    EXPECT_FALSE(exists(target_ + "/lib"));
}

INSTANTIATE_TEST_SUITE_P(Names, ZipUtilBadName,
                         testing::Values(BadName{"lib", "lib/../../etc/x"}, BadName{nullptr, "/abs"},
                                         BadName{nullptr, "../x"}, BadName{nullptr, "a/../../x"},
                                         BadName{"lib", "lib/../"}));

TEST_F(ZipUtil, PrefixSkipsNamesOutsideItBeforeCheckingThem) {
    make_zip({{"/abs", "a"}, {"../x", "b"}, {"lib/ok", "ok"}});
    ASSERT_EQ(0, unzip2dir(zip_.c_str(), "lib", target_.c_str()));
    EXPECT_EQ("ok", read("lib/ok"));
}

TEST_F(ZipUtil, ToMemory) {
    make_zip({{"empty", ""}, {"text", "hello"}});
    unsigned char* buf = nullptr;
    ASSERT_EQ(0, unzipfile2mem(zip_.c_str(), "empty", &buf));
    ASSERT_NE(nullptr, buf);
    EXPECT_EQ(std::string(20, '\0'), std::string(reinterpret_cast<char*>(buf), 20));
    free(buf);

    buf = nullptr;
    ASSERT_EQ(0, unzipfile2mem(zip_.c_str(), "text", &buf));
    EXPECT_EQ(std::string("hello") + std::string(20, '\0'), std::string(reinterpret_cast<char*>(buf), 25));
    free(buf);

    unsigned char sentinel = 0;
    buf = &sentinel;
    EXPECT_EQ(-1, unzipfile2mem(zip_.c_str(), "absent", &buf));
    EXPECT_EQ(&sentinel, buf);
    EXPECT_EQ(-1, unzipfile2mem(nullptr, "text", &buf));
    EXPECT_EQ(-2, unzipfile2mem((std::string(tmp_.path) + "/missing.zip").c_str(), "text", &buf));
}

TEST_F(ZipUtil, EntryLengths) {
    make_zip({{"system.patch.dat", ""}, {"vendor.transfer.list", "12345"}});
    const char* const names[] = {"vendor.transfer.list", "system.patch.dat", "vendor.patch.dat"};
    int lengths[3] = {-1, -1, -1};
    EXPECT_EQ(0, getzipfilelen(zip_.c_str(), names, lengths, 2));
    EXPECT_EQ(5, lengths[0]);
    EXPECT_EQ(0, lengths[1]);
    lengths[0] = lengths[1] = -1;
    EXPECT_EQ(2, getzipfilelen(zip_.c_str(), names, lengths, 3));
    EXPECT_EQ(5, lengths[0]);
    EXPECT_EQ(-1, lengths[2]);
    EXPECT_EQ(2, getzipfilelen((std::string(tmp_.path) + "/missing.zip").c_str(), names, lengths, 1));
    ASSERT_TRUE(base::WriteStringToFile("not a zip", zip_));
    EXPECT_EQ(2, getzipfilelen(zip_.c_str(), names, lengths, 1));
}

TEST(MakeDirectoryHierarchy, CreatesMissingParentsAndRefusesFilesInTheWay) {
    TemporaryDir tmp;
    std::string base = std::string(tmp.path) + "/m";
    EXPECT_TRUE(MakeDirectoryHierarchy(base));
    EXPECT_TRUE(MakeDirectoryHierarchy(base + "/p/q/r"));
    struct stat st;
    ASSERT_EQ(0, stat((base + "/p/q/r").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_TRUE(base::WriteStringToFile("", base + "/file"));
    EXPECT_FALSE(MakeDirectoryHierarchy(base + "/file"));
    EXPECT_FALSE(MakeDirectoryHierarchy(base + "/file/sub"));
    std::filesystem::remove_all(base);
}

}  // namespace
