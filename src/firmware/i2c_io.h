// The HDMI bridge's I2C bus: every open, slave selection, write, combined
// transfer and the whole-second wait of the flash erase goes through one
// I2cIo, so that tests can put a scripted bus in place of the real one.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include "platform/i2c.h"

class I2cIo {
  public:
    virtual ~I2cIo() = default;
    // Opens read-write.
    virtual int open(const char* path) = 0;
    // I2C_SLAVE_FORCE: 0 or -1.
    virtual int slave_force(int fd, unsigned long address) = 0;
    virtual ssize_t write(int fd, const void* buf, size_t count) = 0;
    // I2C_RDWR: the message count or -1.
    virtual int rdwr(int fd, struct i2c_rdwr_ioctl_data* data) = 0;
    virtual void sleep_seconds(unsigned seconds) = 0;
};

// The one in use: the platform's bus unless a test has put its own.
I2cIo& i2c_io();
// Puts `io` in use (nullptr: the platform's again); returns the previous one.
I2cIo* set_i2c_io(I2cIo* io);
