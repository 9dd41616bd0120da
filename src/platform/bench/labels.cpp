// Bench flavour: the host kernel has no SELinux, so a label is kept as the
// extended attribute "user.bench.selinux" (the label's text without a NUL).
// The creation label of new nodes cannot be kept on them (the node does not
// exist yet), so each one asked for is recorded as a line of
// /.bench/records/fscreatecon.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <string>

#include "platform/bench/bench_paths.h"
#include "platform/bench/records.h"
#include "platform/selinux.h"

namespace {
constexpr const char* kAttr = "user.bench.selinux";
}

int platform_setfscreatecon(const char* context) {
    if (context == nullptr) return 0;
    append_record(std::string(bench::kRecordsDir) + "/fscreatecon", std::string(context) + "\n");
    return 0;
}

int platform_setfilecon(const char* path, const char* context) {
    if (context == nullptr) return -1;
    return setxattr(path, kAttr, context, strlen(context), 0);
}

int platform_lsetfilecon(const char* path, const char* context) {
    if (context == nullptr) return -1;
    // Linux keeps no user.* attributes on symbolic links: a link's label is
    // not recorded, which is no failure of the caller's.
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) return 0;
    return lsetxattr(path, kAttr, context, strlen(context), 0);
}

int platform_lgetfilecon(const char* path, char** context) {
    *context = nullptr;
    // The size first; the attribute may change between the two calls, so
    // ask again when it grew.
    for (;;) {
        ssize_t size = lgetxattr(path, kAttr, nullptr, 0);
        if (size < 0) return -1;
        char* text = static_cast<char*>(malloc(static_cast<size_t>(size) + 1));
        if (text == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        ssize_t n = lgetxattr(path, kAttr, text, static_cast<size_t>(size));
        if (n < 0) {
            int e = errno;
            free(text);
            if (e == ERANGE) continue;
            errno = e;
            return -1;
        }
        text[n] = '\0';
        *context = text;
        return static_cast<int>(n);
    }
}
