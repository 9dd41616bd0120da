#include "installers/logo.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"

#include "driver/fileutil.h"
#include "driver/pipe.h"
#include "driver/runmasks.h"
#include "driver/runstate.h"
#include "driver/update_files.h"
#include "installers/bmp_rotate.h"
#include "platform/shell.h"

const char kLogoPartition[] = "/dev/block/platform/soc/soc:ap-ahb/20600000.sdio/by-name/logo";

namespace {

constexpr size_t kMainPathSize = 256;
constexpr size_t kPathSize = 356;  // the other paths and the commands
constexpr int64_t kBigLogoBlocks = 0x4002;  // 8 MiB + 1 KiB in 512-byte blocks

bool exists(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

// Whether /data is mounted for this run's copies; they are left out (and
// the step fails) when it cannot be.
bool data_mounted = false;

// snprintf into a fixed buffer; false when the text does not fit (the
// caller then counts the part as failed instead of using a cut path).
template <size_t N>
__attribute__((format(printf, 2, 3))) bool format_into(char (&buf)[N], const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, N, format, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= N) {
        printf("path too long for %s\n", format);
        return false;
    }
    return true;
}

// "/data/media/0/", created when missing; nonzero when that fails.
int ensure_media_dir() {
    if (!data_mounted) return 1;
    if (exists("/data/media/0/")) return 0;
    int result = 0;
    for (const char* dir : {"/data/media/", "/data/media/0/"}) {
        if (mkdir(dir, 0770) != 0 && errno != EEXIST) result = 1;
    }
    return result;
}

// The copy of a logo file of the update root into /data/media/0 as `name`
// and its mode; only a regular file is copied, never through a link, and
// the old copy (which the wipes keep) goes only for a complete new one (or
// is rewritten in place when the volume has no room for both).
int copy_to_media(const char* source, const char* name) {
    char cmd[kPathSize];
    char target[kPathSize];
    if (!data_mounted) return 1;
    if (!format_into(cmd, "chmod  666  /data/media/0/%s", name)) return 1;
    if (!format_into(target, "/data/media/0/%s", name)) return 1;
    int result = is_update_file(source) ? replace_file_or_rewrite(source, target) : 1;
    return result | sh_system(cmd);
}

// The second logo `suffix` ("_r90.bmp" or "_r90.png"): raw at 0x400000 and
// copied as logo_sp.bmp.
int update_second_logo(const char* suffix) {
    char path[kPathSize];
    if (!format_into(path, "%s/%s%s", USB_PATCH, "logo", suffix)) return 1;
    int result = updatelogo2position(path, kSecondLogoOffset, kLogoWriteLimit);
    return result | copy_to_media(path, "logo_sp.bmp");
}

// ro.sf.swrotation as a decimal number; 0 without digits.
int rotation_angle() {
    char* text = getfileprop("/oem/app/config.txt", "ro.sf.swrotation", "0");
    if (text == nullptr) text = getfileprop("/oem/app/zeq.prop", "ro.sf.swrotation", "0");
    if (text == nullptr) return 0;
    long v = strtol(text, nullptr, 10);
    free(text);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

}  // namespace

int updatelogo2position(const char* file, int64_t offset, int64_t limit) {
    if (!is_update_file(file)) {
        print_msg("logo %s cannot be accessed!\n", file);
        return 1;
    }
    int64_t blocks = getdirsize(file);
    int64_t size = blocks > 0 ? (blocks * 512) & ~static_cast<int64_t>(1023) : 0;
    print_msg("logsize %x \n", static_cast<unsigned>(size));
    if (size > limit) print_qmvmsg(8, "%s", used_str[4]);

    uint8_t* buf = static_cast<uint8_t*>(malloc(kLogoWriteLimit));
    if (buf == nullptr) {
        printf("alloc mem fail ");
        return 3;
    }
    int fd = open_update_file(file);
    if (fd < 1) {
        printf("open file fail ");
        print_qmvmsg(8, "%s", used_str[6]);
        if (fd >= 0) close(fd);
        free(buf);
        return 1;
    }
    off_t length = lseek(fd, 0, SEEK_END);
    int result = 0;
    if (length < 0 || lseek(fd, 0, SEEK_SET) != 0) result = 1;
    int part = open(kLogoPartition, O_RDWR | O_CLOEXEC);
    if (part < 0) {
        printf("open %s fail \n", kLogoPartition);
        close(fd);
        free(buf);
        return 1;
    }
    // Never more than the buffer holds: a longer file gives its first 8 MiB.
    if (result == 0) {
        size_t n = static_cast<size_t>(length < kLogoWriteLimit ? length : kLogoWriteLimit);
        // A failed read writes nothing; a failed or short write is a failure.
        if (!base::ReadFully(fd, buf, n) || lseek(part, offset, SEEK_SET) != offset ||
            !base::WriteFully(part, buf, n) || fsync(part) != 0) {
            result = 1;
        }
    }
    close(part);
    close(fd);
    free(buf);
    return result;
}

int updatelogo(const char* bmp) {
    printf("updatelogo...");
    int result = 0;
    data_mounted = mount_target_volume("/data/media/0/") == 0;
    char path[kPathSize];
    if (!is_update_file(bmp)) {
        if (format_into(path, "%s/%s.png", USB_PATCH, "logo")) {
            result |= updatelogo2position(path, 0, kLogoWriteLimit);
            result |= ensure_media_dir();
            result |= copy_to_media(path, "logo.bmp");
        } else {
            result |= 1;
        }
    } else {
        const int angle = rotation_angle();
        if (getdirsize(bmp) >= kBigLogoBlocks) {
            printf("logsize > 8M ");
            print_qmvmsg(8, "%s", used_str[4]);
        }
        if (angle != 0) {
            print_msg("update %d  ...\n", angle);
            int r = BMP_Rotate(bmp, kLogoPartition, angle);
            print_msg("update %d  ...\n", r);
            result |= r;
        } else {
            result |= updatelogo2position(bmp, 0, kLogoWriteLimit);
        }
        result |= ensure_media_dir();
        result |= copy_to_media(bmp, "logo.bmp");
    }
    // The PNG goes second, so its raw write and copy win when both are there.
    if (after_file_flags & AF_LOGO_R90_BMP) result |= update_second_logo("_r90.bmp");
    if (after_file_flags & AF_LOGO_R90_PNG) result |= update_second_logo("_r90.png");
    print_msg("update logo  .%d .....done\n", result);
    return result;
}

int CheckAndUpdateLogo() {
    addHeader("%s%s ...", used_str[12], used_str[23]);
    print_msg("update logo  ...\n");
    char bmp[kMainPathSize];
    int result = format_into(bmp, "%s/%s.bmp", USB_PATCH, "logo") ? updatelogo(bmp) : 1;
    changeHeader("%s%s(%s)", used_str[12], used_str[23], used_str[result != 0 ? 10 : 9]);
    return result != 0 ? 2 : 0;
}
