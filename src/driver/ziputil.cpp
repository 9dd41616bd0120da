#include "driver/ziputil.h"

#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
#include "base/logging.h"
#include "base/strings.h"
#include "base/zip_archive.h"

#include "driver/mapping.h"

namespace {

constexpr size_t kSpareBytes = 20;
constexpr int kEntryFailed = -4;

// Names that would leave the target directory.
bool is_bad_entry_name(const std::string& name) {
    return base::StartsWith(name, "/") || base::StartsWith(name, "../") ||
           name.find("/../") != std::string::npos;
}

// A failure of the tree extraction: with `fatal` it ends the process (as
// unzip2dir's callers expect), otherwise it is told and gives -4.
struct Failure {
    bool fatal;
    int fail(int errnum, const std::string& message) const {
        if (fatal) error(1, errnum, "%s", message.c_str());
        fprintf(stderr, "%s%s%s\n", message.c_str(), errnum != 0 ? ": " : "", errnum != 0 ? strerror(errnum) : "");
        return kEntryFailed;
    }
};

// The permission bits of an entry's mode: set-user-ID, set-group-ID and
// sticky bits from an archive are never given to what it creates.
mode_t entry_permissions(const ZipEntry& entry) { return static_cast<mode_t>(entry.unix_mode & 0777); }

// Takes away what a failed extraction left in the file open on `fd`: the
// name when it still is that file, else (a link led elsewhere) at least the
// space it was given.
void discard_file(int fd, const std::string& name) {
    struct stat opened, named;
    if (fstat(fd, &opened) == 0 && lstat(name.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino) {
        unlink(name.c_str());
    } else {
        ftruncate(fd, 0);
    }
}

// Creates (or truncates) one file entry and extracts it; a failed
// extraction leaves no file behind (a lying size may have reserved most of
// the volume for it).
int extract_file(ZipArchiveHandle zip, ZipEntry* entry, const std::string& name,
                 const std::string& out, const Failure& failure) {
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, entry_permissions(*entry));
    if (fd == -1 && errno == EEXIST) fd = open(name.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd == -1) return failure.fail(errno, "couldn't create file " + out);
    printf("  inflating: %s\n", out.c_str());
    int32_t err = ExtractEntryToFile(zip, entry, fd);
    if (err != 0) discard_file(fd, name);
    close(fd);
    if (err != 0) return failure.fail(0, "failed to extract " + out + ": " + ErrorCodeString(err));
    return 0;
}

// Opens the archive both extractors read: 0, or -1 without a name and -2
// when it does not open (the handle is released then).
int open_archive(const char* archive, ZipArchiveHandle* zip) {
    if (archive == nullptr) {
        printf("missing archive filename");
        return -1;
    }
    if (OpenArchive(archive, zip) != 0) {
        printf("couldn't open %s: ", archive);
        // OpenArchive sets the handle even when it fails, so it has to be released here too.
        CloseArchive(*zip);
        return -2;
    }
    return 0;
}

}  // namespace

bool MakeDirectoryHierarchy(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    std::string parent = base::Dirname(path);
    // Dirname of "/" or "." is itself: nothing above it to make.
    if (parent != path && !MakeDirectoryHierarchy(parent)) return false;
    return mkdir(path.c_str(), 0777) == 0;
}

int getzipfilelen(const char* archive, const char* const names[], int lengths[], int count) {
    // Declared before the archive is opened and destroyed on return, so the mapped bytes outlive
    // the handle that reads them.
    MemMapping map;
    if (!map.MapFile(archive)) {
        LOG(ERROR) << "failed to map file";
        return 2;
    }
    ZipArchiveHandle zip;
    int32_t err = OpenArchiveFromMemory(map.addr, map.length, archive, &zip);
    if (err != 0) {
        LOG(ERROR) << "Can't open " << archive << " : " << ErrorCodeString(err);
        CloseArchive(zip);
        return 2;
    }
    int result = 0;
    for (int i = 0; i < count; i++) {
        ZipEntry entry;
        if (FindEntry(zip, names[i], &entry) != 0) {
            LOG(ERROR) << "Failed to find " << names[i];
            // Stops at the first missing name. Lengths found before it are already stored and
            // later ones are untouched, so callers should use the array only after a 0.
            result = 2;
            break;
        }
        lengths[i] = static_cast<int>(entry.uncompressed_length);
    }
    CloseArchive(zip);
    return result;
}

