#include "devconfig/customer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <string>
#include <vector>

#include "base/file.h"
#include <gtest/gtest.h>

#include "driver/runstate.h"
#include "driver/testing.h"
#include "driver/zeqdata_testing.h"

namespace {

using Lines = std::vector<std::string>;

std::string le16(uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; }
// Low half first, and low byte first within it, whatever the host's byte order: 0x626C6474 becomes
// 74 64 6C 62.
std::string le32(uint32_t v) { return le16(static_cast<uint16_t>(v)) + le16(static_cast<uint16_t>(v >> 16)); }

class CustomerStep : public ::testing::Test {
protected:
    void SetUp() override {
        used_str = qmvstr_en;
        menu_index = 0;
        USB_PATCH = root.path.c_str();
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        USB_PATCH = "/storage/sdcard1";
        used_str = qmvstr_chinese;
    }
    std::string path() { return root / "customercfg.txt"; }
    // The customer file with the modification time `mtime`.
    void file(const std::string& text, time_t mtime = 1797874765) {
        ASSERT_TRUE(base::WriteStringToFile(text, path()));
        ASSERT_EQ(chmod(path().c_str(), 0644), 0);
        struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path().c_str(), times, 0), 0);
    }
    // The changes of a stored pair of limits with the stamp of `stamp`.
    ZeqdataImage::Changes stored(uint16_t max, uint16_t min, const std::string& stamp) {
        std::vector<uint8_t> want = image.bytes;
        auto put = [&](size_t off, const std::string& s) {
            std::copy(s.begin(), s.end(), want.begin() + off);
        };
        put(0x2A4, le16(max) + le16(min) + le32(0x626C6474));
        put(0x5B4, std::string("customercfg", 12));
        put(0x5C4, stamp + std::string(1, '\0'));
        ZeqdataImage::Changes c;
        for (size_t i = 0; i < want.size(); ++i) {
            if (want[i] != image.bytes[i]) c.push_back({i, want[i]});
        }
        return c;
    }

    TempDir root;
    ZeqdataImage image;
    PipeCapture pipe;
};

