// A descriptor that closes itself: unique_fd (close(2)), or
// unique_fd_impl<Closer> with a closer of its own (a type with a static
// Close(int)).  Holding -1 means owning nothing.
#pragma once

#include <errno.h>
#include <unistd.h>

namespace base {

struct DefaultCloser {
    static void Close(int fd) { ::close(fd); }
};

template <typename Closer>
class unique_fd_impl final {
  public:
    unique_fd_impl() = default;
    explicit unique_fd_impl(int fd) { reset(fd); }
    ~unique_fd_impl() { reset(); }

    unique_fd_impl(const unique_fd_impl&) = delete;
    unique_fd_impl& operator=(const unique_fd_impl&) = delete;
    unique_fd_impl(unique_fd_impl&& other) noexcept { reset(other.release()); }
    unique_fd_impl& operator=(unique_fd_impl&& other) noexcept {
        int fd = other.fd_;
        other.fd_ = -1;
        reset(fd);
        return *this;
    }

    // Closes what it held (keeping errno) and takes `fd`.
    void reset(int fd = -1) {
        int saved_errno = errno;
        if (fd_ != -1) Closer::Close(fd_);
        fd_ = fd;
        errno = saved_errno;
    }

    int get() const { return fd_; }
    operator int() const { return get(); }  // NOLINT: passed to system calls as is
    bool ok() const { return fd_ >= 0; }
    bool operator>=(int rhs) const { return fd_ >= rhs; }
    bool operator<(int rhs) const { return fd_ < rhs; }
    bool operator==(int rhs) const { return fd_ == rhs; }
    bool operator!=(int rhs) const { return fd_ != rhs; }
    bool operator!() const = delete;  // unclear whether "not open" or "fd 0" is meant

    // Gives the descriptor up without closing it.
    [[nodiscard]] int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_ = -1;
};

using unique_fd = unique_fd_impl<DefaultCloser>;

}  // namespace base
