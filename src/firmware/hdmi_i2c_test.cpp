#include "firmware/hdmi_i2c.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "firmware/i2c_testing.h"

namespace {

using Lines = std::vector<std::string>;

TEST(HdmiRegisters, WritesAndReadsAreOneSelectedTransactionEach) {
    ScriptedI2c bus;
    bus.on_read = [](uint8_t reg, uint8_t* out, size_t n) {
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(reg + i);
    };
    EXPECT_EQ(HDMI_WriteI2C_Byte(0xFF, 0x80), 0);
    const uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(HDMI_WriteI2C_ByteN(0x59, data, 16), 1);
    EXPECT_EQ(HDMI_ReadI2C_Byte(0x02), 0x02);
    uint8_t got[3] = {};
    EXPECT_EQ(HDMI_ReadI2C_ByteN(0x5F, got, 3), 1);
    EXPECT_EQ(got[2], 0x61);
    EXPECT_EQ(bus.log, (Lines{"open /dev/i2c-0", "w FF 80",
                              "w 59 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10", "r 02 1",
                              "r 5F 3"}));
    EXPECT_EQ(bus.unselected, 0);
}

TEST(HdmiRegisters, FailedTransfersShowInTheResults) {
    ScriptedI2c bus;
    bus.absent = true;
    const uint8_t data[16] = {};
    uint8_t got[2] = {0x55, 0x55};
    EXPECT_EQ(HDMI_WriteI2C_Byte(0xFF, 0x80), -1);
    EXPECT_EQ(HDMI_WriteI2C_ByteN(0x59, data, 16), 0);
    EXPECT_EQ(HDMI_ReadI2C_Byte(0x00), 0);
    EXPECT_EQ(HDMI_ReadI2C_ByteN(0x5F, got, 2), 0);
    EXPECT_EQ(bus.transactions(), 4u);
}

// An open that gives -1 or 0 leaves the bus closed; the next access opens
// it again.  Nothing goes over a closed bus.
TEST(HdmiRegisters, TheBusOpensAtTheFirstAccessThatSucceeds) {
    ScriptedI2c bus;
    bus.open_results = {-1, 0};
    EXPECT_EQ(HDMI_ReadI2C_Byte(0x00), 0);
    EXPECT_EQ(HDMI_WriteI2C_Byte(0xFF, 0x80), -1);
    EXPECT_EQ(bus.transactions(), 0u);
    EXPECT_EQ(HDMI_WriteI2C_Byte(0xFF, 0x80), 0);
    EXPECT_EQ(HDMI_WriteI2C_Byte(0xEE, 0x01), 0);
    EXPECT_EQ(bus.log, (Lines{"open /dev/i2c-0", "open /dev/i2c-0", "open /dev/i2c-0", "w FF 80",
                              "w EE 01"}));
    EXPECT_EQ(hdmi_i2c_fd, ScriptedI2c::kFd);
}

TEST(HdmiRegisters, AFailedSelectionIsToldAndNothingIsSent) {
    ScriptedI2c bus;
    bus.refuse_select = true;
    testing::internal::CaptureStdout();
    EXPECT_EQ(HDMI_WriteI2C_Byte(0xFF, 0x80), -1);
    EXPECT_EQ(HDMI_ReadI2C_Byte(0x00), 0xFF);
    uint8_t got[1];
    EXPECT_EQ(HDMI_ReadI2C_ByteN(0x5F, got, 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "I2c_write_normal:write select device failed"
              "I2c_read_normal:read select device failed"
              "I2c_read_normal:read select device failed");
    testing::internal::CaptureStdout();
    EXPECT_EQ(CheckChipId(), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(bus.transactions(), 0u);
}

TEST(HdmiChipId, OnlyTheBytes16And05InThatOrderAreTheBridge) {
    struct Case {
        const char* name;
        uint8_t high, low;
        bool absent;
        int result;
    } cases[] = {
            {"LT6911C", 0x16, 0x05, false, 1},
            {"bytes swapped", 0x05, 0x16, false, 0},
            {"another chip", 0x16, 0x06, false, 0},
            {"nobody answers", 0x16, 0x05, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedI2c bus;
        bus.absent = c.absent;
        bus.on_read = [&c](uint8_t reg, uint8_t* out, size_t) { out[0] = reg == 0 ? c.high : c.low; };
        EXPECT_EQ(CheckChipId(), c.result);
        if (!c.absent) {
            EXPECT_EQ(bus.bus(), (Lines{"w FF 80", "w EE 01", "w FF A0", "r 00 1", "r 01 1"}));
        }
    }
    // A bank selection that fails: no read of a wrong bank.
    ScriptedI2c bus;
    bus.on_read = [](uint8_t reg, uint8_t* out, size_t) { out[0] = reg == 0 ? 0x16 : 0x05; };
    bus.fail_nth("w FF A0", 1);
    EXPECT_EQ(CheckChipId(), 0);
    EXPECT_EQ(bus.bus(), (Lines{"w FF 80", "w EE 01", "w FF A0"}));
}

TEST(HdmiConfig, WritesItsSequenceAndStopsAtAFailure) {
    const Lines sequence = {"w FF 80", "w EE 01", "w 5A 82", "w 5E C0",
                            "w 58 00", "w 59 51", "w 5A 92", "w 5A 82"};
    {
        ScriptedI2c bus;
        EXPECT_EQ(Config(), 0);
        EXPECT_EQ(bus.bus(), sequence);
    }
    ScriptedI2c bus;
    bus.fail_nth("w 5E C0", 1);
    EXPECT_EQ(Config(), -1);
    EXPECT_EQ(bus.bus(), Lines(sequence.begin(), sequence.begin() + 4));
}

}  // namespace
