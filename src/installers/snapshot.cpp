// The generate pack's format, its checksums and the builder of the
// make_updates word.
#include "installers/snapshot.h"

#include <dirent.h>
#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "base/file.h"

#include "driver/fileutil.h"
#include "driver/mapping.h"
#include "driver/pipe.h"
#include "driver/runstate.h"
#include "driver/update_files.h"
#include "driver/ziputil.h"
#include "installers/copies.h"
#include "installers/le32.h"
#include "installers/listapp.h"
#include "platform/clock.h"
#include "platform/properties.h"
#include "platform/shell.h"

namespace {

constexpr size_t kChildPathSize = 512;
constexpr size_t kPackPathSize = 256;
const char kTag[] = "make_updates";
const char kScriptName[] = "META-INF/com/google/android/updater-script";
const char kTargetText[] = "ui_print(\"Target: ";  // 18 characters
const char kFirstBoot[] = "/data/property/persist.sys.isfirstboot";

void put_le64(uint8_t* p, uint64_t v) {
    put_le32(p, static_cast<uint32_t>(v));
    put_le32(p + 4, static_cast<uint32_t>(v >> 32));
}

// A child path "%s/%s" in its 512-byte buffer; false (told) when it does not
// fit, and the entry is then left out.
bool child_path(char (&out)[kChildPathSize], const char* dir, const char* name) {
    int n = snprintf(out, sizeof out, "%s/%s", dir, name);
    if (n >= 0 && static_cast<size_t>(n) < sizeof out) return true;
    printf("%s/%s: path too long, left out\n", dir, name);
    return false;
}

bool is_dot_or_dotdot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The menu line's failure: a code 8 line, then the line ends in "fail".
int refuse(const char* text) {
    print_qmvmsg(8, "%s", text);
    changeHeader("%s(%s)", used_str[34], used_str[10]);
    return 1;
}

// Creates the pack, writes it whole and closes it; false when any of that
// failed (the caller deletes what is left).
bool write_pack(const char* pack_path, uint32_t list_sum, uint32_t size_kb) {
    // A link or a FIFO left in the folder must not redirect or block the pack.
    int fd = open(pack_path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        printf("cannot create %s: %s\n", pack_path, strerror(errno));
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        printf("%s: not a regular file\n", pack_path);
        close(fd);
        return false;
    }
    GeneratePackHeader h;
    h.list_checksum = list_sum;
    h.size_kb = size_kb;
    uint8_t head[kPackHeaderSize];
    encode_pack_header(h, head);
    bool ok = base::WriteFully(fd, head, sizeof head);
    if (ok) {
        bool failed = false;
        h.body_checksum = pack_dir(kDalvikCache, fd, &failed);
        h.size_kb2 = size_kb;
        encode_pack_header(h, head);
        ok = !failed && pwrite(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head);
    }
    if (!ok) printf("%s: write failed: %s\n", pack_path, strerror(errno));
    if (close(fd) != 0) {
        printf("%s: close failed: %s\n", pack_path, strerror(errno));
        ok = false;
    }
    return ok;
}

}  // namespace

void WordSum::add(const uint8_t* p, size_t n) {
    uint32_t s = sum_;
    while (n > 0 && phase_ != 0) {
        s += static_cast<uint32_t>(*p++) << (8 * phase_);
        phase_ = (phase_ + 1) & 3;
        --n;
    }
    const size_t words = n / 4;
    for (size_t i = 0; i < words; ++i) {
        uint32_t w;
        memcpy(&w, p + 4 * i, 4);
        s += le32toh(w);
    }
    p += 4 * words;
    n -= 4 * words;
    for (size_t i = 0; i < n; ++i) {
        s += static_cast<uint32_t>(p[i]) << (8 * phase_);
        phase_ = (phase_ + 1) & 3;
    }
    sum_ = s;
}

uint32_t word_checksum(const uint8_t* data, size_t n) {
    WordSum s;
    s.add(data, n);
    return s.value();
}

void encode_pack_header(const GeneratePackHeader& h, uint8_t out[kPackHeaderSize]) {
    memset(out, 0, kPackHeaderSize);
    memcpy(out + 0x10, kTag, sizeof kTag - 1);
    put_le32(out + 0x20, h.list_checksum);
    put_le32(out + 0x24, h.body_checksum);
    put_le32(out + 0x28, h.size_kb);
    put_le32(out + 0x2C, h.size_kb2);
}

