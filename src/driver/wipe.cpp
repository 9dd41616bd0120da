#include "driver/wipe.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/logging.h"
#include "base/stringprintf.h"

#include "driver/mapping.h"
#include "driver/pipe.h"
#include "driver/runstate.h"
#include "driver/volumes.h"
#include "driver/format.h"
#include "driver/logs.h"
#include "driver/ziputil.h"
#include "platform/properties.h"
#include "platform/selinux.h"
#include "platform/shell.h"

unsigned char modified_flash = 0;

namespace {

constexpr const char* kCacheRecovery = "/cache/recovery";
constexpr size_t kMaxSavedLog = 524288;
constexpr size_t kPackagePathMax = 128;

struct SavedLogFile {
    std::string path;
    struct stat st;
    std::string data;
};

// The last_* and log files of /cache/recovery, each cut at 512 KiB.  Only
// regular files: a symbolic link or device there must not be read or
// recreated as a file.
std::vector<SavedLogFile> save_recovery_logs() {
    std::vector<SavedLogFile> saved;
    ensure_path_mounted("/cache");
    DIR* d = opendir(kCacheRecovery);
    if (d == nullptr) {
        if (errno != ENOENT) PLOG(ERROR) << "Failed to opendir " << kCacheRecovery;
        return saved;
    }
    while (struct dirent* de = readdir(d)) {
        if (strncmp(de->d_name, "last_", 5) != 0 && strcmp(de->d_name, "log") != 0) continue;
        SavedLogFile f;
        f.path = base::StringPrintf("%s/%s", kCacheRecovery, de->d_name);
        if (lstat(f.path.c_str(), &f.st) != 0 || !S_ISREG(f.st.st_mode)) continue;
        FILE* fp = fopen(f.path.c_str(), "rbe");
        if (fp == nullptr) continue;
        // Compared as file sizes: a size_t holds only 32 bits on the unit.
        off_t size = std::min(f.st.st_size, static_cast<off_t>(kMaxSavedLog));
        f.data.assign(static_cast<size_t>(size), '\0');
        fread(f.data.data(), 1, f.data.size(), fp);
        fclose(fp);
        saved.push_back(std::move(f));
    }
    closedir(d);
    return saved;
}

void restore_recovery_logs(const std::vector<SavedLogFile>& saved) {
    if (ensure_path_mounted(kCacheRecovery) != 0 ||
        dirCreateHierarchy(kCacheRecovery, 0777, nullptr, false, sehandle) != 0) {
        PLOG(ERROR) << "Failed to mount / create " << kCacheRecovery;
        return;
    }
    for (const auto& f : saved) {
        if (!base::WriteStringToFile(f.data, f.path, f.st.st_mode & 07777, f.st.st_uid, f.st.st_gid)) {
            PLOG(ERROR) << "Failed to write to " << f.path;
        }
    }
}

}  // namespace

bool erase_volume(const char* volume) {
    bool is_cache = strcmp(volume, "/cache") == 0;
    std::vector<SavedLogFile> saved;
    // Has to come before the format, which destroys the originals; from here until the restore the
    // logs exist in memory alone.
    if (is_cache) saved = save_recovery_logs();

    ensure_path_unmounted(volume);
    int result = format_volume(volume);
    if (!is_cache) return result == 0;

    restore_recovery_logs(saved);
    // What had been copied to /cache went with the format, so the offset goes back to zero before
    // copy_logs runs.
    tmplog_offset = 0;
    if (modified_flash) copy_logs();
    return result == 0;
}

int wipe_data() {
    modified_flash = 1;
    print_msg("\n-- Wiping data...\n");
    // /cache is erased first because it then holds the logo pictures while /data is formatted; the
    // other order would lose them. A failure here returns with /data untouched.
    if (has_cache && !erase_volume("/cache")) {
        print_msg("Data wipe %s.\n", "failed");
        return 0;
    }
    sh_system("mv  /data/media/0/logo.bmp /cache/");
    sh_system("mv  /data/media/0/logo_sp.bmp /cache/");
    bool erased = erase_volume("/data");
    // Without this mount, the mkdir and mv below would write into the bare mount-point directory
    // instead of the new file system.
    ensure_path_mounted("/data");
    sh_system("mkdir -p  /data/media/0 ");
    sh_system("mv   /cache/logo.bmp /data/media/0/logo.bmp");
    sh_system("mv   /cache/logo_sp.bmp /data/media/0/logo_sp.bmp");
    print_msg("Data wipe %s.\n", erased ? "complete" : "failed");
    return erased ? 1 : 0;
}

int CheckAndWipeOem(int force) {
    if (force) {
        print_msg("CheckAndWipeOem force wipe oem........ \n");
    } else {
        char upname[PROPERTY_VALUE_MAX];
        property_get("sys.zeq.upname", upname, "none");
        if (strcmp(upname, "none") == 0) return 0;

        // A path that does not fit the package buffer counts as missing.
        std::string package = base::StringPrintf("%s/%s", USB_PATCH, upname);
        if (package.size() >= kPackagePathMax || access(package.c_str(), F_OK) != 0) {
            print_msg("CheckAndWipeOem access  %s fail.\n", package.c_str());
            return 0;
        }

        const char* const names[] = {"system.patch.dat", "vendor.patch.dat", "vendor.transfer.list"};
        int lengths[3] = {0, 0, 0};
        if (getzipfilelen(package.c_str(), names, lengths, 3) != 0) {
            print_msg("getzipfilelen fail!\n");
            return 0;
        }
        print_msg("CheckAndWipeOem 5 \n");
        for (int i = 0; i < 3; i++) print_msg("file %s = %d !\n", names[i], lengths[i]);
        if (lengths[0] != 0 || lengths[1] != 0) return 0;
        print_msg("it was a full package! wipe oem!\n");
    }

    modified_flash = 1;
    print_msg("\n-- Wiping cache...\n");
    bool erased = erase_volume("/oem");
    dirCreateHierarchy("/oem", 0755, nullptr, false, sehandle);
    ensure_path_mounted("/oem");
    selinux_android_restorecon("/oem", 0);
    print_msg("oem wipe.......2 %s.\n", erased ? "complete" : "failed");
    return 1;
}

int check_mkoemdirs() {
    static const char* const kDirs[] = {"/oem/app", "/oem/priv-app", "/oem/res",
                                        "/oem/lib", "/oem/lib64",    "/oem/vital-app"};
    for (const char* dir : kDirs) {
        // Directories that exist keep their mode and label. Nothing here mounts /oem, so the
        // caller must have done so.
        if (access(dir, F_OK) != 0) dirCreateHierarchy(dir, 0755, nullptr, false, sehandle);
    }
    return 0;
}
