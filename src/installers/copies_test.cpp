/*
 * Checks the space rules of the content copies at their limits, then three whole steps against the
 * lines they write to the pipe. The rule tests are tables or single calls with expected results
 * and touch no device state. The step test swaps the globals USB_PATCH and used_str, captures the
 * pipe and puts the globals back at the end, since other tests in the same process share them.
 */
#include "installers/copies.h"

#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/pipe.h"
#include "driver/runstate.h"
#include "driver/testing.h"

namespace {

// Nine blocks are 4.5 KB and give 4. In the last row 0x100000010 keeps 0x10, which is 16 blocks
// and so 8 KB.
TEST(CopySpace, SizeIsHalfTheBlocksAsUnsigned) {
    struct Case {
        int64_t blocks;
        uint32_t kb;
    } cases[] = {
            {0, 0},
            {8, 4},
            {9, 4},
            {2000000, 1000000},
            // A failed measurement counts as huge, so the space rules refuse it.
            {-1, 0x7FFFFFFF},
            {-2, 0x7FFFFFFF},
            // Only the low 32 bits count.
            {0x100000010LL, 8},
    };
    for (const Case& c : cases) EXPECT_EQ(size_kb(c.blocks), c.kb) << c.blocks;
}

TEST(CopySpace, FreeCountsWholeKilobytesAsSigned32) {
    EXPECT_EQ(free_kb(1000, 4096), 4000);
    EXPECT_EQ(free_kb(3, 1000), 2);
    // Computed in 64 bits before the cut to 32.
    EXPECT_EQ(free_kb(0x100000, 4096), 0x400000);
    // 2 TiB is 0x80000000 KB, one more than a signed 32-bit count holds, so it comes out as the
    // lowest negative number.
    EXPECT_EQ(free_kb(0x20000000, 4096), INT32_MIN);
}

// The limit is size + 102400, itself included. In the two INT32_MAX rows the sum is compared in 64
// bits: 2147483647 + 102400 is beyond an int32_t, while the last row's sum meets the free count
// exactly.
TEST(CopySpace, OemKeepsAHundredMegabytes) {
    struct Case {
        int32_t free;
        uint32_t size;
        bool room;
    } cases[] = {
            {102410, 10, true},
            {102409, 10, false},
            {102400, 0, true},
            {-1, 0, false},  // /oem could not be queried
            {INT32_MAX, 0x7FFFFFFF, false},
            {INT32_MAX, 0x7FFFFFFF - 102400, true},
    };
    for (const Case& c : cases) EXPECT_EQ(oem_has_room(c.free, c.size), c.room) << c.free << " " << c.size;
}

// The row with 3 blocks needs nothing, as 3 / 4 is 0, yet a free count of -1 fails even for 0
// blocks because it is below 0.
TEST(CopySpace, McuNeedsThreeQuartersOfItsBlocks) {
    struct Case {
        int32_t free;
        int64_t blocks;
        bool room;
    } cases[] = {
            {75, 100, true},  {74, 100, false}, {75, 103, true},   // 103 / 4 rounds down
            {0, 3, true},     {-1, 8, false},   {-1, 0, false},    // -1: not queried
            {INT32_MAX, -1, false},                                 // not measured
    };
    for (const Case& c : cases) EXPECT_EQ(mcu_has_room(c.free, c.blocks), c.room) << c.free << " " << c.blocks;
}

// The first two rows sit on either side of the reserve, the next two on either side of the
// source's own size.
TEST(CopySpace, DataKeepsOneAndAHalfGigabytes) {
    const int32_t reserve = 0x180000;
    struct Case {
        bool measured;
        int32_t free;
        uint32_t size;
        DataRoom room;
    } cases[] = {
            {true, 5000 + reserve, 5000, DataRoom::Enough},
            {true, 5000 + reserve - 1, 5000, DataRoom::UnderReserve},
            {true, 5000, 5000, DataRoom::UnderReserve},
            {true, 4999, 5000, DataRoom::Short},
            {false, INT32_MAX, 0, DataRoom::Short},
            {true, -1, 0, DataRoom::Short},
            {true, INT32_MAX, 0x7FFFFFFF, DataRoom::UnderReserve},
    };
    for (const Case& c : cases)
        EXPECT_EQ(data_room(c.measured, c.free, c.size), c.room) << c.free << " " << c.size;
}

TEST(CopySpace, NaviFolderOfNineBlocksIsEmpty) {
    EXPECT_TRUE(navi_is_empty(0));
    EXPECT_TRUE(navi_is_empty(9));
    EXPECT_FALSE(navi_is_empty(10));
    EXPECT_FALSE(navi_is_empty(-2));  // not measured: left to the space rule
}

// An update root too long for the 100-byte source path: the steps fail as
// for a missing source, and nothing is written past the buffer.
TEST(CopySteps, OverlongUpdateRootCountsAsMissing) {
    // 17 characters and 90 more make 107, over the 99 that fit, before a file name is even added.
    const std::string root = "/storage/sdcard1/" + std::string(90, 'x');
    const char* saved_root = USB_PATCH;
    const char* const* saved_str = used_str;
    USB_PATCH = root.c_str();
    used_str = qmvstr_en;
    PipeCapture pipe;

    EXPECT_EQ(CheckAndCopyConfig(), 0);
    // A text ending in a newline leaves an empty line before the closing command word; a text
    // without one, such as the not-found message, does not.
    EXPECT_EQ(pipe.lines(), (std::vector<std::string>{
                                    "addmenu copy config file  ......",
                                    "ui_print start copy config.txt! ",
                                    "",
                                    "ui_print ",
                                    "zeqprint 8 file not found!",
                                    "zeqprint 8 ",
                                    "fmenu copy config file (fail)",
                            }));
    pipe.clear();
    EXPECT_EQ(CheckAndUpdateAnimation(), 1);
    EXPECT_EQ(pipe.lines(), (std::vector<std::string>{
                                    "addmenu 1.update boot animation ...",
                                    "ui_print start update bootanimation.zip!",
                                    "",
                                    "ui_print ",
                                    "zeqprint 8 file not found!",
                                    "zeqprint 8 ",
                                    "fmenu 1.update boot animation(fail)",
                                    "zeqprint 8 start update bootanimation fail!",
                                    "",
                                    "zeqprint 8 ",
                            }));
    pipe.clear();
    // The worker's 1 for a missing folder is turned into the step's 2.
    EXPECT_EQ(CheckAndCopyNavi(), 2);
    std::vector<std::string> lines = pipe.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "ui_print copy files in NaviDatatmp ...");
    EXPECT_EQ(lines.back(), "fmenu 2.copy map files(fail)");

    USB_PATCH = saved_root;
    used_str = saved_str;
    menu_index = 0;
}

}  // namespace
