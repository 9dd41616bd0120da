// Bench flavour: a node that is a socket belongs to the tuner simulator
// (bench/README.md); descriptors of other paths go to the kernel unchanged.
#include "platform/fm_radio.h"

#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "platform/bench/peer_socket.h"

namespace {

std::mutex sockets_mutex;
std::set<int> peer_fds;

bool is_peer_fd(int fd) {
    std::lock_guard<std::mutex> lock(sockets_mutex);
    return peer_fds.count(fd) != 0;
}

void put_le32(unsigned char* p, unsigned long v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

int platform_fm_open(const char* path) {
    if (!bench::is_peer_socket(path)) return open(path, O_RDONLY | O_CLOEXEC);
    int fd = bench::peer_socket_open(path);
    if (fd >= 0) {
        std::lock_guard<std::mutex> lock(sockets_mutex);
        peer_fds.insert(fd);
    }
    return fd;
}

int platform_fm_close(int fd) {
    {
        std::lock_guard<std::mutex> lock(sockets_mutex);
        peer_fds.erase(fd);
    }
    return close(fd);
}

int platform_fm_ioctl(int fd, unsigned long request, unsigned char (&buf)[kFmRequestBuffer]) {
    if (!is_peer_fd(fd)) return ioctl(fd, request, buf);
    unsigned char msg[1 + 4 + kFmRequestBuffer];
    msg[0] = 'I';
    put_le32(msg + 1, request);
    memcpy(msg + 5, buf, kFmRequestBuffer);
    unsigned char answer[1 + kFmRequestBuffer];
    // A success carries the whole buffer.
    if (bench::peer_socket_request(fd, msg, sizeof(msg), answer, sizeof(answer)) != 0) return -1;
    memcpy(buf, answer + 1, kFmRequestBuffer);
    return 0;
}
