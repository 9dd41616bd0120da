#include "firmware/mcu_link.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "firmware/serial_testing.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Joins the parts in order, so that a case can put noise, header and data together in one
// expression.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Fresh link state on a scripted port that counts as open.
class McuLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mcu_link outlives each test, so anything left from an earlier one is wiped before the
        // port is marked open.
        mcu_link = McuLinkState{};
        mcu_link.mcu_fd = 7;
    }
    void TearDown() override { mcu_link = McuLinkState{}; }
    ScriptedSerial port;
};

// The checks are written out rather than computed, so an error in mcu_xor_check cannot hide. For
// this frame 00^03^01^AA^56 = FE.
const Bytes kEnter = {0x88, 0x55, 0x00, 0x03, 0x01, 0xAA, 0x56, 0xFE};
const Bytes kVersion = {0x88, 0x55, 0x00, 0x03, 0x01, 0x00, 0x00, 0x02};
const Bytes kWake1 = {0x88, 0x55, 0x00, 0x03, 0x01, 0x55, 0xEE, 0xB9};
const Bytes kWake2 = {0x88, 0x55, 0x00, 0x03, 0x01, 0x55, 0x99, 0xCE};
const Bytes kWake3 = {0x88, 0x55, 0x00, 0x03, 0x01, 0x55, 0x44, 0x13};
const Bytes kStart = {0x88, 0x55, 0x00, 0x03, 0xEB, 0x00, 0x01, 0xE9};
const Bytes kLeave = {0x88, 0x55, 0x00, 0x03, 0xEB, 0x00, 0x00, 0xE8};

TEST(McuFrames, FixedCommands) {
    const struct {
        McuCommand command;
        Bytes frame;
    } cases[] = {
        {kMcuEnterUpdate, kEnter}, {kMcuGetVersion, kVersion}, {kMcuWake1, kWake1},
        {kMcuWake2, kWake2},       {kMcuWake3, kWake3},        {kMcuStart, kStart},
        {kMcuLeave, kLeave},
    };
    for (const auto& c : cases) {
        uint8_t frame[kMcuCommandFrameSize];
        mcu_command_frame(c.command, frame);
        EXPECT_EQ(Bytes(frame, frame + sizeof(frame)), c.frame);
    }
}

// The address passed in is arbitrary: none of these frames carries it. A count of 0 and an unknown
// command must both write nothing.
TEST_F(McuLinkTest, SenderRepeatsFixedCommands) {
    const struct {
        int command, count;
        std::vector<Bytes> writes;
    } cases[] = {
        {1, 2, {kEnter, kEnter}},
        {11, 3, {kLeave, kLeave, kLeave}},
        {12, 1, {kStart}},
        {5, 1, {kWake1, kWake2, kWake3}},
        {5, 2, {kWake1, kWake2, kWake3, kWake1, kWake2, kWake3}},
        {1, 0, {}},
        {7, 1, {}},  // no such command
    };
    for (const auto& c : cases) {
        // The port is shared by all rows, so the writes of the row before are dropped first.
        port.writes.clear();
        Uart2_SendCmd_ToMcu(c.command, 0x123456, c.count);
        std::vector<Bytes> got;
        for (const auto& w : port.writes) got.push_back(w.bytes);
        EXPECT_EQ(got, c.writes) << "command " << c.command << " count " << c.count;
    }
}

TEST_F(McuLinkTest, WakeBurstPausesAfterEachFrame) {
    Uart2_SendCmd_ToMcu(5, 0, 2);
    ASSERT_EQ(port.writes.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        // Frame i leaves after i pauses of 5 ms; the first goes out at once.
        EXPECT_EQ(port.writes[i].at_us - ScriptedSerial::kStartUs, static_cast<int64_t>(i) * 5000);
    }
    // Six frames make six pauses, so the clock stands 5 ms past the last write.
    EXPECT_EQ(port.now_us - ScriptedSerial::kStartUs, 30000);
}

