#include "devconfig/pctools.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "driver/testing.h"
#include "driver/zeqdata_testing.h"

namespace {

using Changes = ZeqdataImage::Changes;

// Lowest byte first: 0x55434C52 becomes 52 4C 43 55.
std::string le32(uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
}

// The bytes that the record's twelve bytes hold, as changes against the
// sentinel (every byte here differs from 0xA5).
Changes record_changes(uint32_t marker, uint32_t state, uint32_t count) {
    // The marker lands at 0x6000, the state at 0x6004 and the count at 0x6008.
    Changes c;
    const std::string bytes = le32(marker) + le32(state) + le32(count);
    for (size_t i = 0; i < bytes.size(); ++i) c.push_back({0x6000 + i, static_cast<uint8_t>(bytes[i])});
    return c;
}

class PcTools : public ::testing::Test {
protected:
    void SetUp() override {
        // The expected pipe lines are in English, and with a menu count of 0 the first menu line
        // carries no number.
        used_str = qmvstr_en;
        menu_index = 0;
    }
    void TearDown() override { used_str = qmvstr_chinese; }
    ZeqdataImage image;
    PipeCapture pipe;
};

TEST_F(PcTools, StepEnablesFiveUses) {
    EXPECT_EQ(CheckAndSetUsbTools(), 0);
    EXPECT_EQ(image.changes(), record_changes(0x55434C52, 0x42555342, 5));
    EXPECT_EQ(pipe.text(),
              "addmenu Set use usb pctools ...\n"
              "ui_print start pctools config!\n\nui_print \n"
              "ui_print setusepctools 5  times.\nui_print \n"
              "fmenu Set use usb pctools(OK)\n");
    EXPECT_EQ(is_needclear_ucleararea(), 1);
}

TEST_F(PcTools, DisableKeepsWhateverMarkerIsThere) {
    struct Case {
        std::string marker;
        int count;
    };
    for (const Case& c : {Case{le32(0x55434C52), 0}, Case{le32(0), -3}, Case{"\xA5\xA5\xA5\xA5", 0}}) {
        SCOPED_TRACE(c.count);
        image.put(0x6000, c.marker + le32(0x42555342) + le32(5));
        pipe.clear();
        EXPECT_EQ(SetPCtools(c.count), 0);
        for (const auto& d : image.changes()) {
            EXPECT_GE(d.first, 0x6004u);
            EXPECT_LT(d.first, 0x600Cu);
        }
        std::string now;
        ASSERT_TRUE(base::ReadFileToString(image.path, &now));
        EXPECT_EQ(now.substr(0x6000, 12), c.marker + le32(0x42555343) + le32(0));
        EXPECT_EQ(pipe.lines(), (std::vector<std::string>{
                                    "ui_print setusepctools " + std::to_string(c.count) + "  times.",
                                    "ui_print "}));
    }
}

TEST_F(PcTools, FullPackageClearingZeroesTheEnabledArea) {
    ASSERT_EQ(SetPCtools(5), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(qmv_clearuclear_area(), 0);
    testing::internal::GetCapturedStdout();
    Changes diff = image.changes();
    // Changes count against the sentinel, so record bytes that were 0 before the clearing are
    // included and the whole 4096 bytes show up.
    ASSERT_EQ(diff.size(), 4096u);
    EXPECT_EQ(diff.front().first, 0x6000u);
    EXPECT_EQ(diff.back().first, 0x6FFFu);
    for (const auto& d : diff) EXPECT_EQ(d.second, 0);
}

TEST_F(PcTools, PartitionFailureLeavesTheAreaAndReportsFail) {
    for (bool missing : {true, false}) {
        SCOPED_TRACE(missing);
        menu_index = 0;
        pipe.clear();
        if (missing) {
            zeqdata_path = "/nonexistent/zeqdata";
        } else {
            ASSERT_EQ(truncate(image.path.c_str(), zeq::kWindowSize - 1), 0);
        }
        testing::internal::CaptureStdout();
        EXPECT_EQ(SetPCtools(5), 2);
        EXPECT_EQ(CheckAndSetUsbTools(), 1);
        testing::internal::GetCapturedStdout();
        zeqdata_path = image.path.c_str();
        const std::string map_fail = "zeqprint 8 map device fail!\n\nzeqprint 8 \n";
        EXPECT_EQ(pipe.text(), map_fail +
                                   "addmenu Set use usb pctools ...\n"
                                   "ui_print start pctools config!\n\nui_print \n" +
                                   map_fail +
                                   "fmenu Set use usb pctools(fail)\n"
                                   "zeqprint 8 set pctools fail!\n\nzeqprint 8 \n");
    }
    // Shortened, nothing was written into what is left.
    std::string now;
    ASSERT_TRUE(base::ReadFileToString(image.path, &now));
    EXPECT_EQ(now, std::string(zeq::kWindowSize - 1, static_cast<char>(0xA5)));
}

}  // namespace
