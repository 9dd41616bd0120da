#include "driver/update_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/file.h"
#include "driver/volumes.h"
#include "platform/selinux.h"

namespace {

void tell_ignored(const char* path) {
    printf("%s: not a regular file or folder, ignored\n", path);
}

// "copy: WHAT PATH: the error" on the console.
void tell_copy_failure(const char* what, const std::string& path) {
    printf("copy: %s %s: %s\n", what, path.c_str(), strerror(errno));
}

enum class CopyEnd { Done, ReadFailed, WriteFailed };

// The bytes of `in` to `out`, `size` at a time through `buf`; which side
// failed, if one did (errno tells why).
CopyEnd copy_bytes(int in, int out, char* buf, size_t size) {
    for (;;) {
        ssize_t n = TEMP_FAILURE_RETRY(read(in, buf, size));
        if (n == 0) return CopyEnd::Done;
        if (n < 0) return CopyEnd::ReadFailed;
        if (!base::WriteFully(out, buf, static_cast<size_t>(n))) return CopyEnd::WriteFailed;
    }
}

// One tree copy: the chunk buffer, the umask that new entries obey, and
// whether an entry failed.
class TreeCopy {
  public:
    TreeCopy() : buf_(kChunk) {
        umask_ = umask(0);
        umask(umask_);
    }

    // The entry `name` of the folder `dirfd` (or a path, with AT_FDCWD),
    // shown as `src`, copied as `dst`.
    void Entry(int dirfd, const char* name, const std::string& src, const std::string& dst) {
        struct stat st;
        if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail("can't stat", src);
        if (S_ISDIR(st.st_mode)) {
            int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd == -1) return Fail("can't open", src);
            return Folder(fd, st, src, dst);
        }
        if (!S_ISREG(st.st_mode)) return tell_ignored(src.c_str());
        // Without blocking: the entry may have been swapped for a FIFO since.
        int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd == -1) return Fail("can't open", src);
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            return tell_ignored(src.c_str());
        }
        File(fd, st, src, dst);
        close(fd);
    }

    // What the folder `fd` holds, each entry into `dst` (`all`: also the
    // names beginning with "."); false when there was nothing to copy.
    bool Contents(int fd, const std::string& src, const std::string& dst, bool all) {
        DIR* d = fdopendir(fd);
        if (d == nullptr) {
            close(fd);
            Fail("can't read", src);
            return true;
        }
        std::vector<std::string> names;
        errno = 0;
        while (dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
            if (!all && e->d_name[0] == '.') continue;
            names.emplace_back(e->d_name);
        }
        if (errno != 0) Fail("can't read", src);
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) Entry(dirfd(d), n.c_str(), src + "/" + n, dst + "/" + n);
        closedir(d);
        return !names.empty();
    }

    int result() const { return failed_ ? 1 : 0; }

    void Fail(const char* what, const std::string& path) {
        tell_copy_failure(what, path);
        failed_ = true;
    }

  private:
    static constexpr size_t kChunk = 1 << 20;

    // Makes room for a new entry at `dst`: a link, FIFO, socket or device
    // node there is removed; false when a folder (for a file) or a regular
    // file (for a folder) is in the way.
    bool Clear(const std::string& dst, bool for_folder, bool* exists) {
        struct stat st;
        *exists = false;
        if (lstat(dst.c_str(), &st) != 0) return true;
        if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
            *exists = true;
            if (S_ISDIR(st.st_mode) == for_folder) return true;
            errno = S_ISDIR(st.st_mode) ? EISDIR : ENOTDIR;
            return false;
        }
        if (unlink(dst.c_str()) != 0) return false;
        return true;
    }

    void Folder(int fd, const struct stat& st, const std::string& src, const std::string& dst) {
        bool exists;
        if (!Clear(dst, true, &exists)) {
            close(fd);
            return Fail("can't make folder", dst);
        }
        const mode_t mode = st.st_mode & 07777 & ~umask_;
        // Writable for us while it fills, its own bits afterwards.
        if (!exists && mkdir(dst.c_str(), mode | S_IRWXU) != 0) {
            close(fd);
            return Fail("can't make folder", dst);
        }
        Contents(fd, src, dst, true);
        if (!exists && chmod(dst.c_str(), mode) != 0) Fail("can't set the mode of", dst);
    }

    void File(int in, const struct stat& st, const std::string& src, const std::string& dst) {
        bool exists;
        if (!Clear(dst, false, &exists)) return Fail("can't write", dst);
        int out = -1;
        if (exists) out = open(dst.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        if (out == -1) {
            if (exists) unlink(dst.c_str());  // as cp -f does
            out = open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       st.st_mode & 07777);
        }
        if (out == -1) return Fail("can't write", dst);
        switch (copy_bytes(in, out, buf_.data(), buf_.size())) {
            case CopyEnd::Done:
                break;
            case CopyEnd::ReadFailed:
                Fail("can't read", src);
                break;
            case CopyEnd::WriteFailed:
                close(out);
                return Fail("can't write", dst);
        }
        if (close(out) != 0) Fail("can't write", dst);
    }

    std::vector<char> buf_;
    mode_t umask_;
    bool failed_ = false;
};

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