namespace {

int extract_tree(const char* archive, const char* prefix, const char* directory, const Failure& failure) {
    ZipArchiveHandle zip;
    if (int rc = open_archive(archive, &zip); rc != 0) return rc;
    if (directory != nullptr && chdir(directory) != 0) {
        int rc = failure.fail(errno, "couldn't chdir to " + std::string(directory));
        CloseArchive(zip);
        return rc;
    }
    printf("Archive:  %s\n", archive);

    void* cookie;
    int32_t err = StartIteration(zip, &cookie);
    if (err != 0) {
        printf("couldn't iterate %s: %s", archive, ErrorCodeString(err));
        CloseArchive(zip);
        return -3;
    }
    ZipEntry entry;
    std::string name;
    int rc = 0;
    while (rc == 0 && (err = Next(cookie, &entry, &name)) == 0) {
        if (prefix != nullptr && !base::StartsWith(name, prefix)) continue;
        if (is_bad_entry_name(name)) {
            rc = failure.fail(0, "bad filename " + name);
            break;
        }

        std::string out;
        if (directory != nullptr) {
            out = directory;
            if (!base::EndsWith(out, "/")) out += "/";
        }
        out += name;
        if (!MakeDirectoryHierarchy(base::Dirname(out))) {
            rc = failure.fail(errno, "couldn't create directory hierarchy for " + out);
            break;
        }
        if (base::EndsWith(name, "/")) {
            if (mkdir(name.c_str(), entry_permissions(entry)) != 0) {
                int mkdir_errno = errno;
                struct stat st;
                if (stat(name.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                    rc = failure.fail(mkdir_errno, "couldn't extract directory " + out);
                }
            }
            continue;
        }
        rc = extract_file(zip, &entry, name, out, failure);
    }
    if (rc == 0 && err != -1) {
        printf("failed iterating %s: %s", archive, ErrorCodeString(err));
        rc = -3;
    }
    EndIteration(cookie);
    CloseArchive(zip);
    return rc;
}

}  // namespace

int unzip2dir(const char* archive, const char* prefix, const char* directory) {
    return extract_tree(archive, prefix, directory, Failure{true});
}

int unzip2dir_checked(const char* archive, const char* prefix, const char* directory) {
    return extract_tree(archive, prefix, directory, Failure{false});
}

int unzipfile2mem(const char* archive, const char* name, unsigned char** buffer,
                  size_t* length) {
    ZipArchiveHandle zip;
    if (int rc = open_archive(archive, &zip); rc != 0) return rc;
    ZipEntry entry;
    if (FindEntry(zip, name, &entry) != 0) {
        CloseArchive(zip);
        return -1;
    }
    // In 64 bits: on the 32-bit unit a length near 4 GiB plus the spare bytes
    // would wrap around to a tiny allocation.
    uint64_t size = static_cast<uint64_t>(entry.uncompressed_length) + kSpareBytes;
    *buffer = size <= SIZE_MAX ? static_cast<unsigned char*>(calloc(1, static_cast<size_t>(size)))
                               : nullptr;
    if (*buffer == nullptr) {
        CloseArchive(zip);
        return -1;
    }
    if (ExtractToMemory(zip, &entry, *buffer, static_cast<size_t>(entry.uncompressed_length)) != 0) {
        free(*buffer);
        *buffer = nullptr;
        CloseArchive(zip);
        return -1;
    }
    CloseArchive(zip);
    if (length != nullptr) *length = static_cast<size_t>(entry.uncompressed_length);  // allocated above
    return 0;
}
