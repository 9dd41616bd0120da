// The I2C bus through the kernel's i2c-dev interface: opening the bus, the
// slave selection (I2C_SLAVE_FORCE), plain writes to the selected slave and
// combined transfers (I2C_RDWR).  On the bench, a bus whose path is a Unix
// socket is a simulator's, spoken to in the format of bench/README.md with
// the kernel interface's semantics; any other path is the kernel's.
#pragma once

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <stddef.h>
#include <sys/types.h>

// open(path, O_RDWR): the descriptor, or -1 with errno.
int platform_i2c_open(const char* path);
int platform_i2c_close(int fd);
// ioctl(fd, I2C_SLAVE_FORCE, address): 0, or -1 with errno.
int platform_i2c_slave_force(int fd, unsigned long address);
// write(fd, buf, count) to the selected slave: the count written, or -1
// with errno (ENXIO: no slave answered).
ssize_t platform_i2c_write(int fd, const void* buf, size_t count);
// ioctl(fd, I2C_RDWR, data): the number of messages transferred, or -1 with
// errno.  The read messages' buffers are filled.
int platform_i2c_rdwr(int fd, struct i2c_rdwr_ioctl_data* data);
