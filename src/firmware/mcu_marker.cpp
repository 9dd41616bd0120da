/*
 * Writes and checks a fixed text in the parameter partition; both functions open it through one
 * helper that reports a failed open.
 */
#include "firmware/mcu_marker.h"

#include <string.h>
#include <unistd.h>

#include "driver/pipe.h"
#include "driver/zeqdata.h"

namespace {
constexpr size_t kMarkerLen = sizeof(MCU_UPDATED) - 1;

int open_partition() {
    int fd = zeqdata_open();
    if (fd < 0) print_qmvmsg(8, "FlagMcuUpdated partition open fail!\n");
    return fd;
}
}  // namespace

int FlagMcuUpdated(int set) {
    int fd = open_partition();
    if (fd < 0) return -1;
    // A failed write or flush is not reported: the caller goes on either way.
    zeqdata_write_at(fd, zeq::kMcuUpdated, MCU_UPDATED, kMarkerLen);
    fsync(fd);
    close(fd);
    return 0;
}

int IsMcuUpated() {
    int fd = open_partition();
    if (fd < 0) return -1;
    // Zeroed, so a read that brings in no bytes compares unequal to the marker and gives 0.
    char buf[kMarkerLen] = {};
    zeqdata_read_at(fd, zeq::kMcuUpdated, buf, kMarkerLen);
    close(fd);
    return memcmp(buf, MCU_UPDATED, kMarkerLen) == 0 ? 1 : 0;
}