GeneratePackHeader decode_pack_header(const uint8_t in[kPackHeaderSize]) {
    GeneratePackHeader h;
    h.list_checksum = le32(in + 0x20);
    h.body_checksum = le32(in + 0x24);
    h.size_kb = le32(in + 0x28);
    h.size_kb2 = le32(in + 0x2C);
    return h;
}

void encode_pack_status(const struct stat& st, uint8_t out[kPackStatusSize]) {
    memset(out, 0, kPackStatusSize);
    put_le64(out + 0, static_cast<uint64_t>(st.st_dev));
    put_le32(out + 12, static_cast<uint32_t>(st.st_ino));
    put_le32(out + 16, static_cast<uint32_t>(st.st_mode));
    put_le32(out + 20, static_cast<uint32_t>(st.st_nlink));
    put_le32(out + 24, static_cast<uint32_t>(st.st_uid));
    put_le32(out + 28, static_cast<uint32_t>(st.st_gid));
    put_le64(out + 32, static_cast<uint64_t>(st.st_rdev));
    put_le64(out + 48, static_cast<uint64_t>(st.st_size));
    put_le32(out + 56, static_cast<uint32_t>(st.st_blksize));
    put_le64(out + 64, static_cast<uint64_t>(st.st_blocks));
    put_le32(out + 72, static_cast<uint32_t>(st.st_atim.tv_sec));
    put_le32(out + 76, static_cast<uint32_t>(st.st_atim.tv_nsec));
    put_le32(out + 80, static_cast<uint32_t>(st.st_mtim.tv_sec));
    put_le32(out + 84, static_cast<uint32_t>(st.st_mtim.tv_nsec));
    put_le32(out + 88, static_cast<uint32_t>(st.st_ctim.tv_sec));
    put_le32(out + 92, static_cast<uint32_t>(st.st_ctim.tv_nsec));
    put_le64(out + 96, static_cast<uint64_t>(st.st_ino));
}

PackStatus decode_pack_status(const uint8_t in[kPackStatusSize]) {
    PackStatus s;
    s.mode = le32(in + 16);
    s.uid = le32(in + 24);
    s.gid = le32(in + 28);
    return s;
}

uint32_t file_checksum(const char* path, uint8_t* work) {
    struct stat st;
    if (stat(path, &st) != 0 || st.st_size <= 0) return 1;
    // Without blocking: a FIFO would hold the read for ever.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    uint32_t sum = 0;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        WordSum s;
        for (;;) {
            ssize_t n = read(fd, work, kPackPiece);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            s.add(work, static_cast<size_t>(n));
        }
        sum = s.value();
    }
    close(fd);
    return sum;
}

uint32_t dir_checksum(const char* path, uint8_t* work) {
    DIR* d = opendir(path);
    if (d == nullptr) return 0;
    uint32_t sum = 0;
    while (struct dirent* e = readdir(d)) {
        if (is_dot_or_dotdot(e->d_name)) continue;
        char child[kChildPathSize];
        if (!child_path(child, path, e->d_name)) continue;
        struct stat st;
        if (lstat(child, &st) == 0 && S_ISDIR(st.st_mode)) {
            sum += dir_checksum(child, work);
        } else {
            sum += file_checksum(child, work);
        }
    }
    closedir(d);
    return sum;
}

uint32_t checksum(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0) {
        printf("checksum stat exit ");
        return 0;
    }
    uint8_t* work = static_cast<uint8_t*>(malloc(kPackWorkBufferSize));
    if (work == nullptr) {
        printf("checksum alloc exit ");
        return 0;
    }
    uint32_t sum;
    if (S_ISDIR(st.st_mode)) {
        sum = dir_checksum(path, work);
    } else {
        sum = file_checksum(path, work);
        printf("checksum file_checksum ");
    }
    free(work);
    return sum;
}

bool PackWriter::flush() {
    if (failed_) return false;
    if (used_ > 0 && !base::WriteFully(fd_, buf_, used_)) failed_ = true;
    used_ = 0;
    return !failed_;
}

bool PackWriter::room(size_t n) {
    if (failed_) return false;
    return kPackPiece - used_ >= n || flush();
}

