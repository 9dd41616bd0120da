#include "driver/logs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/file.h"
#include "base/logging.h"
#include "base/stringprintf.h"

#include "driver/mapping.h"
#include "driver/runstate.h"
#include "driver/volumes.h"
#include "platform/kernel.h"

const char* const SDCARD_ROOT = "/storage/sdcard0";
off_t tmplog_offset = 0;

namespace {

constexpr const char* kTempLog = "/tmp/recovery.log";
constexpr const char* kTempInstall = "/tmp/last_install";
constexpr const char* kCacheLog = "/cache/recovery/log";
constexpr const char* kCacheLastLog = "/cache/recovery/last_log";
constexpr const char* kCacheLastInstall = "/cache/recovery/last_install";
constexpr const char* kCacheLastKmsg = "/cache/recovery/last_kmsg";
constexpr const char* kCardLogDir = "/storage/sdcard0/recovery_log";
constexpr const char* kCardLastLog = "/storage/sdcard0/recovery_log/last_log";
constexpr const char* kCardLastKmsg = "/storage/sdcard0/recovery_log/last_kmsg";
constexpr const char* kCardDevice = "/dev/block/mmcblk1p1";

constexpr int kKlogReadAll = 3;
constexpr int kKlogSizeBuffer = 10;
constexpr int kLogIdSystem = 3;
constexpr int kLogPrioInfo = 4;
constexpr uid_t kSystemUser = 1000;
constexpr int kKeptCopies = 10;

bool rotated = false;

void copy_logs_to_card() {
    if (access(kCardDevice, F_OK) != 0 || ensure_path_mounted(SDCARD_ROOT) != 0) return;
    // Made here with mode 0700, because fopen_path would otherwise create the folder with 0777
    // less the umask.
    if (access(kCardLogDir, F_OK) != 0 && mkdir(kCardLogDir, 0700) != 0) {
        PLOG(ERROR) << "Failed to mkdir " << kCardLogDir;
        return;
    }
    // Has to come before the copy, which truncates last_log.
    rotate_logs(kCardLastLog, kCardLastKmsg);
    copy_log_file(kTempLog, kCardLastLog, false);
    save_kernel_log(kCardLastKmsg);
    chmod(kCardLastKmsg, 0600);
    chown(kCardLastKmsg, kSystemUser, kSystemUser);
    chmod(kCardLastLog, 0640);
    sync();
}

void copy_logs_to_cache() {
    if (!has_cache) return;
    // rotate_logs and save_kernel_log take the paths as they are, so the volume must be mounted
    // before them; copy_log_file mounts for itself.
    ensure_path_mounted(kCacheLastLog);
    ensure_path_mounted(kCacheLastKmsg);
    rotate_logs(kCacheLastLog, kCacheLastKmsg);
    copy_log_file(kTempLog, kCacheLog, true);
    copy_log_file(kTempLog, kCacheLastLog, false);
    copy_log_file(kTempInstall, kCacheLastInstall, false);
    save_kernel_log(kCacheLastKmsg);
    chmod(kCacheLog, 0600);
    chown(kCacheLog, kSystemUser, kSystemUser);
    chmod(kCacheLastKmsg, 0600);
    chown(kCacheLastKmsg, kSystemUser, kSystemUser);
    chmod(kCacheLastLog, 0640);
    chmod(kCacheLastInstall, 0644);
    sync();
}

}  // namespace

void copy_logs() {
    copy_log_file_to_pmsg(kTempLog, kCacheLastLog);
    copy_log_file_to_pmsg(kTempInstall, kCacheLastInstall);
    copy_logs_to_card();
    copy_logs_to_cache();
}

void rotate_logs(const char* last_log, const char* last_kmsg) {
    if (rotated) return;
    rotated = true;
    for (int i = kKeptCopies - 1; i >= 0; i--) {
        for (const char* base : {last_log, last_kmsg}) {
            std::string from = i == 0 ? std::string(base) : base::StringPrintf("%s.%d", base, i);
            std::string to = base::StringPrintf("%s.%d", base, i + 1);
            rename(from.c_str(), to.c_str());
        }
    }
}

void check_and_fclose(FILE* fp, const char* name) {
    // fsync reaches only what has left the stdio buffer, hence the flush first; ferror then also
    // sees an error from that flush.
    fflush(fp);
    if (fsync(fileno(fp)) == -1) PLOG(ERROR) << "Failed to fsync " << name;
    if (ferror(fp)) PLOG(ERROR) << "Error in " << name;
    fclose(fp);
}

void copy_log_file(const char* source, const char* destination, bool append) {
    FILE* dest = fopen_path(destination, append ? "ae" : "we");
    if (dest == nullptr) {
        PLOG(ERROR) << "Can't open " << destination;
        return;
    }
    FILE* src = fopen(source, "re");
    if (src == nullptr) {
        check_and_fclose(dest, destination);
        return;
    }
    if (append) fseeko(src, tmplog_offset, SEEK_SET);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), src)) > 0) fwrite(buf, 1, n, dest);
    // If the first appending copy reads 5000 bytes and the log grows to 7000, the next one starts
    // at 5000 and adds 2000. Whole copies leave the offset alone.
    if (append) tmplog_offset = ftello(src);
    check_and_fclose(src, source);
    check_and_fclose(dest, destination);
}

void copy_log_file_to_pmsg(const char* source, const char* destination) {
    std::string content;
    base::ReadFileToString(source, &content);
    platform_pmsg_file_write(kLogIdSystem, kLogPrioInfo, destination, content.data(), content.size());
}

void save_kernel_log(const char* destination) {
    int size = platform_klogctl(kKlogSizeBuffer, nullptr, 0);
    if (size <= 0) {
        PLOG(ERROR) << "Error getting klog size";
        return;
    }
    std::string buffer(size, '\0');
    int n = platform_klogctl(kKlogReadAll, buffer.data(), size);
    if (n == -1) {
        PLOG(ERROR) << "Error in reading klog";
        return;
    }
    buffer.resize(n);
    base::WriteStringToFile(buffer, destination);
}