TEST_F(McuLinkTest, PortNotOpenPrintsPerFrame) {
    Bytes image(0x1000, 0x11);
    mcu_link.mcu_image = image.data();
    mcu_link.mcu_image_size = image.size();
    // 0 and -1 must both count as not open, although 0 is a valid descriptor to the system.
    for (int fd : {0, -1}) {
        mcu_link.mcu_fd = fd;
        // Rewound so that each round measures its own 30 ms.
        port.now_us = ScriptedSerial::kStartUs;
        testing::internal::CaptureStdout();
        Uart2_SendCmd_ToMcu(5, 0, 2);
        Uart2_SendCmd_ToMcu(1, 0, 1);
        Uart2_SendCmd_ToMcu(6, 0x80, 1);
        Uart2_SendCmd_ToMcu(8, 0x100, 1);
        Uart2_SendCmd_ToMcu(9, 0x200, 1);
        Uart2_SendCmd_ToMcu(13, 3, 1);
        std::string want;
        // Two bursts of three wake frames and one enter-update frame make seven command messages;
        // commands 6, 8, 9 and 13 make four data messages.
        for (int i = 0; i < 7; ++i) want += "qmv_send_cmd exit!\n";
        for (int i = 0; i < 4; ++i) want += "qmv_send_data exit!\n";
        EXPECT_EQ(testing::internal::GetCapturedStdout(), want);
        EXPECT_TRUE(port.writes.empty());
        EXPECT_EQ(port.now_us - ScriptedSerial::kStartUs, 30000);  // the burst still pauses
    }
}

TEST_F(McuLinkTest, EndBlock) {
    Uart2_SendCmd_ToMcu(9, kMcuEndAddress, 1);
    Bytes want = {0xDD, 0x55, 0x00, 0x02, 0x00, 0x80, 0x01};
    // Seven bytes are given, and the padding to 134 supplies the other 127 zero data bytes.
    want.resize(134, 0x00);
    // DD+55+02+80+01 is 0xB5 in 8 bits, and 0x4B brings it to 0.
    want.push_back(0x4B);
    ASSERT_EQ(port.writes.size(), 1u);
    EXPECT_EQ(port.writes[0].bytes, want);
}

// Gives 0 over a complete block frame, since the last byte is the complement of the rest.
uint8_t sum8(const Bytes& b) { return static_cast<uint8_t>(std::accumulate(b.begin(), b.end(), 0u)); }
// Gives 0 when the range ends with its own XOR check, as the check cancels what came before.
uint8_t xor8(Bytes::const_iterator first, Bytes::const_iterator last) {
    uint8_t x = 0;
    for (; first != last; ++first) x ^= *first;
    return x;
}

TEST_F(McuLinkTest, DataAndCustomerBlocksTakeImageBytesWhenSent) {
    Bytes image(0x28100);
    // The product alone repeats every 256 bytes; the shifted term makes pages differ, so a read
    // from the wrong page shows up.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    mcu_link.mcu_image = image.data();
    mcu_link.mcu_image_size = image.size();
    mcu_link.stm8_customer_offset = 0x8010;

    Uart2_SendCmd_ToMcu(6, 0x027F80, 1);
    image[0x027F80] ^= 0xFF;  // the next frame carries the changed byte
    Uart2_SendCmd_ToMcu(6, 0x027F80, 1);
    Uart2_SendCmd_ToMcu(8, kMcuCustomerAddress, 1);
    ASSERT_EQ(port.writes.size(), 3u);

    const Bytes& data = port.writes[1].bytes;
    ASSERT_EQ(data.size(), kMcuBlockFrameSize);
    // Address 0x027F80 is split into 02 7F 80, and the second 80 is the data length.
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 6), (Bytes{0xDD, 0x55, 0x02, 0x7F, 0x80, 0x80}));
    EXPECT_EQ(Bytes(data.begin() + 6, data.end() - 1),
              Bytes(image.begin() + 0x027F80, image.begin() + 0x028000));
    EXPECT_EQ(sum8(data), 0);
    // Byte 6 is the first data byte, the one flipped between the two sends; the first frame still
    // holds the old value.
    EXPECT_NE(port.writes[0].bytes[6], data[6]);
    EXPECT_EQ(sum8(port.writes[0].bytes), 0);

    const Bytes& customer = port.writes[2].bytes;
    ASSERT_EQ(customer.size(), kMcuBlockFrameSize);
    // Six header bytes, 16 bytes from the customer offset and 112 zeros: all 134 bytes before the
    // sum.
    Bytes want = concat({{0xDD, 0x55, 0x00, 0x01, 0x00, 0x80},
                         Bytes(image.begin() + 0x8010, image.begin() + 0x8020),
                         Bytes(112, 0x00)});
    EXPECT_EQ(Bytes(customer.begin(), customer.end() - 1), want);
    EXPECT_EQ(sum8(customer), 0);
}