bool is_update_source(const char* path) {
    SourceKind k = update_source_kind(path);
    return k == SourceKind::File || k == SourceKind::Directory;
}

namespace {

int open_update(const char* path, int access_mode) {
    int fd = open(path, access_mode | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1) {
        // A link refused by O_NOFOLLOW, a socket (ENXIO), or a name that is
        // not there.
        if (errno == ELOOP || errno == ENXIO) {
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

}  // namespace

int open_update_file(const char* path) { return open_update(path, O_RDONLY); }

int open_update_file_rw(const char* path) { return open_update(path, O_RDWR); }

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

int copy_update_tree(const char* src, const char* dst) {
    TreeCopy copy;
    copy.Entry(AT_FDCWD, src, src, dst);
    return copy.result();
}

int copy_update_entries(const char* src, const char* dst_dir) {
    TreeCopy copy;
    struct stat st;
    int fd = -1;
    if (lstat(src, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            fd = open(src, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        } else {
            errno = ENOTDIR;
        }
    }
    if (fd == -1) {
        copy.Fail("can't read", src);
        return copy.result();
    }
    if (!copy.Contents(fd, src, dst_dir, false)) {
        errno = ENOENT;
        copy.Fail("nothing to copy in", src);
    }
    return copy.result();
}

namespace {

constexpr size_t kReplaceChunk = 1 << 16;

int replace_failed(const char* what, const std::string& path, const std::string& tmp) {
    int e = errno;
    tell_copy_failure(what, path);
    if (!tmp.empty()) unlink(tmp.c_str());
    errno = e;
    return 1;
}

bool out_of_room(int e) { return e == ENOSPC || e == EDQUOT; }

struct FreeCon {
    void operator()(char* con) const { freecon(con); }
};
using Label = std::unique_ptr<char, FreeCon>;

// What a replacement puts in place: the bytes of an open regular file (read
// from its start), or bytes in memory.
struct NewBytes {
    int fd = -1;
    const char* name = nullptr;  // the file's, for a read failure
    const std::string* bytes = nullptr;
};

// Releases what a failed reservation took past the end of `fd`, and gives
// the file back its times.
void release_reservation(int fd, const struct stat& st) {
    if (ftruncate(fd, st.st_size) != 0) return;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(fd, times);
}

// Room for `length` bytes in the file `fd` of `st`, taken before a byte of
// it changes; false (errno) when there is none.
bool reserve(int fd, const struct stat& st, off_t length) {
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length) == 0) return true;
    int e = errno;
    if (e != EOPNOTSUPP && e != ENOSYS) {
        release_reservation(fd, st);
        errno = e;
        return false;
    }
    // No reservation here: count only the blocks free to everyone, which
    // never exceed what a write can use (the free count does).
    struct statfs sf;
    if (fstatfs(fd, &sf) != 0) return false;
    const uint64_t block = sf.f_bsize > 0 ? static_cast<uint64_t>(sf.f_bsize) : 4096;
    const uint64_t want = (static_cast<uint64_t>(length) + block - 1) / block * block;
    const uint64_t held = static_cast<uint64_t>(st.st_blocks) * 512;
    if (want > held && want - held > static_cast<uint64_t>(sf.f_bavail) * block) {
        errno = ENOSPC;
        return false;
    }
    return true;
}

// The fallback when the temporary copy found no room: the regular file
// `dst` (still the `old` one) rewritten in place with the new bytes.  The
// room is taken first, so no room leaves the file as it was; once writing
// starts, a power cut can leave it part old, part new, which only a full
// volume risks, since the atomic replacement is tried first.  `failure` is
// the line of the temporary's failure, told when there is no room.
int rewrite_in_place(const NewBytes& src, const char* dst, const struct stat& old,
                     const std::string& failure) {
    base::unique_fd out(open(dst, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (out == -1 || fstat(out, &st) != 0) return replace_failed("can't write", dst, "");
    if (!S_ISREG(st.st_mode) || st.st_dev != old.st_dev || st.st_ino != old.st_ino) {
        errno = EBUSY;  // swapped since
        return replace_failed("can't write", dst, "");
    }
    // The whole new file in memory before the old one changes, so that a
    // read error on the stick cannot leave it half written.
    std::string held;
    const std::string* bytes = src.bytes;
    if (bytes == nullptr) {
        bool read = false;
        errno = 0;
        try {
            read = lseek(src.fd, 0, SEEK_SET) == 0 && base::ReadFdToString(src.fd, &held);
        } catch (const std::bad_alloc&) {
            errno = ENOMEM;
        }
        if (!read) {
            if (errno == 0) errno = EIO;
            return replace_failed("can't read", src.name, "");
        }
        bytes = &held;
    }
    const off_t length = static_cast<off_t>(bytes->size());
    if (!reserve(out, st, length)) {
        int e = errno;
        if (out_of_room(e)) {
            printf("%s", failure.c_str());
            errno = e;
            return 1;
        }
        return replace_failed("can't make room in", dst, "");
    }
    if (lseek(out, 0, SEEK_SET) != 0 || !base::WriteFully(out, bytes->data(), bytes->size()) ||
        ftruncate(out, length) != 0 || fsync(out) != 0 || close(out.release()) != 0) {
        return replace_failed("can't write", dst, "");
    }
    return 0;
}

// The bytes of `src` to "<dst>.tmp", then renamed over `dst` with the old
// file's owner, group, mode and label; a new file is made with `mode` less
// the umask.  With `in_place`, a temporary that finds no room falls back to
// rewriting the old file.
int replace_with(const NewBytes& src, mode_t mode, const char* dst, bool in_place) {
    const std::string target = dst;
    const std::string tmp = target + ".tmp";
    struct stat old;
    bool has_old = false;
    if (lstat(dst, &old) == 0) {
        if (S_ISDIR(old.st_mode)) {
            errno = EISDIR;
            return replace_failed("can't write", target, tmp);
        }
        has_old = S_ISREG(old.st_mode);
    } else if (errno != ENOENT) {
        return replace_failed("can't stat", target, tmp);
    }
    Label label;
    if (has_old) {
        char* con = nullptr;
        if (platform_lgetfilecon(dst, &con) >= 0) {
            label.reset(con);
        } else if (errno != ENODATA && errno != ENOTSUP) {
            return replace_failed("can't read the label of", target, tmp);
        }
    }
    std::unique_ptr<char[]> buf;
    if (src.bytes == nullptr) {
        buf.reset(new (std::nothrow) char[kReplaceChunk]);
        if (!buf) {
            errno = ENOMEM;
            return replace_failed("can't copy", src.name, tmp);
        }
    }

    // The temporary's failures: with no room, the fallback may still find
    // it in the old file.
    auto tmp_failed = [&](const char* what) {
        int e = errno;
        if (!(in_place && has_old && out_of_room(e))) return replace_failed(what, tmp, tmp);
        // From here on a power cut can leave the old file part old, part
        // new: the price of a volume too full for the atomic replacement.
        unlink(tmp.c_str());
        std::string line = "copy: " + std::string(what) + " " + tmp + ": " + strerror(e) + "\n";
        return rewrite_in_place(src, dst, old, line);
    };

    // A leftover of an earlier run (a link, say) goes; the new one is ours alone.
    if (unlink(tmp.c_str()) != 0 && errno != ENOENT) return replace_failed("can't write", tmp, tmp);
    base::unique_fd out(
            open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
    if (out == -1) return tmp_failed("can't write");
    if (src.bytes != nullptr) {
        if (!base::WriteFully(out, src.bytes->data(), src.bytes->size())) {
            out.reset();
            return tmp_failed("can't write");
        }
    } else {
        switch (copy_bytes(src.fd, out, buf.get(), kReplaceChunk)) {
            case CopyEnd::Done:
                break;
            case CopyEnd::ReadFailed:
                return replace_failed("can't read", src.name, tmp);
            case CopyEnd::WriteFailed:
                out.reset();
                return tmp_failed("can't write");
        }
    }
    // The owner first: a change of owner clears the set-id bits.
    if (has_old &&
        (fchown(out, old.st_uid, old.st_gid) != 0 || fchmod(out, old.st_mode & 07777) != 0)) {
        return replace_failed("can't set the owner and mode of", tmp, tmp);
    }
    // A new inode has the folder's label, not the old file's.
    if (label && platform_lsetfilecon(tmp.c_str(), label.get()) != 0) {
        out.reset();
        return tmp_failed("can't set the label of");
    }
    // On the disk before the name points at it: after a power cut the
    // target is the old file or the whole new one.
    if (fsync(out) != 0) {
        out.reset();
        return tmp_failed("can't write");
    }
    if (close(out.release()) != 0) return tmp_failed("can't write");
    if (rename(tmp.c_str(), dst) != 0) return replace_failed("can't rename", tmp, tmp);
    return 0;
}

int replace_from_file(const char* src, const char* dst, bool in_place) {
    base::unique_fd in(open_update_file(src));
    struct stat st;
    if (in == -1 || fstat(in, &st) != 0) {
        return replace_failed("can't read", src, std::string(dst) + ".tmp");
    }
    NewBytes bytes;
    bytes.fd = in.get();
    bytes.name = src;
    return replace_with(bytes, st.st_mode, dst, in_place);
}

}  // namespace

int replace_file(const char* src, const char* dst) { return replace_from_file(src, dst, false); }

int replace_file_or_rewrite(const char* src, const char* dst) {
    return replace_from_file(src, dst, true);
}

int replace_file_with_bytes(const char* dst, const std::string& bytes) {
    NewBytes b;
    b.bytes = &bytes;
    return replace_with(b, 0644, dst, false);
}

bool read_file_upto(const char* path, size_t limit, std::string* bytes) {
    bytes->clear();
    base::unique_fd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (fd == -1 || fstat(fd, &st) != 0) return false;
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limit) return false;
    // The size read, not the one stated, is what counts.
    try {
        if (base::ReadFdToString(fd, bytes) && bytes->size() <= limit) return true;
    } catch (const std::bad_alloc&) {
    }
    bytes->clear();
    return false;
}

bool same_file_bytes(const char* a, const char* b) {
    base::unique_fd fa(open(a, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    base::unique_fd fb(open(b, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat sa, sb;
    if (fa == -1 || fb == -1 || fstat(fa, &sa) != 0 || fstat(fb, &sb) != 0) return false;
    if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
    std::string ca, cb;
    return base::ReadFdToString(fa, &ca) && base::ReadFdToString(fb, &cb) && ca == cb;
}
