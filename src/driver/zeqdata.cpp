#include "driver/zeqdata.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/logging.h"

#include "driver/fileutil.h"

const char* zeqdata_path = kZeqdataDevice;

ZeqdataMapping::ZeqdataMapping(ZeqMapMode mode) {
    int fd = open(zeqdata_path, O_RDWR | O_CLOEXEC);
    // Descriptor 0 counts as a failure, matching the destructor and zeqdata_open, which accept
    // positive ones; it is closed so that it does not leak.
    if (fd <= 0) {
        if (fd == 0) close(fd);
        printf("[%s][%d]: open %s fail", "mmap_qmv_device", 387, zeqdata_path);
        return;
    }
    int prot = mode == ZeqMapMode::Read    ? PROT_READ
               : mode == ZeqMapMode::Write ? PROT_WRITE
                                           : PROT_READ | PROT_WRITE;
    int64_t size = fd_size(fd);
    void* p = MAP_FAILED;
    // Compared as signed numbers, so a negative size is refused too instead of turning into a huge
    // one.
    if (size >= static_cast<int64_t>(zeq::kWindowSize)) {
        p = mmap(nullptr, zeq::kWindowSize, prot, MAP_SHARED, fd, 0);
    } else {
        LOG(ERROR) << zeqdata_path << " holds " << size << " bytes, fewer than the 0x"
                   << std::hex << zeq::kWindowSize << " of the window";
    }
    if (p == MAP_FAILED || p == nullptr) {
        printf("[%s][%d]: mmap %s fail", "mmap_qmv_device", 392, zeqdata_path);
        close(fd);
        return;
    }
    // Stored only once both steps have worked, so after a failure ok() is false and the destructor
    // has nothing to release.
    fd_ = fd;
    base_ = static_cast<uint8_t*>(p);
}

ZeqdataMapping::~ZeqdataMapping() {
    if (base_ != nullptr) munmap(base_, zeq::kWindowSize);
    if (fd_ > 0) close(fd_);
}

void ZeqdataMapping::sync() {
    if (base_ != nullptr) msync(base_, zeq::kWindowSize, MS_SYNC);
}

uint16_t ZeqdataMapping::u16(size_t off) const {
    // Offsets are not checked against the window; the caller keeps off + 1 inside it and tests
    // ok() first.
    return static_cast<uint16_t>(base_[off] | base_[off + 1] << 8);
}

uint32_t ZeqdataMapping::u32(size_t off) const {
    // Each byte is widened before its shift, because a byte of 0x80 or more shifted left by 24
    // would not fit a signed int.
    return static_cast<uint32_t>(base_[off]) | static_cast<uint32_t>(base_[off + 1]) << 8 |
           static_cast<uint32_t>(base_[off + 2]) << 16 | static_cast<uint32_t>(base_[off + 3]) << 24;
}

void ZeqdataMapping::put_u16(size_t off, uint16_t v) {
    base_[off] = v & 0xFF;
    base_[off + 1] = v >> 8;
}

void ZeqdataMapping::put_u32(size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) base_[off + i] = (v >> (8 * i)) & 0xFF;
}

int zeqdata_open() {
    int fd = open(zeqdata_path, O_RDWR | O_CLOEXEC);
    if (fd == 0) close(fd);
    return fd > 0 ? fd : -1;
}

bool zeqdata_read_at(int fd, off_t off, void* buf, size_t len) {
    if (lseek(fd, off, SEEK_SET) != off) return false;
    size_t done = 0;
    while (done < len) {
        ssize_t n = TEMP_FAILURE_RETRY(read(fd, static_cast<char*>(buf) + done, len - done));
        // Zero means the end of the device. Partial reads go round again, and an interrupted call
        // is retried by the macro.
        if (n <= 0) return false;
        done += n;
    }
    return true;
}

bool zeqdata_write_at(int fd, off_t off, const void* buf, size_t len) {
    if (lseek(fd, off, SEEK_SET) != off) return false;
    size_t done = 0;
    while (done < len) {
        ssize_t n =
            TEMP_FAILURE_RETRY(write(fd, static_cast<const char*>(buf) + done, len - done));
        if (n <= 0) return false;
        done += n;
    }
    return true;
}

int qmv_setmcutype(int type) {
    ZeqdataMapping m(ZeqMapMode::ReadWrite);
    if (!m.ok()) return 1;
    m.put_u16(zeq::kMcuType, static_cast<uint16_t>(type & 0xFFFF));
    m.sync();
    return 0;
}

int is_needclear_ucleararea() {
    ZeqdataMapping m(ZeqMapMode::Read);
    if (!m.ok()) return 0;
    return m.u32(zeq::kPcTools) == kPcToolsMarker ? 1 : 0;
}

int qmv_clearuclear_area() {
    // The test uses a readable mapping of its own, which is gone before the writable one is made.
    // Without the marker the partition is never written.
    if (is_needclear_ucleararea() == 0) return 0;
    {
        ZeqdataMapping m(ZeqMapMode::Write);
        if (!m.ok()) return 0;
        memset(m.data() + zeq::kPcTools, 0, zeq::kPcToolsSize);
        m.sync();
    }
    printf("qmv_clearuclear_area  cleared \n");
    return 0;
}
