// Device flavour: the kernel's own calls, and Android's persistent message
// store (/dev/pmsg0) written directly.
#include "platform/kernel.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/klog.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "base/unique_fd.h"

int platform_finit_module(int fd, const char* params, int flags) {
    return static_cast<int>(syscall(SYS_finit_module, fd, params, flags));
}

int platform_klogctl(int type, char* buf, int len) {
    return klogctl(type, buf, len);
}

// The store keeps "files" as a series of log records that the next boot's
// recovery reassembles by name.  Each record is one write to /dev/pmsg0:
//   pmsg header  (packed, little-endian): 'l', u16 total length, u16 uid, u16 pid
//   log header   (packed): u8 log id, u16 tid, u32 seconds, u32 sequence
//   payload: u8 priority, the file name and a NUL, then up to kChunk bytes
// The sequence (in the nanoseconds field of the time stamp) numbers the
// chunks of one file from 0, so a reader can order them.
namespace {

struct __attribute__((packed)) PmsgHeader {
    uint8_t magic;
    uint16_t len;
    uint16_t uid;
    uint16_t pid;
};

struct __attribute__((packed)) LogHeader {
    uint8_t id;
    uint16_t tid;
    uint32_t sec;
    uint32_t nsec;
};

constexpr size_t kMaxPayload = 4068;

}  // namespace

ssize_t platform_pmsg_file_write(int log_id, int prio, const char* filename, const char* buf,
                                 size_t len) {
    if (filename == nullptr || filename[0] == '\0' || buf == nullptr) return -EINVAL;
    size_t name_len = strlen(filename) + 1;
    if (1 + name_len >= kMaxPayload) return -EINVAL;
    const size_t chunk = kMaxPayload - 1 - name_len;

    base::unique_fd fd(open("/dev/pmsg0", O_WRONLY | O_CLOEXEC));
    if (fd < 0) return -errno;

    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    uint8_t prio_byte = static_cast<uint8_t>(prio);
    size_t done = 0;
    uint32_t seq = 0;
    do {
        size_t n = len - done < chunk ? len - done : chunk;
        LogHeader lh = {static_cast<uint8_t>(log_id), static_cast<uint16_t>(gettid()),
                        static_cast<uint32_t>(now.tv_sec), seq++};
        PmsgHeader ph = {'l', static_cast<uint16_t>(sizeof(ph) + sizeof(lh) + 1 + name_len + n),
                         static_cast<uint16_t>(getuid()), static_cast<uint16_t>(getpid())};
        struct iovec iov[5] = {{&ph, sizeof(ph)},
                               {&lh, sizeof(lh)},
                               {&prio_byte, 1},
                               {const_cast<char*>(filename), name_len},
                               {const_cast<char*>(buf + done), n}};
        ssize_t w;
        do {
            w = writev(fd, iov, 5);
        } while (w < 0 && errno == EINTR);
        if (w < 0) return done ? static_cast<ssize_t>(done) : -errno;
        done += n;
    } while (done < len);
    return static_cast<ssize_t>(len);
}