bool PackWriter::put(const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        if (!room(1)) return false;
        size_t take = kPackPiece - used_ < n ? kPackPiece - used_ : n;
        memcpy(buf_ + used_, p, take);
        sum_.add(p, take);
        used_ += take;
        p += take;
        n -= take;
    }
    return !failed_;
}

bool PackWriter::put_u32(uint32_t v) {
    uint8_t b[4];
    put_le32(b, v);
    return put(b, sizeof b);
}

ssize_t PackWriter::put_from(int src, size_t n) {
    size_t got = 0;
    while (got < n) {
        if (!room(1)) return -1;
        size_t want = kPackPiece - used_ < n - got ? kPackPiece - used_ : n - got;
        ssize_t r = read(src, buf_ + used_, want);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        sum_.add(buf_ + used_, static_cast<size_t>(r));
        used_ += static_cast<size_t>(r);
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

int package_onefile(const char* path, PackWriter* pack, const struct stat& status) {
    // A link to a regular file is packed with its target's bytes; anything
    // that is not a regular file once open (a FIFO, a link to a folder) is
    // left out: it would block the read or not give the bytes its length
    // promises.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        printf(" open %s fail \n", path);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
        printf("%s: not a regular file of at most 4 GiB, left out\n", path);
        close(fd);
        return -1;
    }
    const uint32_t m = static_cast<uint32_t>(st.st_size);
    const size_t n = strlen(path);
    uint8_t status_block[kPackStatusSize];
    encode_pack_status(status, status_block);
    pack->put_u32(kPackFileMarker);
    pack->put(status_block, sizeof status_block);
    pack->put_u32(static_cast<uint32_t>(n));
    pack->put(path, n);
    pack->put_u32(m);
    ssize_t got = pack->put_from(fd, m);
    close(fd);
    if (pack->failed()) return -1;
    if (got < static_cast<ssize_t>(m)) {
        // The record's length is written already: a file that shrank (or
        // failed to read) is padded so the records after it stay in place.
        printf("%s: shorter than when it was opened, padded\n", path);
        static const uint8_t zeros[4096] = {};
        size_t left = m - static_cast<size_t>(got < 0 ? 0 : got);
        while (left > 0 && !pack->failed()) {
            size_t take = left < sizeof zeros ? left : sizeof zeros;
            pack->put(zeros, take);
            left -= take;
        }
    }
    return pack->failed() ? -1 : 0;
}

int seek_dir_packagefile(const char* path, PackWriter* pack) {
    if (pack->failed()) return -1;
    struct stat st;
    if (lstat(path, &st) != 0) {
        printf("%s stat error !", path);
        return -1;
    }
    if (S_ISDIR(st.st_mode)) {
        DIR* d = opendir(path);
        if (d == nullptr) return 0;
        while (struct dirent* e = readdir(d)) {
            if (is_dot_or_dotdot(e->d_name)) continue;
            char child[kChildPathSize];
            if (!child_path(child, path, e->d_name)) continue;
            seek_dir_packagefile(child, pack);
            if (pack->failed()) break;
        }
        closedir(d);
        return pack->failed() ? -1 : 0;
    }
    // The restore refuses a longer path; such a record would end its list.
    if (strlen(path) > kPackFilePathMax) {
        printf("%s: path too long for a pack record, left out\n", path);
        return -1;
    }
    return package_onefile(path, pack, st);
}

uint32_t pack_dir(const char* directory, int pack_fd, bool* write_failed) {
    *write_failed = false;
    uint8_t* work = static_cast<uint8_t*>(malloc(kPackWorkBufferSize));
    if (work == nullptr) {
        printf("pack_dir alloc exit ");
        return 0;
    }
    PackWriter w(pack_fd, work);
    seek_dir_packagefile(directory, &w);
    w.flush();
    *write_failed = w.failed();
    free(work);
    return w.sum();
}

bool isBootCompleted() {
    if (access(kFirstBoot, F_OK) != 0) {
        printf("isBootCompleted access fail!");
        return false;
    }
    FILE* f = fopen(kFirstBoot, "re");
    if (f == nullptr) {
        printf("isBootCompleted open fail!");
        return false;
    }
    char line[256];
    bool done = fgets(line, sizeof line, f) != nullptr && strncmp(line, "false", 5) == 0;
    fclose(f);
    return done;
}

int CheckRightPackage(const char* zip) {
    unsigned char* script = nullptr;
    size_t length = 0;
    if (unzipfile2mem(zip, kScriptName, &script, &length) != 0) {
        print_msg("CheckRightPackage .....\n");
        return -1;
    }
    char fingerprint[256];
    property_get("ro.build.fingerprint", fingerprint, "00");
    print_msg("sys ver:%s \n", fingerprint);
    const size_t target_len = sizeof kTargetText - 1;
    const unsigned char* at =
        static_cast<const unsigned char*>(memmem(script, length, kTargetText, target_len));
    if (at == nullptr) {
        print_msg("CheckRightPackage ..fingerprint error...\n");
        free(script);
        return -1;
    }
    at += target_len;
    // Only the script's own bytes: a script that ends early gives a shorter
    // text, which then differs from the fingerprint.
    const size_t left = length - static_cast<size_t>(at - script);
    const size_t want = strlen(fingerprint);
    const size_t take = want < left ? want : left;
    char file_ver[sizeof fingerprint];
    memcpy(file_ver, at, take);
    file_ver[take] = '\0';
    print_msg("file ver:%s \n", file_ver);
    int result = take == want && memcmp(file_ver, fingerprint, want) == 0 ? 0 : -1;
    if (result != 0) print_qmvmsg(8, "CheckRightPackage ..fingerprint error...  \n");
    free(script);
    return result;
}

int qmv_make_updates(const char* zip) {
    addHeader("%s ...", used_str[34]);
    print_msg("start make update files......\n");
    print_msg("isBootCompleted ! \n");
    // What the checks read must be there to be seen.
    mount_target_volume("/data");
    mount_target_volume(kListAppPath);

    int result;
    if (!isBootCompleted()) {
        result = refuse("\bstart make update files......fail:boot not completed! \n");
    } else if (access(kDalvikCache, F_OK) != 0) {
        result = refuse("\bstart make update files......fail:no dalvik-cache! \n");
    } else if (print_msg("check list.app ! \n"), access(kListAppPath, F_OK) != 0) {
        result = refuse("\bstart make update files......fail:no list file! \n");
    } else if (!is_update_file(zip)) {
        result = refuse("\bstart make update files......fail:no zip file! \n");
    } else if (CheckRightPackage(zip) != 0) {
        result = refuse(
            "\bstart make update files......fail:  fingerprint not same! please check 7355_1.zip \n");
    } else {
        const uint32_t size = size_kb(getdirsize(kDalvikCache));
        const uint32_t list_sum = checksum(kListAppPath);
        print_msg("litchecksum:%x,dalvikchecksum:%x, dalviklen:%d \n", list_sum, 0,
                  static_cast<int>(size));
        char folder[kPackPathSize];
        char pack[kPackPathSize];
        int nf = snprintf(folder, sizeof folder, "%s/%s", USB_PATCH, kGenerateFolder);
        int np = snprintf(pack, sizeof pack, "%s/%s/%s", USB_PATCH, kGenerateFolder, kDalPackName);
        bool written = false;
        if (nf < 0 || static_cast<size_t>(nf) >= sizeof folder || np < 0 ||
            static_cast<size_t>(np) >= sizeof pack) {
            printf("%s/%s/%s: path too long\n", USB_PATCH, kGenerateFolder, kDalPackName);
        } else {
            if (is_update_dir(folder)) {
                sh_system_arg("rm -rf \"$1\"/*", folder);
                sync();
            }
            dirCreateHierarchy(pack, 0777, nullptr, true, sehandle);
            // Only into a real folder of the medium, never through a link.
            if (is_update_dir(folder)) {
                written = write_pack(pack, list_sum, size);
                if (!written) unlink(pack);
            }
        }
        if (written) {
            sync();
            sleep_seconds(8);
            print_msg("create %s \n", pack);
            sleep_seconds(20);
            print_msg("make update files ok!\n");
            changeHeader("%s(%s)", used_str[34], used_str[9]);
            result = 0;
        } else {
            // An incomplete pack would be restored as an incomplete cache.
            result = refuse("\bstart make update files......fail: write error! \n");
        }
    }

    printf("makeupdateset......");
    if (cmd_pipe != nullptr) fputs("make_updates \n", cmd_pipe);
    if (static_cast<unsigned>(recoveryversion) <= 99) {
        fflush(stdout);
        for (;;) sleep_seconds(10);
    }
    return result;
}
