/*
 * Size queries and a discard on open descriptors. Both size functions return 0 on failure, so
 * callers cannot tell that from an empty file or device.
 */
#include "platform/block.h"

#include <errno.h>
#include <linux/fs.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include "base/logging.h"

uint64_t get_block_device_size(int fd) {
    uint64_t size = 0;
    if (ioctl(fd, BLKGETSIZE64, &size) != 0) return 0;
    return size;
}

uint64_t get_file_size(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    if (S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
    // st_size does not give a block device's capacity, so the driver is asked.
    if (S_ISBLK(st.st_mode)) return get_block_device_size(fd);
    return 0;
}

int wipe_block_device(int fd, uint64_t len) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) {
        LOG(ERROR) << "cannot wipe: not a block device";
        return 1;
    }
    // Start offset and length, both in bytes: the discard begins at the front of the device.
    uint64_t range[2] = {0, len};
    if (ioctl(fd, BLKDISCARD, &range) != 0) {
        PLOG(ERROR) << "BLKDISCARD of " << len << " bytes failed";
        return 1;
    }
    return 0;
}
