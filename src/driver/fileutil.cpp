#include "driver/fileutil.h"

#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/mapping.h"
#include "driver/runstate.h"

char* read_file(const char* name, size_t* size) {
    // Without blocking: a FIFO of that name is refused, not waited for.
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        printf("fstat failed for '%s'\n", name);
        close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        printf("%s: not a regular file, ignored\n", name);
        close(fd);
        return nullptr;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        printf("skipping insecure file '%s'\n", name);
        close(fd);
        return nullptr;
    }
    off_t len = lseek(fd, 0, SEEK_END);
    if (len < 0 || lseek(fd, 0, SEEK_SET) != 0 ||
        static_cast<uint64_t>(len) > SIZE_MAX - 2) {
        close(fd);
        return nullptr;
    }
    char* buf = static_cast<char*>(malloc(static_cast<size_t>(len) + 2));
    if (buf == nullptr) {
        close(fd);
        return nullptr;
    }
    ssize_t got = read(fd, buf, static_cast<size_t>(len));
    close(fd);
    if (got != len) {
        free(buf);
        return nullptr;
    }
    buf[len] = '\n';
    buf[len + 1] = '\0';
    if (size != nullptr) *size = static_cast<size_t>(len);
    return buf;
}

static char* dup_or_null(const char* s) { return s != nullptr ? strdup(s) : nullptr; }

char* getfileprop(const char* name, const char* key, const char* def) {
    char* buf = read_file(name, nullptr);
    if (buf == nullptr) return dup_or_null(def);
    char* result = nullptr;
    bool found = false;
    // Without this test an empty key would match a line such as "=x".
    if (key != nullptr && key[0] != '\0') {
        char* line = buf;
        char* eol;
        // A zero byte inside the file ends the text there.
        while (!found && (eol = strchr(line, '\n')) != nullptr) {
            *eol = '\0';
            char* p = line;
            // Moves on before the continues below, which would otherwise see the same line again.
            line = eol + 1;
            while (isspace(static_cast<unsigned char>(*p))) ++p;
            if (*p == '#') continue;
            char* end = p + strlen(p);
            while (end > p && isspace(static_cast<unsigned char>(end[-1]))) *--end = '\0';
            // The first equals sign splits the line: "a=b=c" gives key a and value "b=c".
            char* eq = strchr(p, '=');
            if (eq == nullptr) continue;
            char* kend = eq;
            while (kend > p && isspace(static_cast<unsigned char>(kend[-1]))) --kend;
            *kend = '\0';
            char* value = eq + 1;
            while (isspace(static_cast<unsigned char>(*value))) ++value;
            if (strcmp(p, key) == 0) {
                result = strdup(value);
                found = true;
            }
        }
    }
    free(buf);
    // A key with an empty value returns "", not the default, because found decides.
    return found ? result : dup_or_null(def);
}

int SetPersistProperty(const char* name, const char* value) {
    dirCreateHierarchy(name, 0777, nullptr, true, sehandle);
    FILE* fp = fopen(name, "w+e");
    if (fp != nullptr) {
        fputs(value, fp);
        fclose(fp);
        sync();
        printf("SetPersistProperty:%s,%s \n ", name, value);
    }
    printf("SetPersistProperty exit . \n");
    return 0;
}

int64_t fd_size(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    // st_size does not give a block device's capacity, so the kernel is asked; a size above
    // INT64_MAX would turn negative in the cast.
    if (S_ISBLK(st.st_mode)) {
        uint64_t sz = 0;
        if (ioctl(fd, BLKGETSIZE64, &sz) != 0 || sz > INT64_MAX) return -1;
        return static_cast<int64_t>(sz);
    }
    return st.st_size;
}

int64_t getdirsize(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0) {
        printf("%s stat error !", path);
        return -1;
    }
    // lstat does not follow links, so a link to a parent directory cannot cause endless recursion.
    if (!S_ISDIR(st.st_mode)) return st.st_blocks;

    DIR* dir = opendir(path);
    if (dir == nullptr) return 0;
    // From here a relative path would resolve inside the directory itself, so callers need to pass
    // an absolute one.
    if (chdir(path) != 0) {
        closedir(dir);
        return -2;
    }
    int64_t total = st.st_blocks;
    struct dirent* de;
    while ((de = readdir(dir)) != nullptr) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
        char child[1524];
        int n = snprintf(child, sizeof(child), "%s/%s", path, de->d_name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(child)) {
            // Does not fit: counted as a path that cannot be examined.
            printf("%s/%s path too long !", path, de->d_name);
            total += -1;
            continue;
        }
        total += getdirsize(child);
    }
    closedir(dir);
    return total;
}
