#include "blockupdate/ota_io.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "base/logging.h"

#include "driver/update_files.h"

namespace {

std::mutex& table_lock() {
    static std::mutex m;
    return m;
}

std::map<int, std::string>& fd_table() {
    static std::map<int, std::string> t;
    return t;
}

int Record(int fd, const char* path) {
    // ota_open_retry tests errno after the open, and the locking or the map insertion could change
    // it.
    int saved = errno;
    {
        std::lock_guard<std::mutex> guard(table_lock());
        fd_table()[fd] = path;
    }
    errno = saved;
    return fd;
}

}  // namespace

// Every descriptor stays with this program: a child (the NV tool, a
// script's background command) must not hold a partition or the stick.
int ota_open(const char* path, int flags) {
    return Record(open(path, flags | O_CLOEXEC), path);
}

int ota_open(const char* path, int flags, mode_t mode) {
    return Record(open(path, flags | O_CLOEXEC, mode), path);
}

int ota_open_source(const char* path) {
    int fd;
    do {
        fd = open_update_file(path);
    } while (fd == -1 && errno == EINTR);
    return Record(fd, path);
}

int ota_open_retry(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ota_open(path, flags, mode);
    } while (fd == -1 && errno == EINTR);
    return fd;
}

bool should_fault_inject(const char*) {
    return false;
}

ssize_t ota_read(int fd, void* buf, size_t count) {
    return read(fd, buf, count);
}

ssize_t ota_write(int fd, const void* buf, size_t count) {
    return write(fd, buf, count);
}

int ota_fsync(int fd) {
    return fsync(fd);
}

int __ota_close(int fd) {
    std::lock_guard<std::mutex> guard(table_lock());
    // Erasing and closing share one lock: with the close first and no lock, another thread could
    // open a file under the same number and lose its new entry here.
    fd_table().erase(fd);
    return close(fd);
}

int ota_close(unique_fd& fd) {
    // release() gives up ownership, so the destructor of fd will not close the number a second
    // time.
    return __ota_close(fd.release());
}

bool check_lseek(int fd, off64_t offset) {
    while (true) {
        off64_t r = lseek64(fd, offset, SEEK_SET);
        if (r != -1) return true;
        if (errno != EINTR) {
            PLOG(ERROR) << "lseek64 failed";
            return false;
        }
    }
}

int read_all(int fd, uint8_t* data, size_t size) {
    size_t so_far = 0;
    while (so_far < size) {
        ssize_t r = ota_read(fd, data + so_far, size - so_far);
        if (r == -1) {
            if (errno == EINTR) continue;
            PLOG(ERROR) << "read failed";
            return -1;
        }
        // End of file before size bytes is a failure; a size of 0 succeeds without any read.
        if (r == 0) {
            LOG(ERROR) << "read reached unexpected EOF.";
            return -1;
        }
        so_far += static_cast<size_t>(r);
    }
    return 0;
}

int write_all(int fd, const uint8_t* data, size_t size) {
    return write_all(fd, data, size, nullptr);
}

int write_all(int fd, const uint8_t* data, size_t size, size_t* done) {
    size_t written = 0;
    if (done != nullptr) *done = 0;
    while (written < size) {
        ssize_t w = ota_write(fd, data + written, size - written);
        if (w == -1) {
            if (errno == EINTR) continue;
            PLOG(ERROR) << "write failed";
            return -1;
        }
        if (w == 0) {  // a write that makes no progress would loop forever
            errno = ENOSPC;
            PLOG(ERROR) << "write failed";
            return -1;
        }
        written += static_cast<size_t>(w);
        if (done != nullptr) *done = written;
    }
    return 0;
}

BackgroundFlush::~BackgroundFlush() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
        wake_.notify_all();
    }
    thread_.join();
}

void BackgroundFlush::Open(const std::string& path) {
    fd_.reset(TEMP_FAILURE_RETRY(open(path.c_str(), O_RDONLY | O_CLOEXEC)));
}

void BackgroundFlush::Request() {
    if (fd_.get() == -1) return;
    std::lock_guard<std::mutex> guard(lock_);
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            fd_.reset();  // no thread to be had: the commands' own flushes do it all
            return;
        }
    }
    wanted_ = true;
    wake_.notify_all();
}

int BackgroundFlush::Fsync(int fd) {
    int failed = 0;
    {
        std::unique_lock<std::mutex> guard(lock_);
        wake_.wait(guard, [this] { return !wanted_ && !running_; });
        failed = error_;
        error_ = 0;
    }
    int r = ota_fsync(fd);
    if (r == 0 && failed != 0) {
        errno = failed;
        r = -1;
    }
    return r;
}

unsigned BackgroundFlush::Done() {
    std::lock_guard<std::mutex> guard(lock_);
    return done_;
}

void BackgroundFlush::Run() {
    std::unique_lock<std::mutex> guard(lock_);
    while (true) {
        wake_.wait(guard, [this] { return wanted_ || stop_; });
        if (stop_) return;
        wanted_ = false;
        running_ = true;
        guard.unlock();
        int r = fdatasync(fd_.get());
        int err = errno;
        guard.lock();
        running_ = false;
        if (r == -1 && error_ == 0) error_ = err;
        ++done_;
        wake_.notify_all();
    }
}
