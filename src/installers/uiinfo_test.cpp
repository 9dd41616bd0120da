#include "installers/uiinfo.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "base/file.h"
#include <gtest/gtest.h>
#include <zlib.h>

#include "driver/runstate.h"
#include "driver/testing.h"
#include "driver/zeqdata_testing.h"
#include "installers/allapp.h"

namespace {

void put32(std::string* b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<char>(v >> (8 * i));
}

enum Damage { kNone, kBadMagic, kBadSize, kBadCrc };

std::string record(const std::string& name, Damage damage = kNone) {
    std::string r(kUiInfoSize, '\0');
    put32(&r, 0, damage == kBadMagic ? 0x46785568 : kUiInfoMagic);
    put32(&r, 4, damage == kBadSize ? 255 : 256);
    r.replace(16, std::min<size_t>(name.size(), kUiNameSize), name.substr(0, kUiNameSize));
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(r.data()) + 16, 240));
    put32(&r, 8, damage == kBadCrc ? crc ^ 1 : crc);
    return r;
}

// A header with time marks, an empty table, and the record at the end.
std::string package(uint32_t signature, const std::string& trailer, const std::string& time = "") {
    std::string p(kPackageHeaderSize + kOffsetTableSize, '\0');
    put32(&p, 0, signature);
    p.replace(0x18, time.size(), time);
    return p + trailer;
}

class Binding : public ::testing::Test {
protected:
    void SetUp() override {
        saved_root_ = USB_PATCH;
        USB_PATCH = root_.path.c_str();
        apppackageheader = kPackageSignature;
    }
    void TearDown() override {
        USB_PATCH = saved_root_;
        apppackageheader = kPackageSignature;
    }
    void put(const std::string& name, const std::string& bytes) {
        ASSERT_TRUE(base::WriteStringToFile(bytes, root_ / name));
    }
    int check(const std::string& bytes) {
        put("Allapp.pkg", bytes);
        const std::string path = root_ / "Allapp.pkg";
        return CheckBinHeader(path.c_str());
    }
    TempDir root_;
    const char* saved_root_ = nullptr;
    PipeCapture pipe_;
};

