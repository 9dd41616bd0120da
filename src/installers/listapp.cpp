#include "installers/listapp.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/logging.h"

#include "installers/le32.h"

const char* listapp_owned_root = "/oem";

namespace {

constexpr size_t kRecordTail = 12;         // length, offset, marker after the path's NUL
constexpr int64_t kSmallestWithRecord = 25;

// Like pwrite, retried until all of `count` went through.
bool pwrite_all(int fd, const void* buf, size_t count, off_t offset) {
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    while (count > 0) {
        ssize_t n = pwrite(fd, p, count, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        offset += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

int64_t file_length(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    return st.st_size;
}

void empty_header(uint8_t* header) {
    put_le32(header + 0, kListAppMagic);
    put_le32(header + 4, kListAppHeaderSize);
    put_le32(header + 8, 0);
    put_le32(header + 12, 0);
}

// The u32 at a place of the index (whose length fits in size_t, so every
// place inside it does).
uint32_t le32_at(const std::vector<uint8_t>& file, int64_t at) {
    return le32(&file[static_cast<size_t>(at)]);
}

// The marker ending the last record before `end`: the u32 right before it,
// else the nearest one searched byte by byte from end - 5 down to 16; -1 when
// there is none.
int64_t find_marker(const std::vector<uint8_t>& file, int64_t end) {
    if (end - 4 >= static_cast<int64_t>(kListAppHeaderSize) && le32_at(file, end - 4) == kListAppMarker) {
        return end - 4;
    }
    for (int64_t p = end - 5; p >= static_cast<int64_t>(kListAppHeaderSize); --p) {
        if (le32_at(file, p) == kListAppMarker) return p;
    }
    return -1;
}

// A recorded path may be deleted only as what the installer records: a
// path below the owned folder without "." or ".." parts.
bool deletable(const char* path) {
    const size_t root = strlen(listapp_owned_root);
    if (strncmp(path, listapp_owned_root, root) != 0 || path[root] != '/') return false;
    if (path[root + 1] == '\0' || path[root + 1] == '/') return false;
    for (const char* part = path; *part != '\0';) {
        while (*part == '/') ++part;
        const size_t len = strcspn(part, "/");
        if ((len == 1 && part[0] == '.') || (len == 2 && part[0] == '.' && part[1] == '.')) return false;
        part += len;
    }
    return true;
}

int remove_one(const char* path, const struct stat*, int type, struct FTW*) {
    int r = (type == FTW_DP) ? rmdir(path) : unlink(path);
    if (r != 0) PLOG(WARNING) << "cannot remove " << path;
    return 0;  // go on: as much as possible goes
}

}  // namespace

int CreateListAppFile(const char* path, bool create) {
    int fd = -1;
    struct stat st;
    if (create && lstat(path, &st) != 0) {
        printf("%s", "CreateListAppFile ...");
        fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            printf("fail to create %s\n", path);
        } else {
            uint8_t header[kListAppHeaderSize];
            empty_header(header);
            if (!pwrite_all(fd, header, sizeof(header), 0)) PLOG(ERROR) << "cannot write the header of " << path;
        }
    } else {
        fd = open(path, O_RDWR | O_CLOEXEC);
    }
    printf("CreateListAppFile end...%d \n", fd);
    return fd;
}

void walk_list_app(int fd, const std::function<bool(const char* path, uint32_t offset)>& visit) {
    const int64_t length = file_length(fd);
    if (length < kSmallestWithRecord) return;
    // Offsets are 32 bits wide: a larger index cannot be one (nor fit in memory on the unit).
    if (static_cast<uint64_t>(length) > UINT32_MAX || static_cast<uint64_t>(length) >= SIZE_MAX) return;
    std::vector<uint8_t> file;
    try {
        file.resize(static_cast<size_t>(length) + 1);  // and a NUL after the last byte
    } catch (const std::exception&) {
        LOG(ERROR) << "no memory for an index of " << length << " bytes";
        return;
    }
    if (!base::ReadFullyAtOffset(fd, file.data(), static_cast<size_t>(length), 0)) return;
    file[static_cast<size_t>(length)] = 0;
    int64_t end = length;
    for (;;) {
        const int64_t marker = find_marker(file, end);
        if (marker < kSmallestWithRecord) return;
        const int64_t offset = le32_at(file, marker - 4);
        // A record starts before its own length field; anything else is
        // not a record (and would walk in circles).
        if (offset >= marker - 8) return;
        if (visit(reinterpret_cast<const char*>(&file[static_cast<size_t>(offset)]), static_cast<uint32_t>(offset)))
            return;
        if (offset - 4 <= static_cast<int64_t>(kListAppHeaderSize)) return;
        end = offset;
    }
}

int IsAppArreadyExist(int fd, const char* path, size_t n) {
    if (fd < 1 || path == nullptr || n == 0) {
        printf("IsAppArreadyExist error input %x %s %x \n", fd, path ? path : "(null)", static_cast<unsigned>(n));
        return 0;
    }
    bool found = false;
    walk_list_app(fd, [&](const char* recorded, uint32_t) {
        found = strcmp(recorded, path) == 0;
        return found;
    });
    return found ? 1 : 0;
}

int AddOne2ListFile(int fd, const char* path, size_t n) {
    // `n` must be the path's own length: n + 1 bytes are recorded as path and NUL.
    if (fd < 1 || path == nullptr || n == 0 || strnlen(path, n) != n || path[n] != '\0') {
        printf("AddOne2ListFile error input %x %s %x \n", fd, path ? path : "(null)", static_cast<unsigned>(n));
        return -1;
    }
    printf("AddOne2ListFile .%d.%d.%s\n", fd, static_cast<int>(n), path);
    uint8_t header[kListAppHeaderSize];
    if (!base::ReadFullyAtOffset(fd, header, sizeof(header), 0)) {
        // Shorter than its header (its creation was cut short): it holds no
        // record, so it gets the empty header before the first one.
        empty_header(header);
        if (!pwrite_all(fd, header, sizeof(header), 0)) PLOG(ERROR) << "cannot write the index header";
    }
    if (IsAppArreadyExist(fd, path, n)) {
        printf("%s", "AddOne2ListFile  AppArreadyExist in list file");
        return 0;
    }
    const int64_t end = file_length(fd);
    const uint64_t size = n + 1 + kRecordTail;
    if (end < 0 || static_cast<uint64_t>(end) + size > UINT32_MAX) {
        // The record's offset field is 32 bits wide.
        printf("AddOne2ListFile error input %x %s %x \n", fd, path, static_cast<unsigned>(n));
        return -1;
    }
    std::vector<uint8_t> record;
    try {
        record.resize(static_cast<size_t>(size));  // below 4 GiB: checked above
    } catch (const std::exception&) {
        return -1;
    }
    memcpy(record.data(), path, n + 1);
    put_le32(&record[n + 1], static_cast<uint32_t>(n + 1));
    put_le32(&record[n + 5], static_cast<uint32_t>(end));
    put_le32(&record[n + 9], kListAppMarker);
    put_le32(header + 4, le32(header + 4) + static_cast<uint32_t>(size));
    put_le32(header + 12, le32(header + 12) + 1);
    // A record that did not go in whole, or whose header did not follow, is
    // taken back, so that the header always counts the records there are.
    if (!pwrite_all(fd, record.data(), record.size(), end) || !pwrite_all(fd, header, sizeof(header), 0)) {
        int e = errno;
        PLOG(ERROR) << "cannot record " << path;
        if (ftruncate(fd, end) != 0) PLOG(ERROR) << "cannot take back the torn record";
        put_le32(header + 4, le32(header + 4) - static_cast<uint32_t>(size));
        put_le32(header + 12, le32(header + 12) - 1);
        pwrite_all(fd, header, sizeof(header), 0);
        errno = e;
        return -1;
    }
    return 0;
}

int remove_tree(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
    if (!S_ISDIR(st.st_mode)) return unlink(path) == 0 ? 0 : -1;
    nftw(path, remove_one, 16, FTW_DEPTH | FTW_PHYS);
    return lstat(path, &st) == 0 ? -1 : 0;
}

int CheckAndDeleteAllApk(int fd, const char* name) {
    // An empty name is in every path: taken as no name, so it deletes nothing.
    if (fd < 1 || name == nullptr || name[0] == '\0') {
        printf("IsAppArreadyExist error input %x %s %x \n", fd, name ? name : "(null)", 0u);
        return 0;
    }
    walk_list_app(fd, [&](const char* recorded, uint32_t) {
        struct stat st;
        if (strstr(recorded, name) == nullptr || lstat(recorded, &st) != 0) return false;
        if (!deletable(recorded)) {
            LOG(WARNING) << "index record not deleted, not a plain path below /oem: " << recorded;
            return false;
        }
        if (remove_tree(recorded) != 0) LOG(WARNING) << "could not delete all of " << recorded;
        return false;
    });
    return 0;
}