TEST_F(McuLinkTest, PageFrame) {
    Bytes image(0x1100);
    // The XOR with the page number makes each page start with its own value, so page 7 begins with
    // 07.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i ^ (i >> 8));
    mcu_link.mcu_image = image.data();
    mcu_link.mcu_image_size = image.size();
    mcu_link.stm32_page_count = 0x10011;  // only the low 16 bits travel

    Uart2_SendCmd_ToMcu(13, 7, 1);
    ASSERT_EQ(port.writes.size(), 1u);
    const Bytes& f = port.writes[0].bytes;
    ASSERT_EQ(f.size(), kMcuPageFrameSize);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 9),
              (Bytes{0x88, 0x55, 0x01, 0x05, 0xEC, 0x00, 0x07, 0x00, 0x11}));
    // Page 7 starts at 7 × 256 = 0x700 in the image.
    EXPECT_EQ(Bytes(f.begin() + 9, f.end() - 1), Bytes(image.begin() + 0x700, image.begin() + 0x800));
    // Starts at the length, past 88 55, which the check leaves out.
    EXPECT_EQ(xor8(f.begin() + 2, f.end()), 0);

    // A known check: all-zero data leaves the header's own XOR.
    uint8_t zeros[kMcuPageDataSize] = {};
    uint8_t frame[kMcuPageFrameSize];
    mcu_page_frame(7, 0x11, zeros, frame);
    // 01^05^EC^07^11 = FE; the zero bytes change nothing.
    EXPECT_EQ(frame[265], 0xFE);
}

TEST_F(McuLinkTest, FramesNeverReadPastTheImage) {
    // The size 0x180 ends in the middle of page 1, so a single page frame has both real and filler
    // bytes.
    Bytes image(0x180, 0x22);  // 1.5 pages, 3 blocks
    mcu_link.mcu_image = image.data();
    mcu_link.mcu_image_size = image.size();
    // Eight bytes before the end of the image, half of the 16-byte customer block.
    mcu_link.stm8_customer_offset = 0x178;
    mcu_link.stm32_page_count = 2;

    Uart2_SendCmd_ToMcu(6, 0x140, 1);   // half inside
    Uart2_SendCmd_ToMcu(13, 1, 1);      // half inside
    Uart2_SendCmd_ToMcu(13, 0xFFF, 1);  // far beyond
    Uart2_SendCmd_ToMcu(8, kMcuCustomerAddress, 1);
    ASSERT_EQ(port.writes.size(), 4u);
    // The block at 0x140 has 0x40 bytes left before 0x180; the other 0x40 are filler.
    EXPECT_EQ(Bytes(port.writes[0].bytes.begin() + 6, port.writes[0].bytes.end() - 1),
              concat({Bytes(0x40, 0x22), Bytes(0x40, 0xFF)}));
    // Page 1 starts at 0x100 and has 0x80 bytes left.
    EXPECT_EQ(Bytes(port.writes[1].bytes.begin() + 9, port.writes[1].bytes.end() - 1),
              concat({Bytes(0x80, 0x22), Bytes(0x80, 0xFF)}));
    EXPECT_EQ(Bytes(port.writes[2].bytes.begin() + 9, port.writes[2].bytes.end() - 1), Bytes(256, 0xFF));
    // The comparison stops after the 16 customer bytes; the zeros that follow are not filler from
    // the image.
    EXPECT_EQ(Bytes(port.writes[3].bytes.begin() + 6, port.writes[3].bytes.begin() + 6 + 16),
              concat({Bytes(8, 0x22), Bytes(8, 0xFF)}));

    mcu_link.mcu_image = nullptr;  // no image at all
    // The size is still 0x180 here, so the null pointer alone has to stop the read.
    Uart2_SendCmd_ToMcu(6, 0, 1);
    EXPECT_EQ(Bytes(port.writes[4].bytes.begin() + 6, port.writes[4].bytes.end() - 1), Bytes(128, 0xFF));
}

