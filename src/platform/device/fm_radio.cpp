// Device flavour: the FM driver's own node.
#include "platform/fm_radio.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

int platform_fm_open(const char* path) { return open(path, O_RDONLY | O_CLOEXEC); }

int platform_fm_close(int fd) { return close(fd); }

int platform_fm_ioctl(int fd, unsigned long request, unsigned char (&buf)[kFmRequestBuffer]) {
    return ioctl(fd, request, buf);
}
