#include "installers/listapp.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/file.h"
#include <gtest/gtest.h>

#include "driver/testing.h"

namespace {

// Spells a number low byte first, whatever the host's byte order: 39 becomes 27 00 00 00 in hex.
std::string le(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

// The NUL is added as a char because a "\0" literal would append nothing. A record takes the
// path's length plus 13 bytes: "/oem/app/a" has 10 characters, so 11 + 4 + 4 + 4 = 23. The last
// four bytes are kListAppMarker as it lies in the file, low byte first.
std::string record(const std::string& path, uint32_t offset) {
    return path + '\0' + le(static_cast<uint32_t>(path.size() + 1)) + le(offset) + "\x28\x26\x2a\x29";
}

std::string read_all(const std::string& path) {
    std::string s;
    EXPECT_TRUE(base::ReadFileToString(path, &s));
    return s;
}

// lstat looks at the entry itself, so a link counts as existing even when its target is gone.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void touch(const std::string& path) { ASSERT_TRUE(base::WriteStringToFile("x", path)); }

// An index in a scratch folder, created as the full install creates it.
class Index : public ::testing::Test {
protected:
    void SetUp() override {
        listapp_owned_root = dir_.path.c_str();
        path_ = dir_ / "list.app";
        testing::internal::CaptureStdout();
        fd_ = CreateListAppFile(path_.c_str(), true);
        out_ = testing::internal::GetCapturedStdout();
        ASSERT_GE(fd_, 1);
    }
    void TearDown() override {
        close(fd_);
        listapp_owned_root = "/oem";
    }
    int add(const std::string& path) { return AddOne2ListFile(fd_, path.c_str(), path.size()); }
    std::vector<std::string> walk() {
        std::vector<std::string> seen;
        walk_list_app(fd_, [&](const char* p, uint32_t) {
            seen.push_back(p);
            return false;
        });
        return seen;
    }
    // Replaces the index's bytes.
    void set(const std::string& bytes) {
        ASSERT_EQ(ftruncate(fd_, 0), 0);
        ASSERT_EQ(pwrite(fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }

    TempDir dir_;
    std::string path_;
    int fd_ = -1;
    std::string out_;
};

// The length is given explicitly because the text holds NULs, at which a plain literal would end.
// An empty index counts its own header, so totalLength is 16 and recordCount 0.
const std::string kEmpty("IGKP\x10\0\0\0\0\0\0\0\0\0\0\0", 16);

TEST_F(Index, CreatedEmpty) {
    EXPECT_EQ(read_all(path_), kEmpty);
    EXPECT_EQ(out_, "CreateListAppFile ...CreateListAppFile end..." + std::to_string(fd_) + " \n");
    // An existing index is opened as it stands, created or not.
    add("/oem/app/a");
    const std::string before = read_all(path_);
    // With the file already there, `create` must make no difference: no "..." line is printed and
    // the record added above stays.
    for (bool create : {true, false}) {
        testing::internal::CaptureStdout();
        int fd = CreateListAppFile(path_.c_str(), create);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "CreateListAppFile end..." + std::to_string(fd) + " \n");
        EXPECT_GE(fd, 1);
        close(fd);
        EXPECT_EQ(read_all(path_), before);
    }
}

TEST(IndexFile, MissingOrUncreatable) {
    TempDir dir;
    testing::internal::CaptureStdout();
    EXPECT_EQ(CreateListAppFile((dir / "list.app").c_str(), false), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "CreateListAppFile end...-1 \n");
    EXPECT_FALSE(exists(dir / "list.app"));
    // The parent folders are missing too, and creation does not make them, so the open fails even
    // with `create`.
    const std::string nowhere = dir / "no/such/list.app";
    testing::internal::CaptureStdout();
    EXPECT_EQ(CreateListAppFile(nowhere.c_str(), true), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "CreateListAppFile ...fail to create " + nowhere + "\nCreateListAppFile end...-1 \n");
}

TEST_F(Index, AddsRecordsOnce) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(add("/oem/app/a"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "AddOne2ListFile ." + std::to_string(fd_) + ".10./oem/app/a\n");
    // The record starts right behind the header at 16 and is 23 bytes long, so totalLength becomes
    // 16 + 23 = 39 and recordCount 1.
    std::string want = "IGKP" + le(39) + le(0) + le(1) + record("/oem/app/a", 16);
    EXPECT_EQ(read_all(path_), want);

    testing::internal::CaptureStdout();
    // Adding a recorded path again counts as success, but leaves both the header and the records
    // as they were.
    EXPECT_EQ(add("/oem/app/a"), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("AddOne2ListFile  AppArreadyExist in list file"),
              std::string::npos);
    EXPECT_EQ(read_all(path_), want);

    EXPECT_EQ(add("/oem/lib/libx.so"), 0);
    // The second path has 16 characters, so its record takes 29 bytes and starts at 39, the old
    // end of the file. The total becomes 68.
    want = "IGKP" + le(39 + 29) + le(0) + le(2) + record("/oem/app/a", 16) + record("/oem/lib/libx.so", 39);
    EXPECT_EQ(read_all(path_), want);
}

TEST_F(Index, BadInputChangesNothing) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(AddOne2ListFile(-1, "/oem/app/a", 10), -1);
    EXPECT_EQ(AddOne2ListFile(fd_, nullptr, 10), -1);
    EXPECT_EQ(AddOne2ListFile(fd_, "/oem/app/a", 0), -1);
    // The path has 10 characters. Both a length beyond its NUL and one that would cut it short are
    // refused, so no record can hold a partial path.
    EXPECT_EQ(AddOne2ListFile(fd_, "/oem/app/a", 12), -1);  // not the path's length
    EXPECT_EQ(AddOne2ListFile(fd_, "/oem/app/a", 4), -1);
    EXPECT_EQ(IsAppArreadyExist(-1, "/oem/app/a", 10), 0);
    EXPECT_EQ(CheckAndDeleteAllApk(0, "x"), 0);
    EXPECT_EQ(CheckAndDeleteAllApk(fd_, nullptr), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    // The descriptor and the length are printed in hex: -1 appears as ffffffff and 10 as a.
    EXPECT_NE(out.find("AddOne2ListFile error input ffffffff /oem/app/a a \n"), std::string::npos);
    EXPECT_NE(out.find("IsAppArreadyExist error input ffffffff /oem/app/a a \n"), std::string::npos);
    EXPECT_NE(out.find("IsAppArreadyExist error input 0 x 0 \n"), std::string::npos);
    EXPECT_EQ(read_all(path_), kEmpty);
}

TEST_F(Index, FailedWriteLeavesTheIndexAsItWas) {
    add("/oem/app/a");
    const std::string before = read_all(path_);
    const int readonly = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readonly, 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(AddOne2ListFile(readonly, "/oem/app/b", 10), -1);
    testing::internal::GetCapturedStdout();
    close(readonly);
    EXPECT_EQ(read_all(path_), before);

    // A record that goes in only in part (the file-size limit stops it a few
    // bytes in) is taken back.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old), 0);
    struct rlimit tight = saved;
    tight.rlim_cur = before.size() + 5;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    const int cut = AddOne2ListFile(fd_, "/oem/app/b", 10);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_EQ(sigaction(SIGXFSZ, &old, nullptr), 0);
    EXPECT_EQ(cut, -1);
    EXPECT_EQ(read_all(path_), before);
}

TEST_F(Index, LookupIsExactAndWalksBackwards) {
    add("/oem/app/ab");
    add("/oem/app/c");
    add("/oem/res/d.apk");
    EXPECT_EQ(walk(), (std::vector<std::string>{"/oem/res/d.apk", "/oem/app/c", "/oem/app/ab"}));
    EXPECT_EQ(IsAppArreadyExist(fd_, "/oem/app/ab", 11), 1);
    // "/oem/app/a" is the beginning of a recorded path but not recorded itself; the next check
    // shows that case counts as well.
    EXPECT_EQ(IsAppArreadyExist(fd_, "/oem/app/a", 10), 0);
    EXPECT_EQ(IsAppArreadyExist(fd_, "/oem/app/C", 10), 0);
    EXPECT_EQ(IsAppArreadyExist(fd_, "/oem/res/d.apk", 14), 1);
}

TEST_F(Index, DeletesByNameAndKeepsRecords) {
    const std::string a = dir_ / "app/a", ab = dir_ / "app/ab", keep = dir_ / "app/b";
    ASSERT_EQ(mkdir((dir_ / "app").c_str(), 0755), 0);
    touch(a);
    ASSERT_EQ(mkdir(ab.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((ab + "/lib").c_str(), 0755), 0);
    touch(ab + "/lib/libz.so");
    touch(keep);
    // A link in a deleted folder goes as a link: what it points at stays.
    const std::string outside = dir_ / "outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    touch(outside + "/precious");
    ASSERT_EQ(symlink(outside.c_str(), (ab + "/link").c_str()), 0);
    // The last path is recorded but never created: a file that is already gone must not disturb
    // the deletion of the others.
    for (const std::string& p : {a, ab, keep, dir_ / "app/a-never-installed"}) add(p);
    const std::string before = read_all(path_);

    // The name is matched anywhere in the recorded path, so "app/a" takes both the file app/a and
    // the folder app/ab, while app/b does not contain it.
    EXPECT_EQ(CheckAndDeleteAllApk(fd_, "app/a"), 0);
    EXPECT_FALSE(exists(a));
    EXPECT_FALSE(exists(ab));
    EXPECT_TRUE(exists(keep));
    EXPECT_TRUE(exists(outside + "/precious"));
    EXPECT_EQ(read_all(path_), before);
    // The file is gone but its record still answers, so a lookup tells what was installed, not
    // what exists now.
    EXPECT_EQ(IsAppArreadyExist(fd_, a.c_str(), a.size()), 1);

    // An empty name would be in every path: it deletes nothing.
    testing::internal::CaptureStdout();
    EXPECT_EQ(CheckAndDeleteAllApk(fd_, ""), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(exists(keep));
}

TEST_F(Index, RecordsThatWouldLeaveTheirPlaceAreNotDeleted) {
    ASSERT_EQ(mkdir((dir_ / "app").c_str(), 0755), 0);
    const std::string victim = dir_ / "victim";
    touch(victim);
    ASSERT_EQ(chdir(dir_.path.c_str()), 0);
    // A crafted index: a record reaching out through "..", one relative to
    // whatever folder the program is in.
    const std::string dotted = dir_ / "app/../victim";
    std::string bytes = kEmpty + record(dotted, 16);
    bytes += record("victim", static_cast<uint32_t>(bytes.size()));
    set(bytes);
    EXPECT_EQ(CheckAndDeleteAllApk(fd_, "victim"), 0);
    EXPECT_TRUE(exists(victim));
    ASSERT_EQ(chdir("/"), 0);

    // A plain path outside the installer's folder, and the folder itself.
    TempDir elsewhere;
    const std::string foreign = elsewhere / "victim";
    touch(foreign);
    add(foreign);
    add(dir_.path + "/");
    EXPECT_EQ(CheckAndDeleteAllApk(fd_, "victim"), 0);
    EXPECT_EQ(CheckAndDeleteAllApk(fd_, "/"), 0);
    EXPECT_TRUE(exists(foreign));
    EXPECT_TRUE(exists(victim));
}

// Damaged indexes: the walk visits the complete records it can find and
// always ends.
TEST_F(Index, DamagedIndexes) {
    // Each of these two records is 13 + 12 = 25 bytes long, so r2 starts at 41 and a file with
    // both ends at 66. The cases keep the empty header in front, with its count of 0: the walk has
    // to find records by their markers, not by the header. Incomplete or stray bytes at the end
    // are stepped over, but a complete marker with an impossible offset stops the walk, so the
    // good r1 before it is not visited. In the "own fields" case the offset is 44, where that
    // record's length field begins.
    const std::string r1 = record("/oem/app/one", 16);
    const std::string r2 = record("/oem/app/two", static_cast<uint32_t>(16 + r1.size()));
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> seen;
    } cases[] = {
            {"header only", kEmpty, {}},
            {"24 bytes", kEmpty + "12345678", {}},
            {"no marker", kEmpty + std::string(40, 'x'), {}},
            {"two records", kEmpty + r1 + r2, {"/oem/app/two", "/oem/app/one"}},
            {"torn last record", kEmpty + r1 + r2.substr(0, r2.size() - 3), {"/oem/app/one"}},
            {"trailing bytes", kEmpty + r1 + r2 + "zz", {"/oem/app/two", "/oem/app/one"}},
            {"offset past the file", kEmpty + r1 + record("/oem/app/two", 5000), {}},
            {"offset at its own fields", kEmpty + r1 + record("/x", static_cast<uint32_t>(16 + r1.size() + 3)), {}},
            {"offset pointing forwards", kEmpty + record("/oem/app/one", 1000) + r2, {"/oem/app/two"}},
            {"marker inside the header", std::string("IGKP\x28\x26\x2a\x29", 8) + std::string(30, 'x'), {}},
    };
    // The cases share one index file, each replacing the contents of the one before; the label
    // names the case that fails.
    for (const Case& c : cases) {
        set(c.bytes);
        EXPECT_EQ(walk(), c.seen) << c.what;
    }
}

TEST_F(Index, HeaderlessIndexGetsItsHeader) {
    // An index cut short at its creation holds no record; the first one
    // added must not land on its header.
    set("");
    testing::internal::CaptureStdout();
    EXPECT_EQ(add("/oem/app/a"), 0);
    testing::internal::GetCapturedStdout();
    // The header is restored before the record is written, which is why the record's offset is 16
    // and not 0.
    EXPECT_EQ(read_all(path_), "IGKP" + le(39) + le(0) + le(1) + record("/oem/app/a", 16));
    // After a torn record, the next one is appended behind it and found.
    set(kEmpty + record("/oem/app/a", 16).substr(0, 20));
    testing::internal::CaptureStdout();
    EXPECT_EQ(add("/oem/app/b"), 0);
    testing::internal::GetCapturedStdout();
    // Of the torn 23-byte record 20 bytes are left, without a full marker. The walk finds the new
    // record and then nothing more.
    EXPECT_EQ(walk(), (std::vector<std::string>{"/oem/app/b"}));
}

}  // namespace