// A block reply with its sum.
Bytes block_reply(uint8_t kind, uint32_t address, uint8_t b5, uint8_t b6) {
    Bytes r = {0xDD, kind, static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
               static_cast<uint8_t>(address), b5, b6};
    // The negated sum of the first seven bytes makes all eight add up to 0.
    r.push_back(static_cast<uint8_t>(-sum8(r)));
    return r;
}

Bytes with_bad_sum(Bytes r) {
    // Flipping one bit of the sum leaves every other field valid, so the sum is the sole reason to
    // refuse the reply.
    r.back() ^= 0x01;
    return r;
}

// Each row queues bytes and states the result, the link fields afterwards and whether the whole
// window is used. Rows that do not wait settle at once, by a verdict or by a refusal; the waiting
// ones hold an incomplete or undecided reply until the time is up.
TEST_F(McuLinkTest, BlockReplyEvaluation) {
    const Bytes ack = block_reply(0x55, 0x000100, 1, 1);
    EXPECT_EQ(ack, (Bytes{0xDD, 0x55, 0x00, 0x01, 0x00, 0x01, 0x01, 0xCB}));
    // Without its leading DD, so a row can choose what stands before it. In the last two rows that
    // use it, 0x33 clears the buffer and a fresh DD starts a reply, whereas a second DD is used up
    // by the clearing and the 55 behind it has no start.
    const Bytes tail = {0x55, 0x00, 0x00, 0x00, 0x01, 0x01, 0xCC};  // of an ack for address 0
    const struct {
        const char* name;
        Bytes bytes;
        int result, status;
        uint32_t address;
        int busy;
        bool waits;  // the whole window
    } cases[] = {
        {"acknowledged", ack, 1, 1, 0x100, 1, false},
        {"refused", block_reply(0x55, 0x100, 1, 0), 0, 2, 0x100, 1, false},
        {"result b5 not 1", block_reply(0x55, 0x100, 2, 1), 0, 0, 0, 1, false},
        {"result b6 unlisted", block_reply(0x55, 0x100, 1, 2), 0, 0, 0, 1, true},
        {"idle", block_reply(0x44, 0, 1, 0), 1, 0, 0, 0, false},
        {"busy", block_reply(0x44, 0, 1, 1), 0, 0, 0, 1, false},
        {"state with address", block_reply(0x44, 0x100, 1, 0), 0, 0, 0, 1, false},
        {"state b5 not 1", block_reply(0x44, 0, 0, 0), 0, 0, 0, 1, true},
        {"state b6 unlisted", block_reply(0x44, 0, 1, 9), 0, 0, 0, 1, true},
        {"bad sum", with_bad_sum(ack), 0, 0, 0, 1, false},
        {"bad sum of an idle reply", with_bad_sum(block_reply(0x44, 0, 1, 0)), 0, 0, 0, 1, false},
        {"leading bytes skipped", concat({{0x00, 0x12, 0x88}, ack}), 1, 1, 0x100, 1, false},
        {"0x33 empties, second DD starts", concat({{0xDD, 0x33, 0xDD}, tail}), 1, 1, 0, 1, false},
        {"second DD loses the reply", concat({{0xDD, 0xDD}, tail}), 0, 0, 0, 1, true},
        {"short", Bytes(ack.begin(), ack.end() - 1), 0, 0, 0, 1, true},
        {"silence", {}, 0, 0, 0, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Values that no evaluation produces, so a field that was not reset is noticed.
        mcu_link.mcu_status = 9;
        mcu_link.mcu_ack_address = 0xABCDEF;
        mcu_link.mcu_busy = 9;
        int64_t start = port.now_us;
        port.send(c.bytes);
        EXPECT_EQ(RecDataFromMcu(1, 500), c.result);
        EXPECT_EQ(mcu_link.mcu_status, c.status);
        EXPECT_EQ(mcu_link.mcu_ack_address, c.address);
        EXPECT_EQ(mcu_link.mcu_busy, c.busy);
        int64_t took_ms = (port.now_us - start) / 1000;
        if (c.waits) {
            // Elapsed time is counted in whole milliseconds of each reading, so the end may fall
            // up to one off.
            EXPECT_GE(took_ms, 499);
            EXPECT_LE(took_ms, 501);
        } else {
            // Even the longest of these rows is eleven bytes, about 1 ms at the port's byte rate.
            EXPECT_LE(took_ms, 2);
        }
        while (port.pending() != 0) RecUartData(1, 0);  // drain what a case left
    }
}

TEST_F(McuLinkTest, ReplySplitByAGapIsCollectedAcrossCalls) {
    const Bytes ack = block_reply(0x55, 0x8700, 1, 1);
    port.send(Bytes(ack.begin(), ack.begin() + 3));
    // Two quiet milliseconds are longer than the 1 ms wait for one byte, so the reply cannot
    // arrive in a single collecting call.
    port.send_after_ms(2, Bytes(ack.begin() + 3, ack.end()));
    port.send({0x99});

    // Takes the first three bytes, then gives up after 1 ms of silence with those three still
    // held.
    EXPECT_EQ(RecUartData(1, 0), 0);
    EXPECT_EQ(mcu_link.mcu_rx_count, 3);
    EXPECT_EQ(RecUartData(1, 0), 0);  // the gap ends this call too
    EXPECT_EQ(mcu_link.mcu_rx_count, 3);
    EXPECT_EQ(RecUartData(1, 0), 0);
    EXPECT_EQ(mcu_link.mcu_rx_count, 8);
    EXPECT_EQ(Bytes(mcu_link.mcu_rx_buf, mcu_link.mcu_rx_buf + 8), ack);
    // The call returned as soon as the eighth byte was stored, leaving 0x99 on the line.
    EXPECT_EQ(port.pending(), 1u);
    EXPECT_EQ(RecUartData(1, 0), 0);  // a ninth byte is dropped
    EXPECT_EQ(port.pending(), 0u);
    EXPECT_EQ(mcu_link.mcu_rx_count, 8);
    EXPECT_EQ(Bytes(mcu_link.mcu_rx_buf, mcu_link.mcu_rx_buf + 8), ack);

    // Within one evaluation the gap does not matter.
    port.send(Bytes(ack.begin(), ack.begin() + 5));
    port.send_after_ms(3, Bytes(ack.begin() + 5, ack.end()));
    // The evaluation clears the complete reply held from above, then keeps collecting through the
    // 3 ms gap inside its 10 ms.
    EXPECT_EQ(RecDataFromMcu(1, 10), 1);
    EXPECT_EQ(mcu_link.mcu_ack_address, 0x8700u);
}

TEST_F(McuLinkTest, ReplyAfterTheWindowIsNotTaken) {
    port.send_after_ms(40, block_reply(0x55, 0, 1, 1));
    EXPECT_EQ(RecDataFromMcu(1, 30), 0);
    EXPECT_EQ(mcu_link.mcu_status, 0);
    // The second window opens about 30 ms in, so the reply comes some 10 ms after its start. The
    // first window's timeout left nothing behind that could spoil it.
    EXPECT_EQ(RecDataFromMcu(1, 30), 1);
    EXPECT_EQ(mcu_link.mcu_status, 1);
}

// Status frame with its check byte.
Bytes status_frame(uint8_t s1, uint8_t s2) {
    Bytes f = {0x88, 0x55, 0x00, 0x03, 0xEA, s1, s2};
    // The check starts at the length byte, as in the frames sent to the MCU.
    f.push_back(xor8(f.begin() + 2, f.end()));
    return f;
}

// One byte left over means a frame was recognised: the reader stops at the second status byte and
// the check byte stays queued. Where no frame is found, all queued bytes are consumed and the full
// window passes.
TEST_F(McuLinkTest, StatusFrames) {
    const struct {
        const char* name;
        Bytes bytes;
        int code;
        size_t left;  // bytes still queued after the call
    } cases[] = {
        {"state", status_frame(0xF0, 0x05), 0xF005, 1},
        {"second sync only", {0x55, 0x55, 0x00, 0x03, 0xEA, 0x00, 0x07, 0x00}, 0x0007, 1},
        {"check byte not tested", {0x88, 0x55, 0x00, 0x03, 0xEA, 0x01, 0x02, 0x77}, 0x0102, 1},
        {"wrong length, then a frame", concat({{0x88, 0x55, 0x00, 0x04, 0xEA, 0x00}, status_frame(0, 3)}), 3, 1},
        {"wrong length only", {0x88, 0x55, 0x00, 0x04, 0xEA, 0x00, 0x07, 0x00}, 0xFFFF, 0},
        // The second 0x88 resets the machine and is not looked at again.
        {"doubled sync", {0x88, 0x88, 0x55, 0x00, 0x03, 0xEA, 0x00, 0x01, 0x00}, 0xFFFF, 0},
        {"wrong type", {0x88, 0x55, 0x00, 0x03, 0xE0, 0x00, 0x01, 0x00}, 0xFFFF, 0},
        {"short", {0x88, 0x55, 0x00, 0x03, 0xEA, 0x00}, 0xFFFF, 0},
        {"silence", {}, 0xFFFF, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t start = port.now_us;
        port.send(c.bytes);
        // A wrong length or type sends the matcher back to its start. In the row with a good frame
        // behind the bad one, EA 00 is skipped and 88 begins the real match.
        EXPECT_EQ(RecUartData(3, 2000), c.code);
        EXPECT_EQ(port.pending(), c.left);
        int64_t took_ms = (port.now_us - start) / 1000;
        if (c.code == 0xFFFF) {
            // A frame cut short costs the same time as silence, because nothing but the clock ends
            // the wait.
            EXPECT_GE(took_ms, 1999);
            EXPECT_LE(took_ms, 2001);
        } else {
            EXPECT_LE(took_ms, 2);
        }
        while (port.pending() != 0) RecUartData(1, 0);
    }
}

TEST_F(McuLinkTest, StatusFramesBackToBack) {
    // The first two check bytes are 0x1F and 0xE9; neither is a sync value, so each is passed over
    // before the next frame.
    port.send(concat({status_frame(0xF0, 0x06), status_frame(0x00, 0x00), status_frame(0x0F, 0xFF)}));
    EXPECT_EQ(RecUartData(3, 100), 0xF006);
    EXPECT_EQ(RecUartData(3, 100), 0x0000);  // the check byte left over is skipped
    EXPECT_EQ(RecUartData(3, 100), 0x0FFF);
}

TEST_F(McuLinkTest, StatusWindowEndsInAStreamOfNoise) {
    port.send(Bytes(5000, 0x00));  // 435 ms of bytes
    int64_t start = port.now_us;
    // Bytes keep coming without a pause, so the window can end only because the clock is tested
    // before each one.
    EXPECT_EQ(RecUartData(3, 100), 0xFFFF);
    // At roughly 87 us a byte, about 1150 of the 5000 are read in 100 ms; the rest stays queued
    // for the check below.
    EXPECT_NEAR((port.now_us - start) / 1000, 100, 1);
    size_t left = port.pending();
    int64_t before = port.now_us;
    EXPECT_EQ(RecUartData(3, 0), 0xFFFF);  // an empty window reads nothing
    EXPECT_EQ(port.pending(), left);
    EXPECT_EQ(port.now_us, before);
}

TEST_F(McuLinkTest, ClosedPortReadsNothing) {
    // Descriptor 0 would be standard input.
    mcu_link.mcu_fd = 0;
    port.send(concat({block_reply(0x55, 0, 1, 1), status_frame(0xF0, 0x05)}));
    size_t queued = port.pending();
    int64_t start = port.now_us;
    // Valid replies are waiting, so a result of 0 shows that the closed port was not read.
    EXPECT_EQ(RecDataFromMcu(1, 50), 0);
    EXPECT_EQ(RecUartData(3, 50), 0xFFFF);
    EXPECT_EQ(port.pending(), queued);
    // Two windows of 50 ms: both readers must let their time pass even though the port is closed.
    EXPECT_NEAR((port.now_us - start) / 1000, 100, 2);
}

TEST_F(McuLinkTest, UnknownModesReadNothing) {
    port.send(block_reply(0x55, 0, 1, 1));
    EXPECT_EQ(RecUartData(2, 100), 0);
    EXPECT_EQ(RecDataFromMcu(3, 100), 0);
    // All eight bytes of a good reply are still there, so both calls returned before touching the
    // line.
    EXPECT_EQ(port.pending(), 8u);
}

// Each call waits at most 1 ms for a byte. Silence and a failed read both give -1, so callers
// cannot tell them apart, while a 0x00 byte is returned as 0.
TEST_F(McuLinkTest, OneByteRead) {
    port.send({0xA5});
    port.send_after_us(1500, {0x00});
    port.fail_read();
    EXPECT_EQ(dvd_read_one(3), 0xA5);
    int64_t start = port.now_us;
    EXPECT_EQ(dvd_read_one(3), -1);  // 1.5 ms away: not in this window
    EXPECT_EQ(port.now_us - start, 1000);
    // The wait before used 1 ms of the 1.5, so the byte comes 0.5 ms into this window.
    EXPECT_EQ(dvd_read_one(3), 0x00);
    EXPECT_EQ(dvd_read_one(3), -1);  // the read fails
    EXPECT_EQ(dvd_read_one(3), -1);  // silence
}

// Each reading is cut to whole milliseconds before the subtraction, so the result can differ from
// the true distance by almost one. From 1999 to 3000 us is 3 - 1 = 2, although only 1001 us have
// passed.
TEST(McuElapsed, WholeMillisecondsOfEachReading) {
    ScriptedSerial port;
    const struct {
        int64_t start_us, now_us, ms;
    } cases[] = {
        {999999, 1000000, 1},  // 1 us apart, across a millisecond boundary
        {1000, 1999, 0},
        {1999, 3000, 2},
        {5 * 1000000 + 500, 7 * 1000000 + 499, 2000},
    };
    for (const auto& c : cases) {
        port.now_us = c.start_us;
        struct timeval start;
        port.now(&start);
        port.now_us = c.now_us;
        EXPECT_EQ(serial_elapsed_ms(start), c.ms) << c.start_us << " " << c.now_us;
    }
}

bool poll_readable(int fd, int timeout_ms) {
    struct pollfd p = {fd, POLLIN, 0};
    // A hang-up or an error without data does not count as readable.
    return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

// The slave side of a real pseudo-terminal, its master held by the test.
struct Pty {
    Pty() {
        // EXPECT is used because ASSERT cannot return from a constructor.
        EXPECT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    }
    ~Pty() {
        close(master);
        // The slave stays open for the whole life of the object, so the terminal survives when a
        // test closes its own descriptor on it.
        close(slave);
    }
    int master = -1, slave = -1;
    char name[128] = {};
};

TEST(McuSerialPort, RawModeOnARealTerminal) {
    Pty pty;
    struct termios before;
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    // Every input flag the open must clear is switched on first, together with IGNBRK, which it
    // must leave alone. The lines below do the same for the other modes: IEXTEN, ECHOK, HUPCL and
    // the interrupt character have to survive.
    before.c_iflag |= INPCK | INLCR | ICRNL | IXON | IXANY | IXOFF | IGNBRK;
    before.c_oflag |= OPOST | ONLCR | OCRNL;
    before.c_lflag |= ISIG | ICANON | ECHO | ECHOE | IEXTEN | ECHOK;
    before.c_cflag |= CSTOPB | PARENB | HUPCL;
    before.c_cc[VMIN] = 5;
    before.c_cc[VTIME] = 3;
    before.c_cc[VINTR] = 0x11;
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &before), 0);
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    // Ends in a newline so that it is readable even in line mode, where an unfinished line would
    // be held back and prove nothing.
    ASSERT_EQ(write(pty.master, "stale\n", 6), 6);  // pending input, discarded by the open

    int fd = openserialSTM(pty.name, 115200);
    ASSERT_GT(fd, 0);
    struct termios t;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(cfgetispeed(&t), B115200);
    EXPECT_EQ(cfgetospeed(&t), B115200);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (CSTOPB | PARENB), 0u);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(t.c_iflag & (INPCK | INLCR | ICRNL | IXON | IXANY | IXOFF), 0u);
    EXPECT_EQ(t.c_oflag & (OPOST | ONLCR | OCRNL), 0u);
    EXPECT_EQ(t.c_lflag & (ISIG | ICANON | ECHO | ECHOE), 0u);
    // Everything else as it was.
    EXPECT_EQ(t.c_iflag & IGNBRK, static_cast<tcflag_t>(IGNBRK));
    EXPECT_EQ(t.c_lflag & (IEXTEN | ECHOK), static_cast<tcflag_t>(IEXTEN | ECHOK));
    EXPECT_EQ(t.c_cflag & HUPCL, static_cast<tcflag_t>(HUPCL));
    EXPECT_EQ(t.c_cc[VINTR], 0x11);
    // The 5 and 3 set before are replaced, so a read returns with the first byte and uses no
    // timer.
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);

    EXPECT_EQ(dvd_read_one(fd), -1);  // the stale input is gone
    // ICRNL would turn the first byte into a newline and INLCR the second into a return. No line
    // end follows 0x03, so line mode would hold it back.
    ASSERT_EQ(write(pty.master, "\r\n\x03", 3), 3);
    EXPECT_EQ(dvd_read_one(fd), '\r');  // no translation, no signals
    EXPECT_EQ(dvd_read_one(fd), '\n');
    EXPECT_EQ(dvd_read_one(fd), 0x03);
    EXPECT_EQ(dvd_read_one(fd), -1);

    // Frames leave byte for byte.  First drop what the master may hold: the
    // stale line was echoed if the terminal saw it before the open.
    uint8_t got[400];
    while (poll_readable(pty.master, 50) && read(pty.master, got, sizeof(got)) > 0) {
    }
    uint8_t image[256];
    // Returns and newlines alternate because output processing would change exactly these bytes.
    for (int i = 0; i < 256; ++i) image[i] = i % 2 ? '\n' : '\r';
    mcu_link = McuLinkState{};
    mcu_link.mcu_fd = fd;
    mcu_link.mcu_image = image;
    mcu_link.mcu_image_size = sizeof(image);
    mcu_link.stm32_page_count = 1;
    Uart2_SendCmd_ToMcu(13, 0, 1);
    ssize_t n = 0;
    // Up to a second for the expected 266 bytes, then 20 ms more to catch any that should not be
    // there.
    while (n < static_cast<ssize_t>(sizeof(got)) && poll_readable(pty.master, n >= 266 ? 20 : 1000)) {
        ssize_t r = read(pty.master, got + n, sizeof(got) - n);
        if (r <= 0) break;
        n += r;
    }
    ASSERT_EQ(n, 266);
    EXPECT_EQ(Bytes(got + 9, got + 265), Bytes(image, image + 256));
    // No fixture resets the state here, and mcu_image would otherwise point at a local array after
    // the return.
    mcu_link = McuLinkState{};
    close(fd);
}

