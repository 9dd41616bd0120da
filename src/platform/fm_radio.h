// The FM tuner driver's node (/dev/qmvradio): opening it and the driver's
// request that fills a 256-byte buffer.  On the bench, a node that is a Unix
// socket belongs to a simulator, spoken to in the format of bench/README.md
// with the driver's semantics; any other path is the kernel's.
#pragma once

#include <stddef.h>

// The driver's request for its chip name; kept as the driver defines it.
constexpr unsigned long kFmNameRequest = 0xC004F60F;
// The buffer every request of the driver carries.
constexpr size_t kFmRequestBuffer = 256;

// open(path, O_RDONLY): the descriptor, or -1 with errno.
int platform_fm_open(const char* path);
int platform_fm_close(int fd);
// ioctl(fd, request, buf) with the 256 bytes at `buf`: 0 with the buffer as
// the driver leaves it, or -1 with errno.
int platform_fm_ioctl(int fd, unsigned long request, unsigned char (&buf)[kFmRequestBuffer]);