TEST_F(Binding, InterfaceMatrix) {
    struct Case {
        const char* what;
        std::string package_record;
        std::string board;                          // empty: blank partition
        std::vector<std::pair<std::string, std::string>> files;  // update root
        int result;
    };
    const std::string forcing = record("anything");
    const Case cases[] = {
        {"same interface", record("X"), record("X"), {}, 0},
        {"another interface", record("X"), record("Y"), {}, -4},
        {"another interface, valid X.bin", record("X"), record("Y"), {{"X.bin", forcing}}, 0},
        {"another interface, forceupdateui.bin", record("X"), record("Y"), {{"forceupdateui.bin", forcing}}, 0},
        {"invalid X.bin beside a valid forceupdateui.bin", record("X"), record("Y"),
         {{"X.bin", record("X", kBadCrc)}, {"forceupdateui.bin", forcing}}, -4},
        {"short X.bin", record("X"), record("Y"), {{"X.bin", forcing.substr(0, 255)}}, -4},
        {"blank partition", record("X"), "", {}, -4},
        {"blank partition, forceupdateui.bin", record("X"), "", {{"forceupdateui.bin", forcing}}, 0},
        {"board checksum wrong", record("X"), record("X", kBadCrc), {}, -4},
        {"package checksum wrong", record("X", kBadCrc), record("X"), {}, -2},
        {"package magic wrong", record("X", kBadMagic), record("X"), {}, -2},
        {"package size wrong", record("X", kBadSize), record("X"), {}, -2},
        {"name with a slash finds no file", record("sub/X"), record("Y"), {{"sub/X.bin", forcing}}, -4},
        {"name with a slash, forceupdateui.bin", record("sub/X"), record("Y"),
         {{"sub/X.bin", forcing}, {"forceupdateui.bin", forcing}}, 0},
        {"240-byte name without NUL", record(std::string(240, 'n')), record(std::string(240, 'n')), {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir fresh;
        USB_PATCH = fresh.path.c_str();
        root_.path.swap(fresh.path);
        mkdir((root_ / "sub").c_str(), 0755);
        apppackageheader = kPackageSignature;
        ZeqdataImage zeq;
        if (!c.board.empty()) zeq.put(zeq::kUiInfo, c.board);
        for (const auto& f : c.files) put(f.first, f.second);
        EXPECT_EQ(check(package(kBoundPackageSignature, c.package_record)), c.result);
        EXPECT_EQ(apppackageheader, c.result == 0 ? kBoundPackageSignature : kPackageSignature);
        EXPECT_TRUE(zeq.changes().empty());  // the check writes nothing
        root_.path.swap(fresh.path);
    }
}

TEST_F(Binding, LinkedForceFileCountsAsMissing) {
    ZeqdataImage zeq;
    zeq.put(zeq::kUiInfo, record("Y"));
    put("real.bin", record("X"));
    ASSERT_EQ(symlink((root_ / "real.bin").c_str(), (root_ / "X.bin").c_str()), 0);
    EXPECT_EQ(check(package(kBoundPackageSignature, record("X"))), -4);
    ASSERT_EQ(symlink((root_ / "real.bin").c_str(), (root_ / "forceupdateui.bin").c_str()), 0);
    EXPECT_EQ(check(package(kBoundPackageSignature, record("X"))), -4);
}

TEST_F(Binding, PlainPackageReadsNoPartitionAndStoresNothing) {
    zeqdata_path = "/nonexistent/zeqdata";
    EXPECT_EQ(check(package(kPackageSignature, record("X"))), 0);
    EXPECT_EQ(apppackageheader, kPackageSignature);
    zeqdata_path = kZeqdataDevice;
    ZeqdataImage zeq;
    EXPECT_EQ(CheckWriteUIINFO(), 0);
    EXPECT_TRUE(zeq.changes().empty());
    const std::string missing = root_ / "none.pkg";
    EXPECT_EQ(CheckBinHeader(missing.c_str()), -1);
    // A link to a package is not used.
    put("real.pkg", package(kPackageSignature, ""));
    ASSERT_EQ(symlink((root_ / "real.pkg").c_str(), (root_ / "link.pkg").c_str()), 0);
    const std::string link = root_ / "link.pkg";
    EXPECT_EQ(CheckBinHeader(link.c_str()), -1);
}

TEST_F(Binding, AcceptedRecordIsStoredAsTheBoardRecord) {
    ZeqdataImage zeq;
    zeq.put(zeq::kUiInfo, record("Y"));
    put("forceupdateui.bin", record("Z"));
    ASSERT_EQ(check(package(kBoundPackageSignature, record("X"))), 0);
    EXPECT_EQ(CheckWriteUIINFO(), 0);
    const ZeqdataImage::Changes changes = zeq.changes();
    ASSERT_FALSE(changes.empty());
    for (const auto& c : changes) {
        EXPECT_GE(c.first, static_cast<size_t>(zeq::kUiInfo));
        EXPECT_LT(c.first, static_cast<size_t>(zeq::kUiInfo) + kUiInfoSize);
    }
    std::string now;
    ASSERT_TRUE(base::ReadFileToString(zeq.path, &now));
    EXPECT_EQ(now.substr(zeq::kUiInfo, kUiInfoSize), record("X"));
}

class Records : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    std::string installed(const std::string& time, time_t mtime) {
        const std::string path = dir_ / "Allapp.pkg";
        EXPECT_TRUE(base::WriteStringToFile(package(kPackageSignature, "", time), path));
        struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
        EXPECT_EQ(utimes(path.c_str(), tv), 0);
        EXPECT_EQ(readBinHearder(path.c_str()), 0);
        testing::internal::CaptureStdout();
        recordtime(path.c_str());
        out = testing::internal::GetCapturedStdout();
        std::string now;
        EXPECT_TRUE(base::ReadFileToString(zeq_.path, &now));
        for (const auto& c : zeq_.changes()) {
            EXPECT_GE(c.first, static_cast<size_t>(zeq::kInstallTime));
            EXPECT_LT(c.first, static_cast<size_t>(zeq::kInstallTime) + 10);
        }
        return now.substr(zeq::kInstallTime, 10);
    }
    TempDir dir_;
    ZeqdataImage zeq_;
    PipeCapture pipe_;
    std::string out;
};

TEST_F(Records, InstallTimeFromTheHeaderMarksOrTheFileTime) {
    // 2021-07-04 05:06:07 in the header; 2001-09-09 01:46:40 UTC as the file's time.
    EXPECT_EQ(installed("\x88\xAA\x79\x07\x04\x05\x06\x07", 1000000000),
              std::string("\x55\x66\x55\x66\x07\x06\x05\x04\x07\x79", 10));
    EXPECT_NE(out.find("recordtime---136 170 121 7 ---"), std::string::npos) << out;
    EXPECT_NE(out.find("recordtime-from Allapp.pkg"), std::string::npos) << out;
    EXPECT_NE(out.find("readdata(2021:7:4:5:6:7\n"), std::string::npos) << out;
    for (const char* unmarked : {"\x88\xAA\x00\x07\x04\x05\x06\x07", "\x88\xAA\x79\x00\x04\x05\x06\x07",
                                 "\x88\xAB\x79\x07\x04\x05\x06\x07"}) {
        EXPECT_EQ(installed(std::string(unmarked, 8), 1000000000),
                  std::string("\x55\x66\x55\x66\x28\x2e\x01\x09\x09\x65", 10));
        EXPECT_NE(out.find("recordtime-from mod time"), std::string::npos) << out;
        EXPECT_NE(out.find("readdata(2001:9:9:1:46:40\n"), std::string::npos) << out;
    }
}

TEST_F(Records, SystemFormatFlagIsErasedOnlyWhenSet) {
    const std::string set("formatesystem!\0", 15);
    zeq_.put(zeq::kSystemFormat, set);
    EXPECT_EQ(ClearSystemFormatFlag(), 0);
    std::string now;
    ASSERT_TRUE(base::ReadFileToString(zeq_.path, &now));
    EXPECT_EQ(now.substr(zeq::kSystemFormat, 15), std::string(15, '\xFF'));
    EXPECT_EQ(zeq_.changes().size(), 15u);

    // Anything else stays: the text without its NUL, another text.
    for (const std::string& other : {std::string("formatesystem!x", 15), std::string("formatesystem?\0", 15)}) {
        zeq_.put(zeq::kSystemFormat, other);
        EXPECT_EQ(ClearSystemFormatFlag(), 0);
        EXPECT_TRUE(zeq_.changes().empty());
    }
    zeqdata_path = "/nonexistent/zeqdata";
    EXPECT_EQ(ClearSystemFormatFlag(), -1);
}

}  // namespace
