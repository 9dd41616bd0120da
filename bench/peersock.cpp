/*
 * Runs a poll loop on one thread that accepts SOCK_SEQPACKET clients, passes each request to a
 * subclass and sends back its answer; it also holds the buffered log and the socket binding such
 * peers use. The stop pipe must exist before start_thread(), because serve() polls it. While the
 * thread runs, the connection list belongs to it alone, so there is no lock; stop_thread() touches
 * the list only after the join.
 */
#include "peersock.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "util.h"

namespace bench {

namespace {
constexpr int kIdleMs = 20;  // a pause this long counts as idle
constexpr int kFastRequests = 1000;  // served in a row before the others are looked at
}  // namespace

bool PeerLog::open(const std::string& path) {
    close();
    f_ = fopen(path.c_str(), "we");
    if (!f_) return false;
    // Full buffering with 1 MiB keeps a line from costing a write each; lines reach the file at
    // flush(), close() or a full buffer.
    setvbuf(f_, nullptr, _IOFBF, 1 << 20);
    t0_ = now_s();
    return true;
}

std::string PeerLog::stamp(double t) const {
    char b[32];
    snprintf(b, sizeof b, "%9.3f ", t - t0_);
    return b;
}

void PeerLog::line(const char* fmt, ...) {
    if (!f_) return;
    fputs(stamp(now_s()).c_str(), f_);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(f_, fmt, ap);
    va_end(ap);
    fputc('\n', f_);
}

void PeerLog::raw(const std::string& stamped_line) {
    if (!f_) return;
    fputs(stamped_line.c_str(), f_);
    fputc('\n', f_);
}

void PeerLog::flush() {
    if (f_) fflush(f_);
}

void PeerLog::close() {
    if (f_) fclose(f_);
    f_ = nullptr;
}

int listen_seqpacket_at(int dir_fd, const std::string& name) {
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    int n = snprintf(a.sun_path, sizeof a.sun_path, "/proc/self/fd/%d/%s", dir_fd, name.c_str());
    // sun_path is small (108 bytes on Linux), so the name itself must still fit behind the /proc
    // prefix.
    if (n < 0 || static_cast<size_t>(n) >= sizeof a.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return -1;
    if (bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 || listen(s, 8) != 0) {
        // close() may change errno, and the caller needs the one from bind or listen.
        int e = errno;
        close(s);
        errno = e;
        return -1;
    }
    return s;
}

int listen_seqpacket(const std::string& path) {
    // The folder's descriptor is needed only while bind resolves the path, so it is closed again
    // below.
    int dir = open(dir_of(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    size_t slash = path.rfind('/');
    int s = listen_seqpacket_at(dir, slash == std::string::npos ? path : path.substr(slash + 1));
    int e = errno;
    close(dir);
    errno = e;
    return s;
}

// A subclass has to call stop_thread() in its own destructor: when this one runs, the overrides
// that serve() calls are already gone.
SocketServer::~SocketServer() {
    stop_thread();
}

bool SocketServer::make_stop_pipe() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    stop_r_ = p[0];
    stop_w_ = p[1];
    return true;
}

void SocketServer::start_thread() {
    running_ = true;
    thread_ = std::thread([this] { serve(); });
}

void SocketServer::stop_thread() {
    if (running_) {
        ssize_t ignored = write(stop_w_, "x", 1);
        (void)ignored;
        // The join comes before any close, since the thread still uses these descriptors.
        // Connections left open are closed here without a call to closed().
        thread_.join();
        running_ = false;
    }
    for (int c : conns_) close(c);
    conns_.clear();
    for (int* fd : {&listener_, &stop_r_, &stop_w_})
        if (*fd >= 0) close(*fd), *fd = -1;
}

void SocketServer::accept_one() {
    // The accepted socket is blocking although the listener is not, which lets the receive timeout
    // below take effect.
    int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    // Answers may carry 42 reads of 8192 bytes in one message.
    int size = 1 << 20;
    // The forced variant may exceed the system's limit but needs privilege; without it the plain
    // option gets as much as the limit allows.
    if (setsockopt(c, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        setsockopt(c, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // Bounds the wait of the fast path in serve().
    struct timeval pause = {0, kIdleMs * 1000};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &pause, sizeof pause);
    unsigned char status = open_status();
    // A refused client still receives its errno byte before the close; neither opened() nor
    // closed() is called for it.
    if (send(c, &status, 1, MSG_NOSIGNAL) != 1 || status != 0) {
        close(c);
        return;
    }
    conns_.push_back(c);
    opened();
}

SocketServer::Got SocketServer::serve_one(int c, bool wait) {
    // MSG_TRUNC makes recv return the message's full length even when it did not fit, which is how
    // an oversized request is noticed and answered with EINVAL.
    ssize_t n = recv(c, in_.data(), in_.size(), MSG_TRUNC | (wait ? 0 : MSG_DONTWAIT));
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return kNothing;
    if (n <= 0) return kGone;
    answer_.clear();
    if (static_cast<size_t>(n) > in_.size())
        answer_.push_back(EINVAL);
    else
        request(Bytes(in_.begin(), in_.begin() + n), &answer_);
    if (send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer_.size()))
        return kGone;
    return kServed;
}

void SocketServer::drop(int c) {
    for (size_t i = 0; i < conns_.size(); ++i)
        if (conns_[i] == c) conns_.erase(conns_.begin() + static_cast<long>(i));
    close(c);
    closed();
}

void SocketServer::serve() {
    // The largest request of the I2C format is 2 + 42 * (4 + 8192) bytes.
    in_.resize(512 * 1024);
    for (;;) {
        // Rebuilt every round, because connections come and go and wake() may set the listener.
        std::vector<struct pollfd> fds;
        fds.push_back({stop_r_, POLLIN, 0});
        if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
        size_t first_conn = fds.size();
        for (int c : conns_) fds.push_back({c, POLLIN, 0});
        int wait_ms = -1;
        double at = wake_at();
        if (at > 0) {
            double left = at - now_s();
            // Rounded up, so that poll does not return just before the time: 0.0305 s left gives
            // 31 ms.
            wait_ms = left <= 0 ? 0 : static_cast<int>(left * 1000) + 1;
        }
        // The log is flushed only when the clients pause, not between the
        // requests of a busy one.
        int first_ms = wait_ms >= 0 && wait_ms < kIdleMs ? wait_ms : kIdleMs;
        // The wait is split in two: with 100 ms to go, 20 ms pass first, then idle() runs, then 80
        // ms more. A wake due within 20 ms skips idle().
        int r = poll(fds.data(), static_cast<nfds_t>(fds.size()), first_ms);
        if (r == 0 && first_ms != wait_ms) {
            idle();
            r = poll(fds.data(), static_cast<nfds_t>(fds.size()), wait_ms < 0 ? -1 : wait_ms - first_ms);
        }
        if (r < 0 && errno != EINTR) break;
        if (at > 0 && now_s() >= at) wake();
        if (r <= 0) continue;
        if (fds[0].revents) break;
        // wake() may have set the listener after fds was filled; fds[1] would then be a connection
        // or absent, hence the check of first_conn.
        if (listener_ >= 0 && first_conn == 2 && fds[1].revents) accept_one();
        for (size_t i = first_conn; i < fds.size(); ++i)
            if (fds[i].revents && serve_one(fds[i].fd, false) == kGone) drop(fds[i].fd);
        // One client, as the program with its one descriptor: waiting in
        // recv answers it several times faster than a poll per request.
        // Bounded, so that a busy client cannot keep a second one waiting for
        // its open status, or the bench waiting to stop.
        for (int n = 0; n < kFastRequests && conns_.size() == 1 && wake_at() == 0; ++n) {
            int c = conns_[0];
            // A pause of kIdleMs ends this recv with kNothing, which leads back to the poll.
            Got got = serve_one(c, true);
            if (got == kGone) drop(c);
            if (got != kServed) break;
        }
    }
    idle();
}

}  // namespace bench
