#include "driver/update_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/volumes.h"

namespace {

void tell_ignored(const char* path) {
    printf("%s: not a regular file or folder, ignored\n", path);
}

}  // namespace

SourceKind update_source_kind(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0) return SourceKind::Missing;
    if (S_ISREG(st.st_mode)) return SourceKind::File;
    if (S_ISDIR(st.st_mode)) return SourceKind::Directory;
    tell_ignored(path);
    return SourceKind::Other;
}

bool is_update_file(const char* path) { return update_source_kind(path) == SourceKind::File; }

bool is_update_dir(const char* path) { return update_source_kind(path) == SourceKind::Directory; }

int open_update_file(const char* path) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1) {
        // A link refused by O_NOFOLLOW, or a name that is not there.
        if (errno == ELOOP) {
            tell_ignored(path);
            errno = EINVAL;
        }
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        tell_ignored(path);
        errno = EINVAL;
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

FILE* fopen_update_file(const char* path) {
    int fd = open_update_file(path);
    if (fd == -1) return nullptr;
    FILE* f = fdopen(fd, "rb");
    if (f == nullptr) {
        int e = errno;
        close(fd);
        errno = e;
    }
    return f;
}

int mount_target_volume(const char* path) {
    if (ensure_path_mounted(path) == 0) return 0;
    printf("can't mount the volume of %s\n", path);
    return -1;
}