// Opens a terminal at each rate and reads the speed back from the kernel. The last four rows,
// 14400, 0, -115200 and 1200, are not in the table and must give 38400.
TEST(McuSerialPort, SpeedTable) {
    const struct {
        int baud;
        speed_t speed;
    } cases[] = {
        {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
        {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},
        {500000, B500000},   {576000, B576000},   {921600, B921600},   {1000000, B1000000},
        {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000},
        {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000}, {14400, B38400},
        {0, B38400},         {-115200, B38400},   {1200, B38400},
    };
    ScriptedSerial port;
    std::vector<int> unheld;
    for (const auto& c : cases) {
        if (!terminal_holds(c.speed)) {
            // Rates that this host's terminals cannot keep are collected instead of failed, since
            // the read-back would say nothing about the code.
            unheld.push_back(c.baud);
            continue;
        }
        int fd = openserialSTM("/dev/ttyS0", c.baud);
        ASSERT_GT(fd, 0);
        struct termios t;
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        EXPECT_EQ(cfgetospeed(&t), c.speed) << c.baud;
        EXPECT_EQ(cfgetispeed(&t), c.speed) << c.baud;
        port.close(fd);
    }
    // One open for each row tried, each with the path as it was passed in.
    EXPECT_EQ(port.opened, std::vector<std::string>(std::size(cases) - unheld.size(), "/dev/ttyS0"));
    if (!unheld.empty()) {
        std::string list;
        for (int b : unheld) list += " " + std::to_string(b);
        // Comes last, so the rates that do work have been checked before the test is reported as
        // skipped.
        GTEST_SKIP() << "this host's terminals cannot hold the speeds" << list;
    }
}

TEST(McuSerialPort, OpenFailure) {
    testing::internal::CaptureStdout();
    // No scripted port exists yet, so this goes to the real system. The message names /dev/ttyS0
    // whatever path was asked for.
    EXPECT_EQ(openserialSTM("/nonexistent/ttyS0", 38400), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "/dev/ttyS0 open fail!\n");

    ScriptedSerial port;
    // The scripted refusal must give the same result and text as the real failure.
    port.refuse_open = true;
    testing::internal::CaptureStdout();
    EXPECT_EQ(openserialSTM("/dev/ttyS0", 115200), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "/dev/ttyS0 open fail!\n");
}

}  // namespace
