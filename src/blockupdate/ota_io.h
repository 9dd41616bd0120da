// File I/O of the block updater: open/close/read/write/fsync wrappers that
// remember which path each descriptor was opened with, and exact-length
// seek, read and write helpers that retry interrupted and short calls.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "base/unique_fd.h"

int ota_open(const char* path, int flags);
int ota_open(const char* path, int flags, mode_t mode);
// ota_open, again while the call is interrupted (EINTR).
int ota_open_retry(const char* path, int flags, mode_t mode = 0);
// A file of the update medium for reading: only a regular file, opened
// without blocking or following a link (open_update_file); -1 otherwise.
int ota_open_source(const char* path);
ssize_t ota_read(int fd, void* buf, size_t count);
ssize_t ota_write(int fd, const void* buf, size_t count);
int ota_fsync(int fd);
int __ota_close(int fd);

struct OtaCloser {
    static void Close(int fd) { __ota_close(fd); }
};
// An owned descriptor: released through __ota_close.
using unique_fd = base::unique_fd_impl<OtaCloser>;
int ota_close(unique_fd& fd);

// The fault-injection test; no update package carries fault markers, so it
// never fires.
bool should_fault_inject(const char* name);

bool check_lseek(int fd, off64_t offset);
int read_all(int fd, uint8_t* data, size_t size);
int write_all(int fd, const uint8_t* data, size_t size);
// The same; *done receives the bytes that went through, also on failure.
int write_all(int fd, const uint8_t* data, size_t size, size_t* done);

// Flushes a device on a thread of its own while the update goes on writing
// to it, so that the flush at the end of a long command finds little left
// (where the storage's own flush, not the writing, is what takes long).
// It flushes through a descriptor of its own: a write-back error that its
// flush meets is still reported to the update's own flush on its own
// descriptor, and where an older kernel tells only the first flush of a
// failure, the update's flush goes through Fsync, which reports a failed
// background flush as its own.
class BackgroundFlush {
  public:
    BackgroundFlush() = default;
    BackgroundFlush(const BackgroundFlush&) = delete;
    BackgroundFlush& operator=(const BackgroundFlush&) = delete;
    // Waits for a flush under way.
    ~BackgroundFlush();
    // The device to flush; without it (or when it cannot be opened) a
    // request does nothing.
    void Open(const std::string& path);
    // Starts a flush (one more, when one is under way).
    void Request();
    // fsync(fd) once any flush under way here has ended: 0, or -1 with
    // errno when it failed or a background flush since the last call did.
    int Fsync(int fd);
    // Flushes finished so far.
    unsigned Done();

  private:
    void Run();

    unique_fd fd_;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool wanted_ = false;  // guarded by lock_
    bool running_ = false; // guarded by lock_
    int error_ = 0;        // errno of a failed flush not yet reported; guarded by lock_
    bool stop_ = false;    // guarded by lock_
    unsigned done_ = 0;    // guarded by lock_
};
