#include "driver/ziputil.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include <gtest/gtest.h>

#include "base/zip_testing.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// lstat does not follow links, so a dangling symbolic link also counts as something left behind.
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
        // A successful unzip2dir leaves the process inside the tree that is removed next, so step
        // out of it first.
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
    // "library/z" starts with the three letters without lying in lib/, so it is extracted;
    // "assets/lib/y" has them further in, so it is not.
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
    // getcwd reports the path with links resolved, so this needs a temporary path that contains
    // none.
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

// googletest finds this by argument-dependent lookup when it prints a parameter; streaming a null
// prefix directly would be undefined behaviour.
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

// The "lib" cases pass the prefix filter, so the name check itself has to stop them; "lib/../"
// does so for a directory entry.
INSTANTIATE_TEST_SUITE_P(Names, ZipUtilBadName,
                         testing::Values(BadName{"lib", "lib/../../etc/x"}, BadName{nullptr, "/abs"},
                                         BadName{nullptr, "../x"}, BadName{nullptr, "a/../../x"},
                                         BadName{"lib", "lib/../"}));

// "/abs" and "../x" would end the process if they were checked, and with it this test program,
// since no child is used here.
TEST_F(ZipUtil, PrefixSkipsNamesOutsideItBeforeCheckingThem) {
    make_zip({{"/abs", "a"}, {"../x", "b"}, {"lib/ok", "ok"}});
    ASSERT_EQ(0, unzip2dir(zip_.c_str(), "lib", target_.c_str()));
    EXPECT_EQ("ok", read("lib/ok"));
}

// Offset of the n-th (from 0) record that begins with `sig`.
size_t find_record(const std::string& zip, const char* sig, int n) {
    size_t at = zip.find(sig);
    while (n-- > 0 && at != std::string::npos) at = zip.find(sig, at + 1);
    return at;
}

void put32(std::string* s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) (*s)[at + i] = static_cast<char>(v >> (8 * i));
}

uint32_t get16(const std::string& s, size_t at) {
    return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8;
}

TEST_F(ZipUtil, FailedEntryLeavesNoFileAndKeepsTheEarlierOnes) {
    const std::string first(1000, 'a'), text = "a line of library text\n";
    std::string second;
    while (second.size() < 1000) second += text;
    second.resize(1000);
    make_zip({{"lib/a.so", first}, {"lib/b.so", second}, {"lib/c.so", "c"}});
    std::string good;
    ASSERT_TRUE(base::ReadFileToString(zip_, &good));
    const size_t local = find_record(good, "PK\3\4", 1), central = find_record(good, "PK\1\2", 1);
    ASSERT_NE(central, std::string::npos);
    ASSERT_EQ(good.substr(local + 30, 8), "lib/b.so");

    // b.so declares far more than its 1000 bytes (in both records, which
    // must agree): its file is given that much room before the data runs out.
    std::string lying = good;
    put32(&lying, local + 22, 64u << 20);
    put32(&lying, central + 24, 64u << 20);
    // b.so's deflate stream starts with an invalid block type.
    std::string damaged = good;
    const size_t data = local + 30 + get16(good, local + 26) + get16(good, local + 28);
    for (size_t i = 0; i < 4; i++) damaged[data + i] = '\xff';

    const struct {
        const char* name;
        const std::string& bytes;
        const char* in_the_way;  // what stands at lib/b.so before: "", "file", "folder" or "link"
    } cases[] = {
        {"lying size", lying, ""},
        {"lying size over an old file", lying, "file"},
        {"damaged data", damaged, ""},
        {"damaged data over an old file", damaged, "file"},
        {"folder in the way", lying, "folder"},
        // The file written through a link cannot go by its name: it is emptied.
        {"link in the way", lying, "link"},
    };
    const std::string b = target_ + "/lib/b.so", victim = std::string(tmp_.path) + "/victim";
    for (const auto& c : cases) {
        for (bool fatal : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (fatal ? ", ending the process" : ", checked"));
            ASSERT_EQ(0, chdir(old_cwd_.c_str()));
            std::filesystem::remove_all(target_ + "/lib");
            ASSERT_TRUE(base::WriteStringToFile(c.bytes, zip_));
            if (std::string(c.in_the_way) == "file") {
                ASSERT_TRUE(MakeDirectoryHierarchy(target_ + "/lib"));
                ASSERT_TRUE(base::WriteStringToFile("an older b", b));
            } else if (std::string(c.in_the_way) == "folder") {
                ASSERT_TRUE(MakeDirectoryHierarchy(b + "/inside"));
            } else if (std::string(c.in_the_way) == "link") {
                ASSERT_TRUE(MakeDirectoryHierarchy(target_ + "/lib"));
                ASSERT_TRUE(base::WriteStringToFile("victim", victim));
                ASSERT_EQ(0, symlink(victim.c_str(), b.c_str()));
            }
            const std::string told = std::string(c.in_the_way) == "folder" ? "couldn't create file " + b
                                                                             : "failed to extract " + b;
            if (fatal) {
                EXPECT_EXIT(unzip2dir(zip_.c_str(), "lib", target_.c_str()), testing::ExitedWithCode(1), told);
            } else {
                testing::internal::CaptureStderr();
                EXPECT_EQ(-4, unzip2dir_checked(zip_.c_str(), "lib", target_.c_str()));
                EXPECT_NE(testing::internal::GetCapturedStderr().find(told), std::string::npos);
            }
            EXPECT_EQ(first, read("lib/a.so"));
            EXPECT_FALSE(exists(target_ + "/lib/c.so"));
            if (std::string(c.in_the_way) == "folder") {
                struct stat st;
                ASSERT_EQ(0, lstat(b.c_str(), &st));
                EXPECT_TRUE(S_ISDIR(st.st_mode));
                EXPECT_TRUE(exists(b + "/inside"));
            } else if (std::string(c.in_the_way) == "link") {
                struct stat st;
                ASSERT_EQ(0, lstat(b.c_str(), &st));
                EXPECT_TRUE(S_ISLNK(st.st_mode));
                ASSERT_EQ(0, stat(victim.c_str(), &st));
                EXPECT_EQ(0, st.st_size);
                EXPECT_EQ(0, st.st_blocks);
            } else {
                EXPECT_FALSE(exists(b));
            }
        }
    }
}

