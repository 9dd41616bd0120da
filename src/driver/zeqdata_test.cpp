#include "driver/zeqdata.h"
#include "driver/zeqdata_testing.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/file.h"
#include <gtest/gtest.h>

namespace {

using Changes = ZeqdataImage::Changes;

class ZeqdataTest : public ::testing::Test {
protected:
    Changes changes() { return image.changes(); }
    // Built anew for each test; its constructor redirects zeqdata_path and its destructor sets it
    // back, so a test may change the path freely.
    ZeqdataImage image;
};

TEST_F(ZeqdataTest, SetMcuTypeWritesOnlyItsTwoBytes) {
    EXPECT_EQ(qmv_setmcutype(0x10001), 0);
    // 0x10001 loses its upper half and is stored as 0x0001. Both bytes differ from the 0xA5
    // filling, so even the zero byte shows up as a change.
    EXPECT_EQ(changes(), (Changes{{0x28A, 0x01}, {0x28B, 0x00}}));
}

TEST_F(ZeqdataTest, ClearAreaOnlyWithMarker) {
    // Another value: untouched, nothing printed.
    testing::internal::CaptureStdout();
    EXPECT_EQ(qmv_clearuclear_area(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(changes().empty());

    // The marker, little-endian: the 4096 bytes become zero, nothing else.
    image.put(0x6000, "\x52\x4C\x43\x55");
    // put() updates the reference bytes as well as the file, so the marker itself does not count
    // as a change.
    EXPECT_EQ(is_needclear_ucleararea(), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(qmv_clearuclear_area(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "qmv_clearuclear_area  cleared \n");
    Changes diff = changes();
    ASSERT_EQ(diff.size(), 4096u);  // no byte of the area was 0 before
    EXPECT_EQ(diff.front().first, 0x6000u);
    EXPECT_EQ(diff.back().first, 0x6FFFu);
    for (const auto& d : diff) EXPECT_EQ(d.second, 0);
    EXPECT_EQ(is_needclear_ucleararea(), 0);
}

TEST_F(ZeqdataTest, MissingPartition) {
    zeqdata_path = "/nonexistent/zeqdata";
    const std::string open_text = "[mmap_qmv_device][387]: open /nonexistent/zeqdata fail";
    testing::internal::CaptureStdout();
    EXPECT_EQ(qmv_setmcutype(1), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), open_text);
    testing::internal::CaptureStdout();
    EXPECT_EQ(is_needclear_ucleararea(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), open_text);
    // One open text only: the marker test fails, no second open.
    testing::internal::CaptureStdout();
    EXPECT_EQ(qmv_clearuclear_area(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), open_text);
    EXPECT_EQ(zeqdata_open(), -1);
}

TEST_F(ZeqdataTest, ShortPartitionFailsToMap) {
    // One byte short of the window, 0xAFFF bytes, is the largest size that must be refused.
    ASSERT_EQ(truncate(image.path.c_str(), zeq::kWindowSize - 1), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(qmv_setmcutype(1), 1);
    EXPECT_EQ(is_needclear_ucleararea(), 0);
    // The text has no newline, so the messages of the two failed calls run together.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[mmap_qmv_device][392]: mmap " + image.path + " fail[mmap_qmv_device][392]: mmap " + image.path +
                  " fail");
    // Exactly the window maps.
    ASSERT_EQ(truncate(image.path.c_str(), zeq::kWindowSize), 0);
    // changes() is not used here, since it expects an image of full size.
    EXPECT_EQ(qmv_setmcutype(2), 0);
}

TEST_F(ZeqdataTest, PositionedAccessStaysOutsideWindow) {
    int fd = zeqdata_open();
    ASSERT_GT(fd, 0);
    EXPECT_TRUE(zeqdata_write_at(fd, zeq::kFmTuner, "ab", 2));
    char buf[2] = {};
    EXPECT_TRUE(zeqdata_read_at(fd, zeq::kFmTuner, buf, 2));
    EXPECT_EQ(std::string(buf, 2), "ab");
    // Past the end: a short read is a failure.
    char big[16];
    // The image ends 8 bytes after this offset: the first read can supply 8 of the 16 bytes, the
    // next gives 0, and the call fails.
    EXPECT_FALSE(zeqdata_read_at(fd, ZeqdataImage::kSize - 8, big, sizeof(big)));
    close(fd);
    // 0xB000 is the first offset past the mapped window.
    EXPECT_EQ(changes(), (Changes{{0xB000, 'a'}, {0xB001, 'b'}}));
}

TEST_F(ZeqdataTest, MappedFieldsAreLittleEndian) {
    {
        ZeqdataMapping m(ZeqMapMode::ReadWrite);
        ASSERT_TRUE(m.ok());
        m.put_u32(zeq::kTouchWord, 0x11223344);
        EXPECT_EQ(m.u32(zeq::kTouchWord), 0x11223344u);
        // The two upper bytes lie in the file as 0x22, 0x11, which read back as 0x1122.
        EXPECT_EQ(m.u16(zeq::kTouchWord + 2), 0x1122u);
        m.sync();
    }
    EXPECT_EQ(changes(), (Changes{{0x700, 0x44}, {0x701, 0x33}, {0x702, 0x22}, {0x703, 0x11}}));
}

}  // namespace
