#include "installers/appinstall.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "base/file.h"
#include "base/unique_fd.h"

#include "driver/fileutil.h"
#include "driver/pipe.h"
#include "driver/runstate.h"
#include "driver/update_files.h"
#include "driver/wipe.h"
#include "driver/ziputil.h"
#include "installers/allapp.h"
#include "installers/appsections.h"
#include "installers/copies.h"
#include "installers/listapp.h"
#include "installers/uiinfo.h"
#include "platform/clock.h"

using base::unique_fd;

namespace {

constexpr size_t kCopyBufferSize = 0x200000;  // 2 MiB
constexpr size_t kPathSize = 512;             // folder, temporary and final paths
constexpr size_t kPackagePathSize = 100;
// The copy buffer is asked for again every 3 s, but not for ever.
constexpr int kAllocationTries = 10;
constexpr unsigned kAllocationPause = 3;

struct FreeDeleter {
    void operator()(uint8_t* p) const { free(p); }
};
using CopyBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

CopyBuffer allocate_copy_buffer() {
    for (int attempt = 1;; ++attempt) {
        CopyBuffer buffer(static_cast<uint8_t*>(malloc(kCopyBufferSize)));
        if (buffer || attempt == kAllocationTries) return buffer;
        sleep_seconds(kAllocationPause);
    }
}

// How the full install and the update-only install differ in their main
// section; everything else is the same loop.
struct MainSectionPolicy {
    bool create_index;       // the full install makes list.app when it is missing
    bool delete_older;       // the update-only install deletes older copies first
};

constexpr MainSectionPolicy kFullInstall = {true, false};
constexpr MainSectionPolicy kUpdateOnly = {false, true};

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

int read_failed() {
    printf("read  error...  ");
    print_qmvmsg(8, "%s", used_str[6]);
    return -1;
}

// Writes, flushes and places one entry; the Part's failure results.
struct EntryTarget {
    std::string folder;
    std::string final_path;
    bool own_folder = false;
};

bool entry_target(const AppEntry& entry, EntryTarget* target) {
    const AppPlacement place = place_main_entry(entry.name.c_str());
    target->own_folder = place.own_folder;
    target->folder = place.parent;
    if (place.own_folder) {
        size_t base = 0;
        classify_entry_name(entry.name.c_str(), &base);
        target->folder += "/" + entry.name.substr(0, base);
    }
    target->final_path = target->folder + "/" + entry.name;
    // The temporary path is the longest of the two others' kind ("temp").
    return target->final_path.size() < kPathSize && target->folder.size() + 5 < kPathSize;
}

// An application's folder is made anew for each install.
void renew_folder(const std::string& folder) {
    if (exists(folder)) {
        printf("delete %s\n", folder.c_str());
        remove_tree(folder.c_str());
    }
    mkdir(folder.c_str(), 0755);
    chmod(folder.c_str(), 0755);
}

int install_main_section(const char* path, const MainSectionPolicy& policy) {
    if (CheckBinHeader(path) != 0 || readBinHearder(path) != 0) return -1;
    recordtime(path);

    unique_fd index(CreateListAppFile(kListAppPath, policy.create_index));
    CopyBuffer buffer = allocate_copy_buffer();
    if (!buffer) {
        print_msg(" cannot malloc buffer!");
        print_qmvmsg(8, "%s", used_str[6]);
        return -1;
    }
    printf("malloc end... %x \n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(buffer.get())));

    const uint32_t count = gFilePackageHearder.fileCount;
    // Read-only: the update medium may be write-protected.
    unique_fd package(open_update_file(path));
    if (policy.delete_older) print_msg("readonlyapk: %d %d.\n", package.get(), count);
    if (package < 0) {
        print_msg(" %s open fail!  \n", path);
        print_qmvmsg(8, "%s", used_str[6]);
        return -1;
    }
    const int64_t size = package_size(package);
    AppSection section;
    if (count != 0) {
        uint32_t table[kOffsetSlots];
        if (size < 0 || read_offset_table(package, size, kOffsetTableOffset, table) != kAppReadOk ||
            main_section(gFilePackageHearder, table, &section) != kAppReadOk) {
            return read_failed();
        }
    }

    uint32_t progress = 0;
    for (uint32_t i = 0; i < count; ++i) {
        AppEntry entry;
        const int r = read_app_entry(package, size, section.entry_offset(i), &entry);
        if (r == kAppReadBadSignature) {
            print_qmvmsg(8, "%s", used_str[5]);
            printf("gFilePackageHearder.dwSignature= 0x%x \n", entry.signature);
            return -1;
        }
        // A short name, a name that is no file name, or data past the end.
        if (r != kAppReadOk) return read_failed();
        const char* name = entry.name.c_str();

        if (policy.delete_older) {
            const char* bare = bare_package_name(name);
            printf("\n get bare apk package name:%s \n ", bare ? bare : "(null)");
            CheckAndDeleteAllApk(index, bare);
        }

        EntryTarget target;
        if (!entry_target(entry, &target)) return read_failed();
        if (target.own_folder) renew_folder(target.folder);
        const std::string temp = target.folder + "/temp";
        unique_fd out(open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (out < 0) {
            printf("temp file create fail");
            print_qmvmsg(8, "%s", used_str[7]);
            return -1;
        }
        ++progress;
        // An empty entry ends here; its empty temporary file stays.
        if (entry.dataSize == 0) continue;

        uint32_t sum = 0;
        int write_errno = 0;
        const CopyResult copied = copy_entry_data(package, entry.dataOffset, entry.dataSize, out, buffer.get(),
                                                  kCopyBufferSize, &sum, &write_errno);
        if (copied == CopyResult::ReadFailed) return read_failed();
        // A file that is not wholly on the volume under its name has not
        // been written, whatever step fell short.
        bool write_failed = copied == CopyResult::WriteFailed;
        if (fsync(out) != 0 && !write_failed) {
            write_failed = true;
            write_errno = errno;
        }
        if (close(out.release()) != 0 && !write_failed) {
            write_failed = true;
            write_errno = errno;
        }
        if (rename(temp.c_str(), target.final_path.c_str()) != 0) {
            if (!write_failed) write_errno = errno;
            write_failed = true;
        } else {
            chmod(target.final_path.c_str(), 0644);
            // Without an index nothing is recorded (the call only says so).
            const int recorded = AddOne2ListFile(index, target.final_path.c_str(), target.final_path.size());
            if (recorded != 0 && index >= 1 && !write_failed) {
                write_failed = true;
                write_errno = errno;
            }
        }
        if (write_failed) {
            printf("%s errno %d\n", "write to system failed", write_errno);
            print_qmvmsg(8, "%s", used_str[8]);
            return -1;
        }
        if (sum != entry.checksum) {
            printf("%s errno %d\n", "Apk_checksum_error \n", errno);
            print_qmvmsg(8, "%s", used_str[8]);
            return -1;
        }
        print_msg(" %2d/%d:update %s done.\n", static_cast<uint8_t>(progress), count, name);
        if (target.own_folder && unzipapklib(target.final_path.c_str(), target.folder.c_str()) != 0) {
            if (policy.delete_older) {
                print_qmvmsg(8, "read only apk unpack %s lib fail!\n", name);
            } else {
                print_qmvmsg(8, "unpack %s lib fail!\n", name);
            }
            return -1;
        }
    }
    package.reset();
    index.reset();
    chmod(kListAppPath, 0644);
    return 0;
}

// The package in the update root: false when its path does not fit.
bool package_path(char (&path)[kPackagePathSize]) {
    int n = snprintf(path, sizeof(path), "%s/%s", USB_PATCH, "Allapp.pkg");
    if (n >= 0 && static_cast<size_t>(n) < sizeof(path)) return true;
    printf("%s/%s: path too long\n", USB_PATCH, "Allapp.pkg");
    return false;
}

// Package size and free space of /oem in KB, as the space rule takes them.
void measure(const char* path, uint32_t* size, int32_t* free_space) {
    *size = size_kb(getdirsize(path));
    if (!measure_free("/oem", free_space)) *free_space = -1;
}

// The main section, then the other stages, each only after the one before
// succeeded.
int install_stages(const char* path, int (*main)(const char* path)) {
    int r = main(path);
    if (r == 0) r = readUninstallableApk(path);
    if (r == 0) r = readLib64File(path);
    if (r == 0) r = phase_tiqa_shfile();
    return r;
}

// The texts of one of the two installs around its menu line.
struct InstallFrame {
    const char* start;
    int (*install)();
    const char* name;
    const char* fail;
    const char* ok;
};

int run_install_frame(const InstallFrame& frame) {
    addHeader("%s ...", used_str[2]);
    print_msg("%s", frame.start);
    if (frame.install() != 0) {
        printf("%s line=%d install all package file fail ! \n", frame.name, __LINE__);
        changeHeader("%s(%s)", used_str[2], used_str[10]);
        print_qmvmsg(8, "%s", frame.fail);
        return 1;
    }
    CheckWriteUIINFO();
    ClearSystemFormatFlag();
    changeHeader("%s(%s)", used_str[2], used_str[9]);
    print_msg("%s", frame.ok);
    return 0;
}

int oem_not_mounted() { return -1; }

}  // namespace

const char* bare_package_name(const char* name) {
    const char* at = strstr(name, "_com.");
    return at ? at + 1 : nullptr;
}

AppPlacement place_main_entry(const char* name) {
    size_t base = 0;
    switch (classify_entry_name(name, &base)) {
        case AppEntryKind::kPlainFile:
            return {"/oem/app", false};
        case AppEntryKind::kNativeLibrary:
            return {"/oem/lib", false};
        case AppEntryKind::kApplication:
            break;
    }
    // The base name is the name's start: its prefixes are the name's.
    if (strncmp(name, "ResHolder", 9) == 0) return {"/oem/res", false};
    if (strncmp(name, "SystemUI", 8) == 0 || strncmp(name, "Settings", 8) == 0) {
        return {"/oem/priv-app", true};
    }
    return {"/oem/app", true};
}

CopyResult copy_entry_data(int in, uint64_t offset, uint64_t size, int out, uint8_t* buffer,
                           size_t buffer_size, uint32_t* sum, int* write_errno, uint64_t* copied) {
    uint64_t ignored = 0;
    uint64_t& done = copied ? *copied : ignored;
    for (done = 0; done < size;) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(buffer_size, size - done));
        if (!base::ReadFullyAtOffset(in, buffer, piece, static_cast<off64_t>(offset + done))) {
            return CopyResult::ReadFailed;
        }
        *sum = byte_sum(*sum, buffer, piece);
        // A write that stops short (a full volume) is retried for the rest,
        // which then reports why it cannot go on.
        for (size_t written = 0; written < piece;) {
            ssize_t n = write(out, buffer + written, piece - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                *write_errno = n < 0 ? errno : ENOSPC;
                return CopyResult::WriteFailed;
            }
            written += static_cast<size_t>(n);
        }
        done += piece;
    }
    return CopyResult::Ok;
}

