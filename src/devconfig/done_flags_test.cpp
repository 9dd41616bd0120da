/*
 * Checks the step-done flags against an image of the partition, by the exact bytes changed and by
 * the answers read back, and then with a partition path that does not exist.
 */
#include "devconfig/done_flags.h"

#include <string>

#include <gtest/gtest.h>

#include "driver/testing.h"
#include "driver/zeqdata_testing.h"

namespace {

std::string le32(uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
}

TEST(DoneFlags, BitsGrowAndTextIsRewritten) {
    ZeqdataImage image;
    image.put(0x101810, le32(0x1));
    EXPECT_EQ(FlagJustDone(4), 0);
    ZeqdataImage::Changes want;
    for (int i = 0; i < 9; ++i) want.push_back({0x101800 + i, static_cast<uint8_t>(NEED_CLEARSTR[i])});
    // 1 | 4 is 5, and the word's other three bytes were already 0, so one changed byte is expected
    // here.
    want.push_back({0x101810, 0x05});
    EXPECT_EQ(image.changes(), want);

    EXPECT_EQ(isJustFlaged(1), 1);
    EXPECT_EQ(isJustFlaged(4), 1);
    EXPECT_EQ(isJustFlaged(8), 0);
}

TEST(DoneFlags, ErasedWordCountsAsDone) {
    ZeqdataImage image;
    image.put(0x101810, le32(0xFFFFFFFF));
    for (uint32_t bit : {1u, 4u, 8u}) EXPECT_EQ(isJustFlaged(bit), 1);
    image.put(0x101810, le32(0));
    for (uint32_t bit : {1u, 4u, 8u}) EXPECT_EQ(isJustFlaged(bit), 0);
}

TEST(DoneFlags, MissingPartition) {
    PipeCapture pipe;
    zeqdata_path = "/nonexistent/zeqdata";
    EXPECT_EQ(FlagJustDone(1), -1);
    EXPECT_EQ(isJustFlaged(1), 0);
    // Put back by hand, since no image object lives in this test and the path is global.
    zeqdata_path = kZeqdataDevice;
    const std::string one = "zeqprint 8 FlagJustDone partition open fail!\n\nzeqprint 8 \n";
    EXPECT_EQ(pipe.text(), one + one);
}

}  // namespace
