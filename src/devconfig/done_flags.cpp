#include "devconfig/done_flags.h"

#include <unistd.h>

#include "driver/pipe.h"
#include "driver/zeqdata.h"

namespace {
constexpr size_t kTextLen = sizeof(NEED_CLEARSTR) - 1;

int open_partition() {
    int fd = zeqdata_open();
    if (fd < 0) print_qmvmsg(8, "FlagJustDone partition open fail!\n");
    return fd;
}

// A failed read leaves 0.
uint32_t read_bits(int fd) {
    uint8_t b[4] = {};
    if (!zeqdata_read_at(fd, zeq::kStepDoneBits, b, sizeof(b))) return 0;
    // The top byte is widened first: 0x80 or more shifted by 24 would not fit in an int.
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}
}  // namespace

int FlagJustDone(uint32_t bits) {
    int fd = open_partition();
    if (fd < 0) return -1;
    bool ok = zeqdata_write_at(fd, zeq::kStepDoneText, NEED_CLEARSTR, kTextLen);
    uint32_t v = read_bits(fd) | bits;
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    ok = zeqdata_write_at(fd, zeq::kStepDoneBits, b, sizeof(b)) && ok;
    // A bit that did not reach the partition is not stored.
    ok = fsync(fd) == 0 && ok;
    close(fd);
    return ok ? 0 : -1;
}

int isJustFlaged(uint32_t bit) {
    int fd = open_partition();
    if (fd < 0) return 0;
    char text[kTextLen];
    zeqdata_read_at(fd, zeq::kStepDoneText, text, kTextLen);  // not examined
    uint32_t v = read_bits(fd);
    close(fd);
    return (v & bit) != 0 ? 1 : 0;
}