int readapk(const char* path) { return install_main_section(path, kFullInstall); }

int readonlyapk(const char* path) { return install_main_section(path, kUpdateOnly); }

int unzipapklib(const char* apk, const char* dir) {
    if (unpacklib == 0) return 0;
    // Not unzip2dir: a bad library entry must fail this install, not end the
    // program before the application step restores config.txt.
    const int result = unzip2dir_checked(apk, "lib", dir);
    const std::string lib = std::string(dir) + "/lib";
    if (!exists(lib + "/arm") && !exists(lib + "/arm64")) {
        if (exists(lib + "/armeabi-v7a")) {
            rename((lib + "/armeabi-v7a").c_str(), (lib + "/arm").c_str());
        } else if (exists(lib + "/armeabi")) {
            rename((lib + "/armeabi").c_str(), (lib + "/arm").c_str());
        }
    }
    return result;
}

int update() {
    char path[kPackagePathSize];
    if (!package_path(path)) return -1;
    uint32_t size = 0;
    int32_t free_space = 0;
    measure(path, &size, &free_space);
    if (!oem_has_room(free_space, size)) {
        print_qmvmsg(8, "%s", used_str[4]);
        sleep_seconds(5);
        return 2;
    }
    print_msg("package size: %d k ,freesize:%d k \n", static_cast<int>(size), free_space);
    check_mkoemdirs();
    return install_stages(path, readapk);
}

