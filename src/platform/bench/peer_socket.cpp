/*
 * Client calls that open a peer connection, exchange single messages over it and turn each failure
 * into -1 with errno. The open status and every later answer come in through one receive loop,
 * which bounds the whole wait by a single deadline. The status check of peer_socket_request sits
 * on top of peer_socket_call. Messages carry no sequence number, so calls on one descriptor must
 * not overlap.
 */
#include "platform/bench/peer_socket.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "base/unique_fd.h"

namespace bench {
namespace {

int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// One message within the peer's time limit: its length, 0 when the peer
// closed, -1 on silence or an error; *truncated when it was longer than
// `capacity`.
ssize_t receive(int fd, void* buf, size_t capacity, bool* truncated) {
    // Fixed once, so a retry only gets what is left: interrupted after 1200 ms of the 5000, the
    // next poll waits at most 3800.
    int64_t deadline = now_ms() + kPeerTimeoutMs;
    for (;;) {
        int64_t left = deadline - now_ms();
        if (left <= 0) return -1;
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        struct iovec iov = {buf, capacity};
        // recvmsg rather than read, because msg_flags is what tells that the message was cut to
        // fit.
        struct msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // If poll's readiness proves false, this returns EAGAIN instead of blocking past the
        // deadline, and the loop polls again.
        ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        *truncated = n >= 0 && (msg.msg_flags & MSG_TRUNC) != 0;
        return n;
    }
}

}  // namespace

bool is_peer_socket(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISSOCK(st.st_mode);
}

int peer_socket_open(const char* path) {
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The >= keeps a byte for the NUL, which the strcpy below relies on.
    if (strlen(path) >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(addr.sun_path, path);
    base::unique_fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof(addr)) != 0) return -1;
    unsigned char status;
    bool truncated = false;
    ssize_t n = receive(fd, &status, 1, &truncated);
    if (n != 1 || truncated) {
        errno = EIO;
        return -1;
    }
    if (status != 0) {
        errno = status;
        return -1;
    }
    // From here the caller owns the descriptor; the returns above let unique_fd close it.
    return fd.release();
}

ssize_t peer_socket_call(int fd, const void* request, size_t length, void* answer,
                         size_t capacity) {
    // MSG_NOSIGNAL: a peer gone away must not end the program with SIGPIPE.
    ssize_t sent;
    do {
        sent = send(fd, request, length, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    bool truncated = false;
    ssize_t n = sent == static_cast<ssize_t>(length) ? receive(fd, answer, capacity, &truncated) : -1;
    if (n <= 0 || truncated) {
        errno = EIO;
        return -1;
    }
    return n;
}

int peer_socket_request(int fd, const void* request, size_t length, unsigned char* answer,
                        size_t ok_length) {
    // With ok_length as the capacity, an overlong answer already fails as truncated. A result
    // above 0 means answer[0] was written.
    ssize_t n = peer_socket_call(fd, request, length, answer, ok_length);
    if (n < 0) return -1;
    // A failing status comes alone; a success carries all that was asked.
    if (answer[0] != 0) {
        // A lone byte 6 gives errno 6; 6 followed by more data gives EIO.
        errno = n == 1 ? answer[0] : EIO;
        return -1;
    }
    if (static_cast<size_t>(n) != ok_length) {
        errno = EIO;
        return -1;
    }
    return 0;
}

}  // namespace bench
