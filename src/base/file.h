// Whole-file and exact-length I/O, path helpers and temporary files and
// folders for tests.  Reads and writes retry interrupted calls.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "base/unique_fd.h"  // the descriptor helpers come with it

namespace base {

// Reads to end of file; false on a read error (content then holds what came).
bool ReadFdToString(int fd, std::string* content);
// Without follow_symlinks a symbolic link at `path` is refused (O_NOFOLLOW).
bool ReadFileToString(const std::string& path, std::string* content, bool follow_symlinks = false);

bool WriteStringToFd(const std::string& content, int fd);
// Creates or truncates `path` (mode 0666 less the umask); a failed write
// removes the file again.
bool WriteStringToFile(const std::string& content, const std::string& path,
                       bool follow_symlinks = false);
// The same, and the file gets exactly `mode` and the owner and group given.
bool WriteStringToFile(const std::string& content, const std::string& path, mode_t mode,
                       uid_t owner, gid_t group, bool follow_symlinks = false);

// Exactly byte_count bytes or false (an end of file is a failure, errno then
// unchanged).
bool ReadFully(int fd, void* data, size_t byte_count);
bool ReadFullyAtOffset(int fd, void* data, size_t byte_count, off64_t offset);
bool WriteFully(int fd, const void* data, size_t byte_count);

// dirname(3) and basename(3) of a copy: "a" -> ".", "/a/b/" -> "/a", "/" -> "/".
std::string Dirname(const std::string& path);
std::string Basename(const std::string& path);

}  // namespace base

// A new empty folder under $TMPDIR (else /tmp), removed with its contents
// when the object goes.
class TemporaryDir {
  public:
    TemporaryDir();
    ~TemporaryDir();
    TemporaryDir(const TemporaryDir&) = delete;
    TemporaryDir& operator=(const TemporaryDir&) = delete;
    void DoNotRemove() { remove_ = false; }
    char path[1024];

  private:
    bool remove_ = true;
};

// A new empty file under $TMPDIR (else /tmp), open read-write as fd; closed
// and removed when the object goes.
class TemporaryFile {
  public:
    TemporaryFile();
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    // Keeps the file; the descriptor is still closed.
    void DoNotRemove() { remove_ = false; }
    // Gives the descriptor up (not closed by the destructor).
    int release() {
        int result = fd;
        fd = -1;
        return result;
    }
    int fd = -1;
    char path[1024];

  private:
    bool remove_ = true;
};