TEST_F(CustomerStep, LimitsStoredOrRefused) {
    struct Case {
        const char* text;
        int max, min;     // stored when `warn` is empty
        const char* warn;
    };
    // Text after the digits is ignored, and a value without digits is 0, so "abc" and an empty
    // minimum are stored as 0 and 0. A missing key or "NULL" counts as 65535 and fails the range
    // check. The limits are compared unsigned, so a minimum of -1 becomes 4294967295 and exceeds
    // any maximum.
    const Case cases[] = {
        {"set-blduty-max=100\nset-blduty-min=100\n", 100, 100, ""},
        {"set-blduty-max=0\nset-blduty-min=0\n", 0, 0, ""},
        {"set-blduty-max = 80abc\n  set-blduty-min=\t+10\n", 80, 10, ""},
        {"set-blduty-max=101\nset-blduty-min=0\n", 0, 0, "max=101 min:0"},
        {"set-blduty-max=60\n", 0, 0, "max=60 min:65535"},
        {"# nothing\n", 0, 0, "max=65535 min:65535"},
        {"set-blduty-max=NULL\nset-blduty-min=5\n", 0, 0, "max=65535 min:5"},
        {"set-blduty-max=50\nset-blduty-min=-1\n", 0, 0, "max=50 min:-1"},
        {"set-blduty-max=40\nset-blduty-min=41\n", 0, 0, "max=40 min:41"},
        {"set-blduty-max=abc\nset-blduty-min=\n", 0, 0, ""},
        // Beyond 32 bits the value saturates, as on the unit.
        {"set-blduty-max=99999999999\nset-blduty-min=1\n", 0, 0, "max=2147483647 min:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        image.store();  // back to the sentinel image
        pipe.clear();
        file(c.text);
        // A refusal also returns 0, so only the lines and the image tell it from a stored pair.
        EXPECT_EQ(UpdateCustcfg(path().c_str()), 0);
        if (*c.warn != '\0') {
            // One message arrives as three pipe lines: the text, an empty line and a bare command.
            EXPECT_EQ(pipe.lines(), (Lines{std::string("ui_print backlight data warn ") + c.warn +
                                               " limit!", "", "ui_print "}));
            // The range check comes before the partition is mapped, so a refusal cannot touch it.
            EXPECT_EQ(image.changes(), ZeqdataImage::Changes{});
        } else {
            EXPECT_EQ(pipe.lines(), (Lines{"ui_print Backlight max:" + std::to_string(c.max) +
                                               " , min:" + std::to_string(c.min) + " !",
                                           "", "ui_print "}));
            EXPECT_EQ(image.changes(), stored(c.max, c.min, "Mon Dec 21 17:39:25 2026\n"));
        }
    }
}

TEST_F(CustomerStep, StampIsTheAsctimeOfTheFileTime) {
    // Both times fall on a day of one digit, which is padded with a space. 3661 seconds past
    // midnight is 01:01:01, which checks the zero padding of the clock fields.
    for (time_t t : {static_cast<time_t>(0), static_cast<time_t>(1614902400 + 3661)}) {
        SCOPED_TRACE(t);
        image.store();
        file("set-blduty-max=70\nset-blduty-min=20\n", t);
        EXPECT_EQ(UpdateCustcfg(path().c_str()), 0);
        struct tm tm;
        // The size that asctime_r requires: 24 characters, the line break and the NUL.
        char oracle[26];
        ASSERT_NE(asctime_r(localtime_r(&t, &tm), oracle), nullptr);
        EXPECT_EQ(image.changes(), stored(70, 20, oracle));
    }
}

TEST_F(CustomerStep, SameValuesLeaveThePartitionAlone) {
    image.put(0x2A4, le16(80) + le16(10) + le32(0x626C6474));
    // Differs from any stamp the step would write, so an unchanged image shows that the stamp was
    // left alone too.
    image.put(0x5C4, "old stamp");
    file("set-blduty-max=80\nset-blduty-min=10\n");
    EXPECT_EQ(UpdateCustcfg(path().c_str()), 0);
    EXPECT_EQ(pipe.lines(), (Lines{"ui_print Same value Backlight max:80 , min:10 !", "", "ui_print "}));
    EXPECT_EQ(image.changes(), ZeqdataImage::Changes{});

    // The board file's complement marker is not the customer's own.
    image.put(0x2A4, le16(80) + le16(10) + le32(0x9D939B8B));
    EXPECT_EQ(UpdateCustcfg(path().c_str()), 0);
    // Equal limits are not enough to skip the write: the marker has to match as well, so here
    // marker, name and stamp are all written.
    EXPECT_EQ(image.changes(), stored(80, 10, "Mon Dec 21 17:39:25 2026\n"));
}

TEST_F(CustomerStep, StepLinesAndFailures) {
    file("set-blduty-max=90\nset-blduty-min=30\n");
    EXPECT_EQ(CheckAndUpdatacustcfg(), 0);
    EXPECT_EQ(pipe.lines(),
              (Lines{"addmenu update user configs ...",
                     "ui_print start update customer config customercfg.txt !", "", "ui_print ",
                     "ui_print Backlight max:90 , min:30 !", "", "ui_print ",
                     "fmenu update user configs(OK)", "ui_print done customercfg.txt !", "",
                     "ui_print "}));

    const Lines fail_tail = {"fmenu update user configs(fail)",
                             "zeqprint 8 update board config fail!", "", "zeqprint 8 "};
    // The partition does not open: nothing changes, the step fails.
    image.store();
    zeqdata_path = "/nonexistent/zeqdata";
    EXPECT_EQ(UpdateCustcfg(path().c_str()), 2);
    // Drops the lines of the direct call, so that the pipe then holds those of the whole step
    // only.
    pipe.clear();
    menu_index = 0;
    EXPECT_EQ(CheckAndUpdatacustcfg(), 1);
    // Put back at once, so that the missing file is the only cause of the next failure.
    zeqdata_path = image.path.c_str();
    Lines want = {"addmenu update user configs ...",
                  "ui_print start update customer config customercfg.txt !", "", "ui_print ",
                  "zeqprint 8  mmap fail!", "", "zeqprint 8 "};
    want.insert(want.end(), fail_tail.begin(), fail_tail.end());
    EXPECT_EQ(pipe.lines(), want);

    // No file.
    unlink(path().c_str());
    // UpdateCustcfg tells its failures apart as -1 and 2, but the step turns both into 1.
    EXPECT_EQ(UpdateCustcfg(path().c_str()), -1);
    pipe.clear();
    menu_index = 0;
    EXPECT_EQ(CheckAndUpdatacustcfg(), 1);
    want = {"addmenu update user configs ...",
            "ui_print start update customer config customercfg.txt !", "", "ui_print ",
            "zeqprint 8 customercfg.txt lstat is wrong.! ", "", "zeqprint 8 "};
    want.insert(want.end(), fail_tail.begin(), fail_tail.end());
    EXPECT_EQ(pipe.lines(), want);
    // The baseline was stored again after the successful run, so this shows that neither failure
    // wrote anything.
    EXPECT_EQ(image.changes(), ZeqdataImage::Changes{});
}

}  // namespace
