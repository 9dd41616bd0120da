#include "firmware/hdmi_i2c.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <new>

#include "firmware/i2c_io.h"

int32_t hdmi_i2c_fd = 0;

namespace {

enum class Bus { Closed, NoSlave, Ready };

// Opens the bus when needed (a descriptor of 0 counts as not open and is
// tried again next time) and selects the bridge; `select_failed` goes to
// standard output, without a newline, when the selection fails.
Bus bus_for(const char* select_failed) {
    I2cIo& io = i2c_io();
    if (hdmi_i2c_fd == 0 || hdmi_i2c_fd == -1) hdmi_i2c_fd = io.open(kHdmiI2cPath);
    if (hdmi_i2c_fd == 0 || hdmi_i2c_fd == -1) return Bus::Closed;
    if (io.slave_force(hdmi_i2c_fd, kHdmiSlaveAddress) < 0) {
        fputs(select_failed, stdout);
        return Bus::NoSlave;
    }
    return Bus::Ready;
}

constexpr const char* kWriteSelectFailed = "I2c_write_normal:write select device failed";
constexpr const char* kReadSelectFailed = "I2c_read_normal:read select device failed";

// The combined read: a 1-byte write of the register, then `n` bytes read.
bool read_registers(uint8_t reg, uint8_t* buffer, int n) {
    struct i2c_msg msgs[2] = {
            {static_cast<__u16>(kHdmiSlaveAddress), 0, 1, &reg},
            {static_cast<__u16>(kHdmiSlaveAddress), I2C_M_RD, static_cast<__u16>(n), buffer},
    };
    struct i2c_rdwr_ioctl_data data = {msgs, 2};
    return i2c_io().rdwr(hdmi_i2c_fd, &data) == 2;
}

}  // namespace

int HDMI_WriteI2C_Byte(uint8_t reg, uint8_t value) {
    if (bus_for(kWriteSelectFailed) != Bus::Ready) return -1;
    const uint8_t out[2] = {reg, value};
    return i2c_io().write(hdmi_i2c_fd, out, sizeof(out)) == 2 ? 0 : -1;
}

int HDMI_WriteI2C_ByteN(uint8_t reg, const uint8_t* data, int n) {
    if (bus_for(kWriteSelectFailed) != Bus::Ready) return 0;
    if (n < 0 || (n > 0 && data == nullptr)) return 0;
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[static_cast<size_t>(n) + 4]);
    if (!out) return 0;
    out[0] = reg;
    if (n > 0) memcpy(out.get() + 1, data, static_cast<size_t>(n));
    size_t count = static_cast<size_t>(n) + 1;
    return i2c_io().write(hdmi_i2c_fd, out.get(), count) == static_cast<ssize_t>(count) ? 1 : 0;
}

int HDMI_ReadI2C_Byte(uint8_t reg) {
    switch (bus_for(kReadSelectFailed)) {
    case Bus::Closed: return 0;
    case Bus::NoSlave: return 0xFF;
    case Bus::Ready: break;
    }
    uint8_t value = 0;
    // A failed read leaves the 0 the buffer starts with.
    read_registers(reg, &value, 1);
    return value;
}

int HDMI_ReadI2C_ByteN(uint8_t reg, uint8_t* buffer, int n) {
    if (bus_for(kReadSelectFailed) != Bus::Ready) return 0;
    if (n < 0 || n > 0xFFFF || (n > 0 && buffer == nullptr)) return 0;
    return read_registers(reg, buffer, n) ? 1 : 0;
}

int CheckChipId() {
    // A failed bank selection would read another bank's registers.
    if (HDMI_WriteI2C_Byte(0xFF, 0x80) != 0 || HDMI_WriteI2C_Byte(0xEE, 0x01) != 0 ||
        HDMI_WriteI2C_Byte(0xFF, 0xA0) != 0) {
        return 0;
    }
    // A failed read gives 0 (or 0xFF), which no byte of the id is.
    int high = HDMI_ReadI2C_Byte(0x00);
    int low = HDMI_ReadI2C_Byte(0x01);
    return high * 256 + low == kLt6911cChipId ? 1 : 0;
}

int Config() {
    static const uint8_t sequence[][2] = {
            {0xFF, 0x80}, {0xEE, 0x01}, {0x5A, 0x82}, {0x5E, 0xC0},
            {0x58, 0x00}, {0x59, 0x51}, {0x5A, 0x92}, {0x5A, 0x82},
    };
    for (const auto& w : sequence) {
        if (HDMI_WriteI2C_Byte(w[0], w[1]) != 0) return -1;
    }
    return 0;
}
