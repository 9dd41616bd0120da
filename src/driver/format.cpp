#include "driver/format.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/logging.h"
#include "base/stringprintf.h"
#include "base/unique_fd.h"

#include "driver/volumes.h"
#include "platform/block.h"
#include "platform/shell.h"

namespace {

constexpr int64_t kCryptFooterSize = 16384;
// Must agree with the "-b 4096" argument, as the count given to mke2fs is in these blocks.
constexpr int64_t kExt4BlockSize = 4096;

// The device's size, or -1 (logged) when it cannot be opened.
int64_t open_device_size(const char* blk_device) {
    base::unique_fd fd(open(blk_device, O_RDONLY | O_CLOEXEC));
    if (fd == -1) {
        PLOG(ERROR) << "get_file_size: failed to open " << blk_device;
        return -1;
    }
    return static_cast<int64_t>(get_file_size(fd));
}

// A separate key partition or file is wiped whole before the data volume.
int wipe_key_location(const char* key_loc) {
    LOG(INFO) << "wiping " << key_loc;
    base::unique_fd fd(open(key_loc, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (fd == -1) {
        LOG(ERROR) << "format_volume: failed to open " << key_loc;
        return -1;
    }
    wipe_block_device(fd, get_file_size(fd));
    return 0;
}

int make_ext4(const fstab_rec* v, int64_t length) {
    const char* mke2fs = "/sbin/mke2fs_static";
    bool using_tmp = false;
    if (access("/sbin/mke2fs_static", F_OK) != 0 && access("/tmp/mke2fs_static", F_OK) == 0) {
        mke2fs = "/tmp/mke2fs_static";
        using_tmp = true;
    }
    printf("format_volume() using_tmp_e2fs = %d \n", using_tmp ? 1 : 0);

    // A negative length leaves that much at the end: mke2fs takes no negative
    // block count, so the count is worked out from the device's size.
    int64_t blocks = 0;
    if (length < 0) {
        int64_t size = open_device_size(v->blk_device);
        if (size < 0) return -1;
        blocks = (size + length) / kExt4BlockSize;
        if (blocks <= 0) {
            LOG(ERROR) << "format_volume: length " << length << " leaves no room on "
                       << v->blk_device << " (" << size << " bytes)";
            return -1;
        }
    } else {
        blocks = length / kExt4BlockSize;
    }

    std::vector<std::string> args = {mke2fs, "-F", "-t", "ext4", "-b", "4096"};
    if (v->erase_blk_size != 0 && v->logical_blk_size != 0) {
        unsigned int stride = v->logical_blk_size < 8192 ? 2 : v->logical_blk_size / 4096;
        unsigned int stripe_width = v->erase_blk_size / 4096;
        args.push_back("-E");
        args.push_back(base::StringPrintf("stride=%u,stripe-width=%u", stride, stripe_width));
    }
    args.push_back(v->blk_device);
    if (length != 0) args.push_back(std::to_string(blocks));

    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return exec_cmd(argv[0], argv.data());
}

int make_f2fs(const fstab_rec* v, int64_t length) {
    // Just enough for the largest magnitude, 9223372036854775808: 19 digits and the zero byte.
    char num[20];
    std::vector<const char*> argv;
    if (length >= 0) {
        // The tool gets 512-byte sectors here, so 1048576 bytes become 2048, whereas the -r value
        // below stays in bytes.
        snprintf(num, sizeof(num), "%lld", static_cast<long long>(length / 512));
        argv = {"mkfs.f2fs", "-t0", v->blk_device, num};
    } else {
        // Negated as unsigned: the most negative length has no signed magnitude.
        snprintf(num, sizeof(num), "%llu", 0ULL - static_cast<unsigned long long>(length));
        argv = {"mkfs.f2fs", "-t0", "-r", num, v->blk_device};
    }
    argv.push_back(nullptr);
    int result = exec_cmd("/sbin/mkfs.f2fs", const_cast<char* const*>(argv.data()));
    // Logged at error level on success as well, so this line alone does not mean a failure.
    LOG(ERROR) << "format_volume: " << argv[0] << " " << argv[1] << " " << argv[2] << " " << argv[3];
    for (size_t i = 4; i < 7 && argv[i] != nullptr; i++) LOG(ERROR) << "format_volume: " << argv[i];
    return result;
}

}  // namespace

int exec_cmd(const char* path, char* const argv[]) {
    chmod(path, 0755);
    // The child borrows the parent's memory until it execs or exits, so it must do very little and
    // leave through _exit, which skips the parent's exit handlers.
    pid_t child = vfork();
    if (child == -1) {
        PLOG(ERROR) << "vfork for " << path << " failed";
        return -1;
    }
    if (child == 0) {
        reset_child_signals();
        execv(path, argv);
        _exit(1);
    }
    int status;
    pid_t got;
    do {
        got = waitpid(child, &status, 0);
    } while (got == -1 && errno == EINTR);
    if (got != child) {
        PLOG(ERROR) << "waitpid for " << path << " failed";
        return -1;
    }
    // Death by a signal becomes 128 plus its number, for example 137 for SIGKILL (9).
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code != 0) LOG(ERROR) << path << " failed with status " << code;
    return code;
}

int format_volume(const char* volume) {
    fstab_rec* v = volume_for_path(volume);
    if (v == nullptr) {
        LOG(ERROR) << "unknown volume \"" << volume << "\"";
        return -1;
    }
    if (strcmp(v->fs_type, "ramdisk") == 0) {
        LOG(ERROR) << "can't format_volume \"" << volume << "\"";
        return -1;
    }
    // Only the mount point itself is accepted, so a path inside a volume cannot format the whole
    // of it.
    if (strcmp(v->mount_point, volume) != 0) {
        LOG(ERROR) << "can't give path \"" << volume << "\" to format_volume";
        return -1;
    }
    if (ensure_path_unmounted(volume) != 0) {
        LOG(ERROR) << "format_volume failed to unmount \"" << v->mount_point << "\"";
        return -1;
    }
    // Tested before the key location is wiped, so an unsupported type leaves the keys alone,
    // though the volume is already unmounted.
    bool ext4 = strcmp(v->fs_type, "ext4") == 0;
    if (!ext4 && strcmp(v->fs_type, "f2fs") != 0) {
        LOG(ERROR) << "format_volume: fs_type \"" << v->fs_type << "\" unsupported";
        return -1;
    }

    // A leading slash marks key_loc as a path; the value "footer" is handled below.
    if (v->key_loc != nullptr && v->key_loc[0] == '/' && wipe_key_location(v->key_loc) != 0) {
        return -1;
    }

    int64_t length = v->length;
    if (length == 0 && v->key_loc != nullptr && strcmp(v->key_loc, "footer") == 0) {
        int64_t size = open_device_size(v->blk_device);
        if (size < 0) return -1;
        // Keeps the end of the device free: 1073741824 bytes leave 1073725440, which is 262140
        // ext4 blocks or 2097120 sectors for f2fs.
        length = size - kCryptFooterSize;
        if (length <= 0) {
            LOG(ERROR) << "get_file_size: invalid size " << length << " for " << v->blk_device;
            return -1;
        }
    }

    int result = ext4 ? make_ext4(v, length) : make_f2fs(v, length);
    if (result != 0) {
        PLOG(ERROR) << "format_volume: make " << v->fs_type << " failed on " << v->blk_device;
        return -1;
    }
    return 0;
}
