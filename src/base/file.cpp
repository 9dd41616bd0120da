#include "base/file.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <vector>

#include "base/logging.h"
#include "base/unique_fd.h"

namespace base {
namespace {

// Removes a file whose write failed, keeping the write's errno.
bool clean_up_after_failed_write(const std::string& path) {
    int saved_errno = errno;
    unlink(path.c_str());
    errno = saved_errno;
    return false;
}

}  // namespace

bool ReadFdToString(int fd, std::string* content) {
    content->clear();
    struct stat st;
    if (fstat(fd, &st) != -1 && st.st_size > 0 && static_cast<uint64_t>(st.st_size) < (1u << 30)) {
        content->reserve(static_cast<size_t>(st.st_size));
    }
    char buf[8192];
    ssize_t n;
    while ((n = TEMP_FAILURE_RETRY(read(fd, buf, sizeof(buf)))) > 0) {
        content->append(buf, static_cast<size_t>(n));
    }
    return n == 0;
}

bool ReadFileToString(const std::string& path, std::string* content, bool follow_symlinks) {
    int flags = O_RDONLY | O_CLOEXEC | (follow_symlinks ? 0 : O_NOFOLLOW);
    unique_fd fd(TEMP_FAILURE_RETRY(open(path.c_str(), flags)));
    if (fd == -1) return false;
    return ReadFdToString(fd, content);
}

bool WriteStringToFd(const std::string& content, int fd) {
    return WriteFully(fd, content.data(), content.size());
}

bool WriteStringToFile(const std::string& content, const std::string& path, bool follow_symlinks) {
    int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (follow_symlinks ? 0 : O_NOFOLLOW);
    unique_fd fd(TEMP_FAILURE_RETRY(open(path.c_str(), flags, 0666)));
    if (fd == -1) return false;
    return WriteStringToFd(content, fd) || clean_up_after_failed_write(path);
}

bool WriteStringToFile(const std::string& content, const std::string& path, mode_t mode,
                       uid_t owner, gid_t group, bool follow_symlinks) {
    int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (follow_symlinks ? 0 : O_NOFOLLOW);
    unique_fd fd(TEMP_FAILURE_RETRY(open(path.c_str(), flags, mode)));
    if (fd == -1) {
        PLOG(ERROR) << "WriteStringToFile: open " << path << " failed";
        return false;
    }
    // The creation mode is reduced by the umask, and an existing file keeps
    // its own: set both exactly.
    if (fchmod(fd, mode) == -1) {
        PLOG(ERROR) << "WriteStringToFile: fchmod " << path << " failed";
        return clean_up_after_failed_write(path);
    }
    if (fchown(fd, owner, group) == -1) {
        PLOG(ERROR) << "WriteStringToFile: fchown " << path << " failed";
        return clean_up_after_failed_write(path);
    }
    if (!WriteStringToFd(content, fd)) {
        PLOG(ERROR) << "WriteStringToFile: write " << path << " failed";
        return clean_up_after_failed_write(path);
    }
    return true;
}

bool ReadFully(int fd, void* data, size_t byte_count) {
    uint8_t* p = static_cast<uint8_t*>(data);
    size_t remaining = byte_count;
    while (remaining > 0) {
        ssize_t n = TEMP_FAILURE_RETRY(read(fd, p, remaining));
        if (n <= 0) return false;
        p += n;
        remaining -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadFullyAtOffset(int fd, void* data, size_t byte_count, off64_t offset) {
    uint8_t* p = static_cast<uint8_t*>(data);
    while (byte_count > 0) {
        ssize_t n = TEMP_FAILURE_RETRY(pread64(fd, p, byte_count, offset));
        if (n <= 0) return false;
        p += n;
        byte_count -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

bool WriteFully(int fd, const void* data, size_t byte_count) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t remaining = byte_count;
    while (remaining > 0) {
        ssize_t n = TEMP_FAILURE_RETRY(write(fd, p, remaining));
        if (n == -1) return false;
        if (n == 0) {  // no progress: trying again would never end
            errno = ENOSPC;
            return false;
        }
        p += n;
        remaining -= static_cast<size_t>(n);
    }
    return true;
}

std::string Dirname(const std::string& path) {
    std::vector<char> copy(path.begin(), path.end());
    copy.push_back('\0');
    return dirname(copy.data());
}

std::string Basename(const std::string& path) {
    std::vector<char> copy(path.begin(), path.end());
    copy.push_back('\0');
    return basename(copy.data());
}

}  // namespace base

namespace {

std::string temp_folder() {
    const char* t = getenv("TMPDIR");
    return t != nullptr && t[0] != '\0' ? t : "/tmp";
}

int remove_one(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

}  // namespace

TemporaryDir::TemporaryDir() {
    snprintf(path, sizeof(path), "%s/TemporaryDir-XXXXXX", temp_folder().c_str());
    if (mkdtemp(path) == nullptr) PLOG(FATAL) << "mkdtemp(" << path << ") failed";
}

TemporaryDir::~TemporaryDir() {
    if (remove_) nftw(path, remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

TemporaryFile::TemporaryFile() {
    snprintf(path, sizeof(path), "%s/TemporaryFile-XXXXXX", temp_folder().c_str());
    fd = mkstemp(path);
    if (fd == -1) PLOG(FATAL) << "mkstemp(" << path << ") failed";
}

TemporaryFile::~TemporaryFile() {
    if (fd != -1) close(fd);
    if (remove_) unlink(path);
}