int updateonlyapp() {
    char path[kPackagePathSize];
    if (!package_path(path)) return -1;
    uint32_t size = 0;
    int32_t free_space = 0;
    measure(path, &size, &free_space);
    print_msg("package size: %d k ,freesize:%d k \n", static_cast<int>(size), free_space);
    return install_stages(path, readonlyapk);
}

int CheckAndUpdateAppFile() {
    return run_install_frame({"start update allapp.pkg!\n", update, "CheckAndUpdateAppFile",
                              "update allapp.pkg   fail !", "update allapp.pkg   ok !"});
}

int CheckAndOnlyUpdateAppFile() {
    // Nothing may land in the ramdisk's bare /oem, and list.app is looked
    // for on the volume.
    if (mount_target_volume("/oem") != 0) {
        return run_install_frame({"start update allapp.pkg!\n", oem_not_mounted, "CheckAndOnlyUpdateAppFile",
                                  "update allapp.pkg   fail !", "update allapp.pkg   ok !"});
    }
    if (!exists(kListAppPath)) return CheckAndUpdateAppFile();
    return run_install_frame({"start update only allapp.pkg!\n", updateonlyapp, "CheckAndOnlyUpdateAppFile",
                              "update only  allapp.pkg   fail !", "update only allapp.pkg   ok !"});
}