TEST_F(ZipUtil, SpecialModeBitsAreDroppedAndPermissionsKept) {
    // Modes as the archive's central records give them (host Unix).
    const struct {
        const char* name;
        uint32_t mode;
    } entries[] = {
        {"f-setuid", 0104777}, {"f-setgid", 0102755}, {"f-sticky", 0101777}, {"f-plain", 0100640},
        {"d-setuid/", 044777}, {"d-setgid/", 042755}, {"d-sticky/", 041777}, {"d-plain/", 040750},
    };
    base::testing::ZipEntries files;
    for (const auto& e : entries) files.push_back({e.name, base::EndsWith(e.name, "/") ? "" : "x"});
    make_zip(files);
    std::string bytes;
    ASSERT_TRUE(base::ReadFileToString(zip_, &bytes));
    for (size_t i = 0; i < std::size(entries); i++) {
        const size_t central = find_record(bytes, "PK\1\2", static_cast<int>(i));
        ASSERT_NE(central, std::string::npos);
        ASSERT_EQ(bytes.substr(central + 46, strlen(entries[i].name)), entries[i].name);
        put32(&bytes, central + 38, entries[i].mode << 16);
    }
    ASSERT_TRUE(base::WriteStringToFile(bytes, zip_));

    const mode_t old_umask = umask(0);  // so that every permission bit shows
    const int rc = unzip2dir(zip_.c_str(), nullptr, target_.c_str());
    umask(old_umask);
    ASSERT_EQ(0, rc);
    for (const auto& e : entries) {
        struct stat st;
        ASSERT_EQ(0, lstat((target_ + "/" + e.name).c_str(), &st)) << e.name;
        EXPECT_EQ(e.mode & 0170000, st.st_mode & 0170000) << e.name;
        EXPECT_EQ(e.mode & 0777, st.st_mode & 07777) << std::oct << e.name << " " << st.st_mode;
    }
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
    // Five data bytes and 20 zeros make 25; the explicit length keeps the string from ending at
    // the first zero.
    EXPECT_EQ(std::string("hello") + std::string(20, '\0'), std::string(reinterpret_cast<char*>(buf), 25));
    free(buf);

    unsigned char sentinel = 0;
    // A failed call must leave the caller's pointer as it was, which a null start value could not
    // show as clearly.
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
