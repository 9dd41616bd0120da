// Device flavour: the kernel's i2c-dev node.
#include "platform/i2c.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

int platform_i2c_open(const char* path) { return open(path, O_RDWR); }

int platform_i2c_close(int fd) { return close(fd); }

int platform_i2c_slave_force(int fd, unsigned long address) {
    return ioctl(fd, I2C_SLAVE_FORCE, address);
}

ssize_t platform_i2c_write(int fd, const void* buf, size_t count) { return write(fd, buf, count); }

int platform_i2c_rdwr(int fd, struct i2c_rdwr_ioctl_data* data) { return ioctl(fd, I2C_RDWR, data); }
