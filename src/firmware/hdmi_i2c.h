// Register access to the HDMI bridge (an LT6911C at 7-bit address 0x2B on
// /dev/i2c-0): single and multi-byte register writes, combined reads, the
// chip identification and the flash-access configuration.  Every access
// opens the bus when it is not open yet (the descriptor then stays open for
// the process) and selects the slave itself.
#pragma once

#include <stdint.h>

constexpr const char* kHdmiI2cPath = "/dev/i2c-0";
constexpr unsigned kHdmiSlaveAddress = 0x2B;
constexpr int kLt6911cChipId = 0x1605;

// The bus descriptor; 0 or -1 while not open.
extern int32_t hdmi_i2c_fd;

// Writes one register: 0, or -1 when the bus does not open, the slave
// cannot be selected or the write fails.
int HDMI_WriteI2C_Byte(uint8_t reg, uint8_t value);
// Writes `reg` followed by the `n` bytes of `data` in one write: 1 when all
// n + 1 bytes were written, else 0.
int HDMI_WriteI2C_ByteN(uint8_t reg, const uint8_t* data, int n);
// The register's value: 0 when the bus does not open or the read fails,
// 0xFF when the slave cannot be selected.
int HDMI_ReadI2C_Byte(uint8_t reg);
// Reads `n` bytes from `reg` on in one combined transfer: 1 when the
// transfer succeeded, else 0.
int HDMI_ReadI2C_ByteN(uint8_t reg, uint8_t* buffer, int n);

// 1 when the bridge reports chip id 0x1605, else 0 (also when a write of
// the identification fails).
int CheckChipId();
// The flash-access configuration: 0, or -1 at the first write that fails.
int Config();
