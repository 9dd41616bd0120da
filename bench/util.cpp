#include "util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace bench {

void say(const char* fmt, ...) {
    // Longer messages are cut to 1023 bytes.
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // One write, so that lines of concurrent processes do not mix.
    std::string line = std::string("bench: ") + text + "\n";
    ssize_t ignored = write(2, line.data(), line.size());
    (void)ignored;
}

// write may take only part of the data, so the rest is offered again from the new position. A
// result of 0 counts as failure, since retrying might never end.
static bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool write_file(const std::string& path, const std::string& data, unsigned mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = write_all(fd, data.data(), data.size());
    // open applies the umask and leaves the mode of an existing file alone; fchmod sets it
    // exactly.
    if (fchmod(fd, mode) != 0) ok = false;
    // Some file systems report a failed write only at close.
    if (close(fd) != 0) ok = false;
    return ok;
}

bool read_file(const std::string& path, std::string* data) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    data->clear();
    char buf[65536];
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            close(fd);
            return false;
        }
        if (r == 0) break;
        data->append(buf, static_cast<size_t>(r));
    }
    close(fd);
    return true;
}

bool is_dir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st;
    // With lstat a link whose target is missing still exists, whereas is_dir follows links.
    return lstat(path.c_str(), &st) == 0;
}

// For /a/b/c, missing parents get 0755 and only c gets `mode`. EEXIST is accepted because another
// process may make the folder in the meantime; the last is_dir then turns down a plain file of
// that name.
bool make_dirs(const std::string& path, unsigned mode) {
    if (path.empty() || is_dir(path)) return true;
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !make_dirs(path.substr(0, slash), 0755))
        return false;
    return (mkdir(path.c_str(), mode) == 0 || errno == EEXIST) && is_dir(path);
}

bool remove_tree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0;
    DIR* d = opendir(path.c_str());
    if (!d) return false;
    bool ok = true;
    while (struct dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        // The call stands before ok, so that one failure does not keep the other entries from
        // being removed. copy_tree has the reverse order and stops copying.
        ok = remove_tree(path + "/" + e->d_name) && ok;
    }
    closedir(d);
    return rmdir(path.c_str()) == 0 && ok;
}

// a gives ".", /a gives / and /a/b gives /a.
std::string dir_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string real_path(const std::string& path) {
    char buf[PATH_MAX];
    if (!realpath(path.c_str(), buf)) return std::string();
    return buf;
}

std::string self_dir() { return dir_of(real_path("/proc/self/exe")); }

// Copies the data runs at equal offsets. For a 16 MiB image with data only in its first 4096
// bytes, the run 0 to 4096 is copied, the next SEEK_DATA fails with ENXIO, and ftruncate sets the
// full length. `to` must start out empty, or old bytes would show in the holes.
bool copy_sparse(int from, int to) {
    struct stat st;
    if (fstat(from, &st) != 0) return false;
    off_t pos = 0;
    while (pos < st.st_size) {
        off_t data = lseek(from, pos, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // only a hole is left
            return false;
        }
        // The end of the file counts as a hole, so this works for the last run too.
        off_t hole = lseek(from, data, SEEK_HOLE);
        if (hole < 0) return false;
        loff_t in = data, out = data;
        while (in < hole) {
            ssize_t n = copy_file_range(from, &in, to, &out, static_cast<size_t>(hole - in), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
        }
        pos = hole;
    }
    return ftruncate(to, st.st_size) == 0;
}

bool copy_tree(const std::string& from, const std::string& to) {
    struct stat st;
    if (lstat(from.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
        if (mkdir(to.c_str(), st.st_mode & 07777) != 0 && errno != EEXIST) return false;
        DIR* d = opendir(from.c_str());
        if (!d) return false;
        bool ok = true;
        while (struct dirent* e = readdir(d)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            ok = ok && copy_tree(from + "/" + e->d_name, to + "/" + e->d_name);
        }
        closedir(d);
        // mkdir applied the umask; the copy keeps the source's mode.
        return ok && chmod(to.c_str(), st.st_mode & 07777) == 0;
    }
    if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        // The target is copied as text, so links such as /.bin/updater keep their meaning inside
        // the unit.
        ssize_t n = readlink(from.c_str(), target, sizeof target - 1);
        if (n < 0) return false;
        target[n] = 0;
        return symlink(target, to.c_str()) == 0;
    }
    if (S_ISREG(st.st_mode)) {
        int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) return false;
        int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
        bool ok = out >= 0 && copy_sparse(in, out) && fchmod(out, st.st_mode & 07777) == 0;
        if (out >= 0 && close(out) != 0) ok = false;
        close(in);
        return ok;
    }
    return mknod(to.c_str(), st.st_mode, st.st_rdev) == 0;
}

// argv[0] must be a path, since execv does not search PATH. 127 can mean that exec failed; -1
// means that fork or waitpid failed or a signal ended the child.
int run_host(const std::vector<std::string>& argv, bool quiet) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (quiet) {
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0) {
                dup2(null, 1);
                dup2(null, 2);
            }
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// n separators give n + 1 items, so empty text gives one empty item.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(sep, start);
        out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return out;
}

bool parse_seconds(const char* text, double* seconds) {
    char* end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    // !(v > 0) also turns down NaN. 604800, a full week, is still accepted; 1.5s fails because
    // strtod stops at the s.
    if (errno != 0 || end == text || *end != 0 || !(v > 0) || v > 86400 * 7) return false;
    *seconds = v;
    return true;
}

double now_s() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace bench
