// The content pass's restore of the compiled-cache snapshot: the update
// root's generate/dalcheckfile.bin, then generate/extappfile.bin when it is
// there, unpacked into /data.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "base/file.h"

#include "driver/fileutil.h"
#include "driver/mapping.h"
#include "driver/pipe.h"
#include "driver/runstate.h"
#include "driver/update_files.h"
#include "installers/copies.h"
#include "installers/le32.h"
#include "installers/listapp.h"
#include "installers/snapshot.h"
#include "platform/clock.h"

namespace {

constexpr size_t kPackPathSize = 100;
constexpr size_t kTempPathSize = 356;
const char kDataPrefix[] = "/data/";

using PackPath = char[kPackPathSize];

// "%s/%s" or "%s/%s/%s" below the update root; false (told) when it does not
// fit its 100-byte buffer, which the step treats as a missing file.
bool generate_path(PackPath& out, const char* name) {
    int n = name == nullptr
                ? snprintf(out, sizeof(PackPath), "%s/%s", USB_PATCH, kGenerateFolder)
                : snprintf(out, sizeof(PackPath), "%s/%s/%s", USB_PATCH, kGenerateFolder, name);
    if (n >= 0 && static_cast<size_t>(n) < sizeof(PackPath)) return true;
    printf("%s/%s: path too long\n", USB_PATCH, kGenerateFolder);
    out[0] = '\0';
    return false;
}

// A pack of the update medium: a regular file, not through a link.
FILE* open_pack(const char* name, uint64_t* size) {
    PackPath path;
    if (!generate_path(path, name)) return nullptr;
    FILE* f = fopen_update_file(path);
    if (f == nullptr) return nullptr;
    struct stat st;
    if (fstat(fileno(f), &st) != 0) {
        fclose(f);
        return nullptr;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return f;
}

// Compares the body's word checksum with the header's: 0 equal, 2 not (or
// the file is shorter than its header, or cannot be read).
int check_body(FILE* f, uint8_t* work, const char* name) {
    uint8_t head[kPackHeaderSize];
    if (fread(head, 1, sizeof head, f) != sizeof head) {
        printf("%s: shorter than its header\n", name);
        return 2;
    }
    const GeneratePackHeader h = decode_pack_header(head);
    WordSum s;
    size_t n;
    while ((n = fread(work, 1, kPackPiece, f)) > 0) s.add(work, n);
    if (ferror(f)) {
        printf("%s: read error\n", name);
        return 2;
    }
    if (s.value() != h.body_checksum) {
        // The two packs' texts differ by a blank.
        if (strcmp(name, kDalPackName) == 0)
            print_qmvmsg(8, "%s checksum error !%x :%x \n", name, s.value(), h.body_checksum);
        else
            print_qmvmsg(8, "%s checksum error!%x :%x \n", name, s.value(), h.body_checksum);
        return 2;
    }
    return 0;
}

// Unpacks the records of one pack from offset 48: file records always,
// directory records when `dirs`; any other marker or the end of the file
// ends the list.  `result` carries a failure of an earlier pack, which ends
// the list after the first record.
void unpack_records(FILE* f, uint64_t size, uint8_t* work, bool dirs, int* result) {
    if (fseeko(f, static_cast<off_t>(kPackHeaderSize), SEEK_SET) != 0) {
        *result = 1;
        return;
    }
    PackReader reader(f, size, kPackHeaderSize);
    uint32_t marker;
    while (reader.next_marker(&marker)) {
        const char* what;
        if (marker == kPackFileMarker) {
            if (uppackage_onefile(&reader, work) != 0) *result = 1;
            what = "uppackage_onefile error! ";
        } else if (dirs && marker == kPackDirMarker) {
            if (uppackage_onedir(&reader) != 0) *result = 1;
            what = "uppackage_onedir error! ";
        } else {
            break;
        }
        if (*result != 0) {
            printf("%s", what);
            break;
        }
    }
}

// Where a record may be written; told on the console when it may not.
bool record_target_ok(const char* path) {
    if (restore_path_allowed(path) && restore_parents_real(path)) return true;
    printf("%s: not a place for the compiled cache, record refused\n", path);
    return false;
}

}  // namespace

bool PackReader::read_exact(void* buf, size_t n) {
    if (n > remaining()) return false;
    if (fread(buf, 1, n, f_) != n) return false;
    pos_ += n;
    return true;
}

bool PackReader::next_marker(uint32_t* marker) {
    uint8_t b[4];
    if (!read_exact(b, sizeof b)) return false;
    *marker = le32(b);
    return true;
}

bool PackReader::read_head(uint32_t marker, PackRecord* r) {
    r->marker = marker;
    r->data_length = 0;
    r->path[0] = '\0';
    uint8_t b[4];
    if (!read_exact(r->status, sizeof r->status) || !read_exact(b, sizeof b)) return false;
    const uint32_t n = le32(b);
    r->path_length = n;
    const size_t limit = marker == kPackFileMarker ? kPackFilePathMax : kPackDirPathMax;
    if (n > limit) {
        printf("pack record path of %u bytes, over %zu\n", n, limit);
        return false;
    }
    if (!read_exact(r->path, n)) return false;
    r->path[n] = '\0';
    if (memchr(r->path, '\0', n) != nullptr) {
        printf("pack record path holds a NUL byte\n");
        return false;
    }
    if (marker != kPackFileMarker) return true;
    if (!read_exact(b, sizeof b)) return false;
    r->data_length = le32(b);
    if (r->data_length > remaining()) {
        printf("%s: data length %u past the end of the pack\n", r->path, r->data_length);
        return false;
    }
    return true;
}

size_t PackReader::read_data(uint8_t* buf, size_t n) {
    if (n > remaining()) n = static_cast<size_t>(remaining());
    size_t got = fread(buf, 1, n, f_);
    pos_ += got;
    return got;
}

bool restore_path_allowed(const char* path) {
    const size_t prefix = sizeof kDataPrefix - 1;
    if (strncmp(path, kDataPrefix, prefix) != 0) return false;
    // Slashes alone after the prefix still name /data itself.
    if (path[prefix + strspn(path + prefix, "/")] == '\0') return false;
    // No "." or ".." part anywhere.
    for (const char* p = path; *p != '\0';) {
        while (*p == '/') ++p;
        const char* end = strchrnul(p, '/');
        const size_t len = static_cast<size_t>(end - p);
        if ((len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.')) return false;
        p = end;
    }
    return true;
}

bool restore_parents_real(const char* path) {
    std::string prefix;
    for (const char* p = path + 1; (p = strchr(p, '/')) != nullptr; ++p) {
        prefix.assign(path, static_cast<size_t>(p - path));
        struct stat st;
        if (lstat(prefix.c_str(), &st) != 0) return true;  // the rest is made anew
        if (S_ISLNK(st.st_mode)) return false;
    }
    return true;
}

void changefile_context(const char* path, const PackStatus& status) {
    if (chmod(path, static_cast<mode_t>(status.mode & 0xFFFF)) != 0) {
        printf("chmod of \"%s\" failed: %s\n", path, strerror(errno));
        return;
    }
    if (chown(path, static_cast<uid_t>(status.uid), static_cast<gid_t>(status.gid)) != 0)
        printf("chown of \"%s\" failed: %s\n", path, strerror(errno));
}

int uppackage_onefile(PackReader* pack, uint8_t* work) {
    PackRecord r;
    if (!pack->read_head(kPackFileMarker, &r)) return 1;
    if (!record_target_ok(r.path)) return 1;
    // Fits: a file record's path is at most 351 bytes.
    char temp[kTempPathSize];
    const size_t n = strlen(r.path);
    memcpy(temp, r.path, n);
    memcpy(temp + n, ".tmp", 5);
    dirCreateHierarchy(temp, 0777, nullptr, true, sehandle);
    // Made anew: a leftover of an earlier run goes first, and whatever stands
    // there (a link above all) is never opened.
    if (unlink(temp) != 0 && errno != ENOENT) printf("cannot remove %s: %s\n", temp, strerror(errno));
    int fd = open(temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        printf("cannot create %s: %s\n", temp, strerror(errno));
        return 1;
    }
    uint32_t left = r.data_length;
    while (left > 0) {
        size_t want = left < kPackPiece ? left : kPackPiece;
        size_t got = pack->read_data(work, want);
        if (got == 0 || !base::WriteFully(fd, work, got)) {
            printf("%s: %s\n", temp, got == 0 ? "pack ended early" : strerror(errno));
            close(fd);
            return 1;
        }
        left -= static_cast<uint32_t>(got);
    }
    if (close(fd) != 0) {
        printf("%s: close failed: %s\n", temp, strerror(errno));
        return 1;
    }
    if (rename(temp, r.path) != 0) {
        printf("cannot rename %s: %s\n", temp, strerror(errno));
        return 1;
    }
    changefile_context(r.path, decode_pack_status(r.status));
    return 0;
}

int uppackage_onedir(PackReader* pack) {
    PackRecord r;
    if (!pack->read_head(kPackDirMarker, &r)) return 1;
    if (!record_target_ok(r.path)) return 1;
    mkdir(r.path, 0755);  // an existing folder is fine
    // The mode and owner go to the folder itself, never through a link.
    struct stat st;
    if (lstat(r.path, &st) == 0 && S_ISLNK(st.st_mode)) {
        printf("%s: a symbolic link, record refused\n", r.path);
        return 1;
    }
    changefile_context(r.path, decode_pack_status(r.status));
    return 0;
}

int check_mkfiles() {
    uint64_t size = 0;
    FILE* f = open_pack(kDalPackName, &size);
    if (f == nullptr) {
        print_qmvmsg(8, "open %s fail !", kDalPackName);
        return -1;
    }
    uint8_t head[kPackHeaderSize];
    const bool whole = fread(head, 1, sizeof head, f) == sizeof head;
    fclose(f);
    if (access(kListAppPath, F_OK) != 0) {
        print_qmvmsg(8, "cannot file list.app !\n");
        printf("cannot file list.app ! ");
        return 2;
    }
    if (!whole) {
        printf("%s: shorter than its header\n", kDalPackName);
        return 2;
    }
    if (checksum(kListAppPath) == decode_pack_header(head).list_checksum) return 0;
    printf("list.app checksum not same! ");
    return 2;
}

int unpack_generatefile() {
    uint8_t* work = static_cast<uint8_t*>(malloc(kPackWorkBufferSize));
    if (work == nullptr) {
        printf("pack_dir alloc exit ");
        return 1;
    }
    uint64_t size = 0;
    FILE* f = open_pack(kDalPackName, &size);
    if (f == nullptr) {
        print_qmvmsg(8, "upack open %s fail !\n", kDalPackName);
        free(work);
        return 1;
    }
    int result = check_body(f, work, kDalPackName);
    if (result != 0) {
        fclose(f);
        free(work);
        return result;
    }
    unpack_records(f, size, work, false, &result);
    fclose(f);

    f = open_pack(kExtPackName, &size);
    if (f == nullptr) {
        free(work);
        return result;
    }
    if (check_body(f, work, kExtPackName) != 0) {
        fclose(f);
        free(work);
        return 2;
    }
    unpack_records(f, size, work, true, &result);
    fclose(f);
    free(work);
    return result;
}

int CheckAndCopyGenerate() {
    open_file_contexts();
    addHeader("%s ...", used_str[35]);
    print_msg("Start copy generate file! \n");

    const char* failure = nullptr;
    PackPath folder;
    int32_t free_space = 0;
    uint32_t size = 0;
    if (!generate_path(folder, nullptr) || !is_update_dir(folder)) {
        failure = " uppackage generate ......    nofile !\n";
    } else {
        size = size_kb(getdirsize(folder));
        // The space is measured on the volume the records land on.
        bool measured = mount_target_volume("/data") == 0 && measure_free("/data", &free_space);
        mount_target_volume(kListAppPath);
        switch (data_room(measured, free_space, size)) {
            case DataRoom::Short:
                failure = "  internal sdcard has not enough space!\n";
                break;
            case DataRoom::UnderReserve:
                failure = "  internal sdcard has not enough preserve space!\n";
                break;
            case DataRoom::Enough:
                if (check_mkfiles() != 0) failure = "  generrate file check error!\n";
                break;
        }
    }
    if (failure == nullptr) {
        print_msg("filesize is %d k ,freesize is %d k \n", static_cast<int>(size), free_space);
        print_msg(" uppackage generate......");
        if (unpack_generatefile() != 0) failure = "\b uppackage generate......    error!\n";
    }
    if (failure == nullptr) {
        print_msg("\b uppackage generate...... ......    done\n");
        changeHeader("%s(%s)", used_str[35], used_str[9]);
        return 0;
    }
    print_qmvmsg(8, "%s", failure);
    changeHeader("%s(%s)", used_str[35], used_str[10]);
    sleep_seconds(2);
    return 1;
}
