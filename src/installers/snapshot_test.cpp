#include "installers/snapshot.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "base/file.h"
#include <gtest/gtest.h>
#include "base/zip_testing.h"

#include "driver/testing.h"

namespace {

std::string le(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(WordSum, PadsTheLastWordAndDoesNotDependOnThePieces) {
    const std::string five("\x01\x02\x03\x04\x05", 5);
    EXPECT_EQ(0x04030206u, word_checksum(bytes(five), five.size()));
    EXPECT_EQ(0u, word_checksum(nullptr, 0));
    // Wraps modulo 2^32.
    const std::string big = le(0xFFFFFFFF) + le(2);
    EXPECT_EQ(1u, word_checksum(bytes(big), big.size()));

    std::string data;
    for (int i = 0; i < 1000; ++i) data += static_cast<char>(i * 37 + 11);
    const uint32_t whole = word_checksum(bytes(data), data.size());
    for (size_t step : {1u, 3u, 5u, 7u, 64u, 999u}) {
        WordSum s;
        for (size_t at = 0; at < data.size(); at += step)
            s.add(bytes(data) + at, std::min(step, data.size() - at));
        EXPECT_EQ(whole, s.value()) << "pieces of " << step;
    }
}

// The status block is the device's layout whatever this build's struct stat
// is: the host build and the ARM build give these same bytes.
TEST(PackStatus, IsTheArmStat64LayoutFieldByField) {
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_dev = 0x0102030405060708ULL;
    st.st_ino = 0x1112131415161718ULL;
    st.st_mode = 0100640;
    st.st_nlink = 3;
    st.st_uid = 1000;
    st.st_gid = 2001;
    st.st_rdev = 0x2122232425262728ULL;
    st.st_size = 0x313233343536LL;
    st.st_blksize = 4096;
    st.st_blocks = 0x41424344LL;
    st.st_atim = {0x51525354, 0x55565758};
    st.st_mtim = {0x61626364, 0x65666768};
    st.st_ctim = {0x71727374, 0x75767778};
    uint8_t got[kPackStatusSize];
    encode_pack_status(st, got);
    const uint8_t want[kPackStatusSize] = {
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // st_dev
        0x00, 0x00, 0x00, 0x00,                          // padding
        0x18, 0x17, 0x16, 0x15,                          // st_ino, low 32 bits
        0xA0, 0x81, 0x00, 0x00,                          // st_mode 0100640
        0x03, 0x00, 0x00, 0x00,                          // st_nlink
        0xE8, 0x03, 0x00, 0x00,                          // st_uid 1000
        0xD1, 0x07, 0x00, 0x00,                          // st_gid 2001
        0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21,  // st_rdev
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // padding
        0x36, 0x35, 0x34, 0x33, 0x32, 0x31, 0x00, 0x00,  // st_size
        0x00, 0x10, 0x00, 0x00,                          // st_blksize
        0x00, 0x00, 0x00, 0x00,                          // padding
        0x44, 0x43, 0x42, 0x41, 0x00, 0x00, 0x00, 0x00,  // st_blocks
        0x54, 0x53, 0x52, 0x51, 0x58, 0x57, 0x56, 0x55,  // st_atime
        0x64, 0x63, 0x62, 0x61, 0x68, 0x67, 0x66, 0x65,  // st_mtime
        0x74, 0x73, 0x72, 0x71, 0x78, 0x77, 0x76, 0x75,  // st_ctime
        0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,  // st_ino
    };
    EXPECT_EQ(0, memcmp(want, got, sizeof want));
    const PackStatus s = decode_pack_status(got);
    EXPECT_EQ(0100640u, s.mode);
    EXPECT_EQ(1000u, s.uid);
    EXPECT_EQ(2001u, s.gid);
}

TEST(PackHeader, HoldsTheTagAndFourWords) {
    GeneratePackHeader h;
    h.list_checksum = 0x11223344;
    h.body_checksum = 0x55667788;
    h.size_kb = 12;
    h.size_kb2 = 13;
    uint8_t got[kPackHeaderSize];
    encode_pack_header(h, got);
    const std::string want = std::string(16, '\0') + "make_updates" + std::string(4, '\0') +
                             le(0x11223344) + le(0x55667788) + le(12) + le(13);
    EXPECT_EQ(want, std::string(reinterpret_cast<char*>(got), sizeof got));
    const GeneratePackHeader back = decode_pack_header(got);
    EXPECT_EQ(h.list_checksum, back.list_checksum);
    EXPECT_EQ(h.body_checksum, back.body_checksum);
}

TEST(RestorePath, OnlyBelowDataWithoutDotParts) {
    const std::pair<const char*, bool> cases[] = {
        {"/data/dalvik-cache/arm/x.dex", true},
        {"/data/a", true},
        {"/data//a", true},
        {"/data///a", true},
        {"/data/a/..b", true},
        {"/data/", false},
        {"/data//", false},
        {"/data///", false},
        {"/data", false},
        {"/datax/a", false},
        {"data/a", false},
        {"/oem/app/x", false},
        {"/data/../system/bin/sh", false},
        {"/data/a/..", false},
        {"/data/./a", false},
        {"/data/a/.", false},
        {"//data/a", false},
        {"", false},
    };
    for (const auto& [path, ok] : cases) EXPECT_EQ(ok, restore_path_allowed(path)) << path;
}

TEST(RestorePath, RefusesALinkedParentFolder) {
    TempDir t;
    ASSERT_EQ(0, mkdir((t / "real").c_str(), 0755));
    ASSERT_EQ(0, symlink((t / "real").c_str(), (t / "link").c_str()));
    EXPECT_TRUE(restore_parents_real((t / "real/f").c_str()));
    EXPECT_TRUE(restore_parents_real((t / "real/new/deeper/f").c_str()));
    EXPECT_FALSE(restore_parents_real((t / "link/f").c_str()));
    EXPECT_FALSE(restore_parents_real((t / "link/new/f").c_str()));
    // The last part itself may be a link: the temporary file replaces it.
    EXPECT_TRUE(restore_parents_real((t / "link").c_str()));
}

std::string file_record(const std::string& path, const std::string& data, uint32_t n_stored,
                        uint32_t m_stored) {
    return le(kPackFileMarker) + std::string(kPackStatusSize, '\0') + le(n_stored) + path +
           le(m_stored) + data;
}

// The reader never takes a length the file cannot back.
TEST(PackReader, ChecksLengthsAgainstTheFile) {
    const std::string p351 = "/data/" + std::string(345, 'a');
    const std::string p352 = p351 + "b";
    struct Case {
        const char* name;
        std::string body;
        bool ok;
    } cases[] = {
        {"plain", file_record("/data/x", "abc", 7, 3), true},
        {"empty data", file_record("/data/x", "", 7, 0), true},
        {"351-byte path", file_record(p351, "", 351, 0), true},
        {"352-byte path", file_record(p352, "", 352, 0), false},
        {"path length past the end", file_record("/data/x", "", 0xFFFFFFF0u, 0), false},
        {"data length past the end", file_record("/data/x", "abc", 7, 4), false},
        {"data length huge", file_record("/data/x", "abc", 7, 0xFFFFFFFFu), false},
        {"NUL in the path", file_record(std::string("/data/\0x", 8), "", 8, 0), false},
        {"cut in the status", file_record("/data/x", "", 7, 0).substr(0, 50), false},
    };
    for (const Case& c : cases) {
        FILE* f = fmemopen(const_cast<char*>(c.body.data()), c.body.size(), "rb");
        ASSERT_NE(nullptr, f);
        PackReader r(f, c.body.size(), 0);
        uint32_t marker = 0;
        ASSERT_TRUE(r.next_marker(&marker)) << c.name;
        EXPECT_EQ(kPackFileMarker, marker);
        PackRecord rec;
        EXPECT_EQ(c.ok, r.read_head(marker, &rec)) << c.name;
        if (c.ok) {
            uint8_t buf[8];
            EXPECT_EQ(rec.data_length, r.read_data(buf, sizeof buf)) << c.name;
            EXPECT_EQ(0u, r.remaining()) << c.name;
            EXPECT_FALSE(r.next_marker(&marker)) << c.name;
        }
        fclose(f);
    }
    // A directory record's path may be longer, up to 511 bytes.
    const std::string p511 = "/data/" + std::string(505, 'd');
    for (const auto& [path, ok] : {std::make_pair(p511, true), std::make_pair(p511 + "e", false)}) {
        std::string body = le(kPackDirMarker) + std::string(kPackStatusSize, '\0') +
                           le(static_cast<uint32_t>(path.size())) + path;
        FILE* f = fmemopen(const_cast<char*>(body.data()), body.size(), "rb");
        PackReader r(f, body.size(), 0);
        uint32_t marker;
        ASSERT_TRUE(r.next_marker(&marker));
        PackRecord rec;
        EXPECT_EQ(ok, r.read_head(marker, &rec)) << path.size();
        if (ok) {
            EXPECT_EQ(path, rec.path);
        }
        fclose(f);
    }
}

uint32_t quiet_checksum(const std::string& path) {
    testing::internal::CaptureStdout();
    uint32_t s = checksum(path.c_str());
    testing::internal::GetCapturedStdout();
    return s;
}

TEST(Checksum, FilesFoldersAndWhatCannotBeRead) {
    TempDir t;
    const std::string five("\x01\x02\x03\x04\x05", 5);
    ASSERT_TRUE(base::WriteStringToFile(five, t / "five"));
    ASSERT_TRUE(base::WriteStringToFile("", t / "empty"));
    EXPECT_EQ(0x04030206u, quiet_checksum(t / "five"));
    EXPECT_EQ(1u, quiet_checksum(t / "empty"));
    EXPECT_EQ(0u, quiet_checksum(t / "missing"));

    ASSERT_EQ(0, mkdir((t / "d").c_str(), 0755));
    ASSERT_EQ(0, mkdir((t / "d/sub").c_str(), 0755));
    ASSERT_TRUE(base::WriteStringToFile(five, t / "d/sub/five"));
    ASSERT_TRUE(base::WriteStringToFile("", t / "d/empty"));
    ASSERT_TRUE(base::WriteStringToFile(le(7), t / "d/seven"));
    // A link to a folder is not walked (a folder is no regular file); a
    // FIFO counts as an empty file and is never opened to block.
    ASSERT_EQ(0, symlink((t / "d/sub").c_str(), (t / "d/dirlink").c_str()));
    ASSERT_EQ(0, mkfifo((t / "d/fifo").c_str(), 0644));
    EXPECT_EQ(0x04030206u + 1u + 7u + 1u, quiet_checksum(t / "d"));
}

struct PackedRecord {
    uint32_t mode;
    std::string data;
};

// Reads back a body with the reader the restore uses.
std::map<std::string, PackedRecord> read_body(const std::string& body) {
    std::map<std::string, PackedRecord> out;
    FILE* f = fmemopen(const_cast<char*>(body.data()), body.size(), "rb");
    PackReader r(f, body.size(), 0);
    uint32_t marker;
    while (r.next_marker(&marker)) {
        EXPECT_EQ(kPackFileMarker, marker);
        PackRecord rec;
        if (!r.read_head(marker, &rec)) {
            ADD_FAILURE() << "torn record";
            break;
        }
        std::string data(rec.data_length, '\0');
        EXPECT_EQ(rec.data_length, r.read_data(reinterpret_cast<uint8_t*>(&data[0]), data.size()));
        out[rec.path] = {decode_pack_status(rec.status).mode, data};
    }
    fclose(f);
    return out;
}

TEST(PackDir, PacksRegularFilesAndLinksToThemOnly) {
    TempDir t;
    const std::string tree = t / "cache";
    ASSERT_EQ(0, mkdir(tree.c_str(), 0755));
    ASSERT_EQ(0, mkdir((tree + "/arm").c_str(), 0755));
    ASSERT_TRUE(base::WriteStringToFile("dex bytes", tree + "/arm/a.dex"));
    ASSERT_TRUE(base::WriteStringToFile("", tree + "/empty"));
    ASSERT_EQ(0, symlink("arm/a.dex", (tree + "/link").c_str()));
    ASSERT_EQ(0, symlink("arm", (tree + "/dirlink").c_str()));
    ASSERT_EQ(0, mkfifo((tree + "/fifo").c_str(), 0644));
    ASSERT_EQ(0, symlink("fifo", (tree + "/fifolink").c_str()));
    // Too long for the restore's temporary name: left out.
    const std::string deep = tree + "/" + std::string(200, 'd');
    ASSERT_EQ(0, mkdir(deep.c_str(), 0755));
    const std::string long_name(351 - deep.size(), 'n');
    ASSERT_TRUE(base::WriteStringToFile("x", deep + "/" + long_name));
    ASSERT_TRUE(base::WriteStringToFile("y", deep + "/" + long_name.substr(1)));

    const std::string pack = t / "pack";
    int fd = open(pack.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    bool failed = true;
    testing::internal::CaptureStdout();
    uint32_t sum = pack_dir(tree.c_str(), fd, &failed);
    const std::string out = testing::internal::GetCapturedStdout();
    close(fd);
    EXPECT_FALSE(failed);
    std::string body;
    ASSERT_TRUE(base::ReadFileToString(pack, &body));
    EXPECT_EQ(word_checksum(bytes(body), body.size()), sum);

    const auto records = read_body(body);
    ASSERT_EQ(4u, records.size()) << out;
    EXPECT_EQ("y", records.at(deep + "/" + long_name.substr(1)).data);
    EXPECT_EQ("dex bytes", records.at(tree + "/arm/a.dex").data);
    EXPECT_EQ("", records.at(tree + "/empty").data);
    // The link's own status, its target's bytes.
    EXPECT_TRUE(S_ISLNK(records.at(tree + "/link").mode));
    EXPECT_EQ("dex bytes", records.at(tree + "/link").data);
    EXPECT_NE(std::string::npos, out.find(long_name + ": path too long")) << out;
}

TEST(PackDir, AWriteFailureIsReported) {
    TempDir t;
    const std::string tree = t / "cache";
    ASSERT_EQ(0, mkdir(tree.c_str(), 0755));
    ASSERT_TRUE(base::WriteStringToFile(std::string(100000, 'z'), tree + "/big"));
    int fd = open("/dev/full", O_WRONLY);
    if (fd < 0) GTEST_SKIP() << "no /dev/full";
    bool failed = false;
    pack_dir(tree.c_str(), fd, &failed);
    close(fd);
    EXPECT_TRUE(failed);
}

class RightPackage : public ::testing::Test {
protected:
    void make_zip(const std::string& script) {
        ASSERT_TRUE(base::testing::MakeZipWithPython(
            zip_, {{"META-INF/com/google/android/updater-script", script}}, "stored"));
    }
    int check() {
        PipeCapture pipe;
        int r = CheckRightPackage(zip_.c_str());
        lines_ = pipe.lines();
        return r;
    }
    TempDir t_;
    std::string zip_ = t_ / "update.zip";
    std::vector<std::string> lines_;
};

// Without ro.build.fingerprint the device's build is "00".
TEST_F(RightPackage, ComparesTheTargetLineWithinTheScript) {
    make_zip("ui_print(\"Target: 00/some/build\");\n");
    EXPECT_EQ(0, check());
    make_zip("ui_print(\"Target: 01/some/build\");\n");
    EXPECT_EQ(-1, check());
    EXPECT_NE(lines_.end(), std::find(lines_.begin(), lines_.end(),
                                      "zeqprint 8 CheckRightPackage ..fingerprint error...  "));
    make_zip("ui_print(\"Other: 00\");\n");
    EXPECT_EQ(-1, check());
    // The script ends inside the compared text: what is there is compared,
    // nothing after it.
    make_zip("ui_print(\"Target: 0");
    EXPECT_EQ(-1, check());
    EXPECT_NE(lines_.end(), std::find(lines_.begin(), lines_.end(), "ui_print file ver:0 "));
    make_zip("ui_print(\"Target: ");
    EXPECT_EQ(-1, check());
    unlink(zip_.c_str());
    EXPECT_EQ(-1, check());
}

}  // namespace
