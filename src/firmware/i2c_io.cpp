#include "firmware/i2c_io.h"

#include "platform/clock.h"

namespace {

class PlatformI2cIo : public I2cIo {
  public:
    int open(const char* path) override { return platform_i2c_open(path); }
    int slave_force(int fd, unsigned long address) override {
        return platform_i2c_slave_force(fd, address);
    }
    ssize_t write(int fd, const void* buf, size_t count) override {
        return platform_i2c_write(fd, buf, count);
    }
    int rdwr(int fd, struct i2c_rdwr_ioctl_data* data) override { return platform_i2c_rdwr(fd, data); }
    void sleep_seconds(unsigned seconds) override { ::sleep_seconds(seconds); }
};

PlatformI2cIo platform_io;
I2cIo* current = &platform_io;

}  // namespace

I2cIo& i2c_io() { return *current; }

I2cIo* set_i2c_io(I2cIo* io) {
    I2cIo* previous = current;
    current = io ? io : &platform_io;
    return previous;
}
