/*
 * Checks the marker on a partition image: near misses read as absent, a repeated write still
 * succeeds, and a partition that cannot be opened gives -1 from both functions.
 */
#include "firmware/mcu_marker.h"

#include <string>

#include <gtest/gtest.h>

#include "driver/testing.h"
#include "driver/zeqdata_testing.h"

namespace {

TEST(McuMarker, SetTestAndOnlyItsBytes) {
    ZeqdataImage image;
    EXPECT_EQ(IsMcuUpated(), 0);  // erased: all 0xA5
    image.put(0x100000, "mcuupdatee");
    EXPECT_EQ(IsMcuUpated(), 0);  // the last byte differs
    image.put(0x100000, std::string(10, '\0'));
    EXPECT_EQ(IsMcuUpated(), 0);

    EXPECT_EQ(FlagMcuUpdated(1), 0);
    EXPECT_EQ(FlagMcuUpdated(1), 0);
    EXPECT_EQ(IsMcuUpated(), 1);
    ZeqdataImage::Changes want;
    for (int i = 0; i < 10; ++i) {
        if (image.bytes[0x100000 + i] != static_cast<uint8_t>(MCU_UPDATED[i])) {
            want.push_back({0x100000 + i, static_cast<uint8_t>(MCU_UPDATED[i])});
        }
    }
    EXPECT_EQ(image.changes(), want);
}

TEST(McuMarker, MissingPartition) {
    PipeCapture pipe;
    zeqdata_path = "/nonexistent/zeqdata";
    EXPECT_EQ(FlagMcuUpdated(1), -1);
    EXPECT_EQ(IsMcuUpated(), -1);
    // Put back, because the path outlives this test and later ones would fail to open the
    // partition.
    zeqdata_path = kZeqdataDevice;
    const std::string one = "zeqprint 8 FlagMcuUpdated partition open fail!\n\nzeqprint 8 \n";
    // The same text twice: each function makes its own attempt to open.
    EXPECT_EQ(pipe.text(), one + one);
}

}  // namespace
