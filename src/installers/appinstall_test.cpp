#include "installers/appinstall.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/unique_fd.h"
#include <gtest/gtest.h>

#include "driver/testing.h"

namespace {

TEST(AppPlacement, ByKindAndPrefix) {
    struct Case {
        const char* name;
        const char* parent;
        bool own;
    };
    const Case cases[] = {
        {"tiqa_auto.sh", "/oem/app", false},       {"libfoo.so", "/oem/lib", false},
        {"libx.so.1", "/oem/lib", false},          {"Foo.apk", "/oem/app", true},
        {"Foo.APK", "/oem/app", true},             {"ResHolderTheme.apk", "/oem/res", false},
        {"ResHolde.apk", "/oem/app", true},        {"SettingsProvider.apk", "/oem/priv-app", true},
        {"SystemUI.apk", "/oem/priv-app", true},   {"systemui.apk", "/oem/app", true},
        {"ResHolder.so", "/oem/lib", false},       {"Settings.txt", "/oem/app", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AppPlacement p = place_main_entry(c.name);
        EXPECT_STREQ(p.parent, c.parent);
        EXPECT_EQ(p.own_folder, c.own);
    }
}

TEST(AppPlacement, BarePackageName) {
    EXPECT_STREQ(bare_package_name("Nav_com.example.map.apk"), "com.example.map.apk");
    EXPECT_STREQ(bare_package_name("x_com.a.so"), "com.a.so");
    EXPECT_STREQ(bare_package_name("a_com.b_com.c.apk"), "com.b_com.c.apk");  // the first "_com."
    EXPECT_EQ(bare_package_name("libfoo.so"), nullptr);
    EXPECT_EQ(bare_package_name("com.example.apk"), nullptr);
}

class Copy : public ::testing::Test {
protected:
    void SetUp() override {
        std::mt19937 rng(7);
        data_.resize(5 * 1024 * 1024 + 13);
        for (auto& c : data_) c = static_cast<char>(rng());
        ASSERT_TRUE(base::WriteStringToFile("head" + data_, dir_ / "in"));
        in_.reset(open((dir_ / "in").c_str(), O_RDONLY | O_CLOEXEC));
        buffer_.resize(2 * 1024 * 1024);
    }
    CopyResult copy(int out, uint64_t size, uint64_t* copied = nullptr) {
        sum_ = 0;
        errno_ = 0;
        return copy_entry_data(in_, 4, size, out, buffer_.data(), buffer_.size(), &sum_, &errno_, copied);
    }
    TempDir dir_;
    std::string data_;
    base::unique_fd in_;
    std::vector<uint8_t> buffer_;
    uint32_t sum_ = 0;
    int errno_ = 0;
};

TEST_F(Copy, PiecesCoverTheWholeEntry) {
    base::unique_fd out(open((dir_ / "out").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(copy(out, data_.size()), CopyResult::Ok);
    uint32_t want = 0;
    for (unsigned char c : data_) want += c;
    EXPECT_EQ(sum_, want);
    std::string written;
    ASSERT_TRUE(base::ReadFileToString(dir_ / "out", &written));
    EXPECT_TRUE(written == data_);
}

TEST_F(Copy, ShortReadAndFailedWrite) {
    base::unique_fd out(open((dir_ / "out").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    // The package ends before the entry's data does.
    EXPECT_EQ(copy(out, data_.size() + 1), CopyResult::ReadFailed);
    base::unique_fd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_GE(full, 0);
    uint64_t copied = 99;
    EXPECT_EQ(copy(full, data_.size(), &copied), CopyResult::WriteFailed);
    EXPECT_EQ(errno_, ENOSPC);
    EXPECT_EQ(copied, 0u);
    base::unique_fd readonly(open((dir_ / "in").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(copy(readonly, 10), CopyResult::WriteFailed);
}

}  // namespace
