// Bench flavour: nothing reaches the host kernel.  Module loads and
// persistent-store writes are recorded under /.bench/records; the kernel log
// is the unit's sample /.bench/kmsg.  The FM tuner's driver module fails to
// load when the tuner simulator's behaviour file says so (nothing recorded).
#include "platform/kernel.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <android-base/file.h>
#include <android-base/logging.h>
#include <android-base/unique_fd.h>

#include "platform/bench/bench_paths.h"
#include "platform/bench/records.h"

namespace {

// True when the FM tuner simulator wants the load of its driver to fail.
bool fm_load_fails(const std::string& module) {
    size_t slash = module.rfind('/');
    if (module.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos,
                       bench::kFmModuleName) != 0)
        return false;
    std::string behaviour;
    if (!android::base::ReadFileToString(bench::kFmBehaviourPath, &behaviour)) return false;
    size_t at = 0;
    while (at < behaviour.size()) {
        size_t end = behaviour.find('\n', at);
        if (end == std::string::npos) end = behaviour.size();
        if (behaviour.compare(at, end - at, "insmod=fail") == 0) return true;
        at = end + 1;
    }
    return false;
}

}  // namespace

int platform_finit_module(int fd, const char* params, int flags) {
    char target[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    if (n < 0) {
        errno = EBADF;
        return -1;
    }
    target[n] = '\0';
    if (fm_load_fails(target)) {
        errno = ENOEXEC;  // as for a module the kernel will not take
        return -1;
    }
    std::string line = std::string(target) + " " + (params ? params : "") + "\n";
    if (!append_record(std::string(bench::kRecordsDir) + "/modules", line)) {
        errno = EIO;
        return -1;
    }
    return 0;
}

// The sample is read afresh on each call, and a missing file counts as an empty log. Nothing here
// changes it, so after "read and clear" or "clear" the next read returns the same text.
int platform_klogctl(int type, char* buf, int len) {
    std::string kmsg;
    android::base::ReadFileToString(bench::kKmsgPath, &kmsg);
    switch (type) {
        case 9:   // unread bytes
        case 10:  // buffer size
            // An empty log still reports 1, so a buffer sized from the answer is not zero bytes
            // long.
            return kmsg.empty() ? 1 : static_cast<int>(kmsg.size());
        case 2:  // read
        case 3:  // read all
        case 4: {  // read and clear
            if (buf == nullptr || len < 0) {
                errno = EINVAL;
                return -1;
            }
            // A short buffer gets the beginning of the log: with 100 bytes of sample and a `len`
            // of 40, the first 40.
            size_t n = kmsg.size() < static_cast<size_t>(len) ? kmsg.size() : len;
            memcpy(buf, kmsg.data(), n);
            return static_cast<int>(n);
        }
        case 0:  // close
        case 1:  // open
        case 5:  // clear
            return 0;
        default:
            errno = EINVAL;
            return -1;
    }
}

// Errors come back as negative errno values, not through errno. The record is a flat file under
// pmsg/, so slashes in the name are escaped: "a/b" is kept as "a%2Fb". Repeated writes to one name
// add up, and `log_id` and `prio` are not recorded.
ssize_t platform_pmsg_file_write(int log_id, int prio, const char* filename, const char* buf,
                                 size_t len) {
    if (filename == nullptr || buf == nullptr || filename[0] == '\0') return -EINVAL;
    std::string name;
    for (const char* p = filename; *p; ++p) name += (*p == '/') ? std::string("%2F") : std::string(1, *p);
    std::string dir = std::string(bench::kRecordsDir) + "/pmsg";
    mkdir(bench::kRecordsDir, 0755);
    mkdir(dir.c_str(), 0755);
    if (!append_record(dir + "/" + name, std::string(buf, len))) return -EIO;
    return static_cast<ssize_t>(len);
}
