#include "platform/selinux.h"

#include <errno.h>
#include <ftw.h>
#include <string.h>
#include <sys/stat.h>

#include "base/logging.h"

namespace {

const struct selabel_handle* g_handle = nullptr;
// The handle restore_one loaded for itself while none was set; the caller's
// handles are the caller's to close.
struct selabel_handle* g_own = nullptr;
unsigned int g_walk_flags = 0;

// Labels one file after the file contexts: the label of its path for its
// type.  No entry for the path is no error (the file keeps what it has).
int restore_one(const char* path, const struct stat* st, unsigned int flags) {
    if (g_handle == nullptr) {
        g_own = selinux_android_file_context_handle();
        if (g_own == nullptr) return -1;
        g_handle = g_own;
    }
    char* con = nullptr;
    if (selabel_lookup(const_cast<struct selabel_handle*>(g_handle), &con, path, st->st_mode) !=
        0) {
        return errno == ENOENT ? 0 : -1;
    }
    int ret = 0;
    if (flags & SELINUX_ANDROID_RESTORECON_VERBOSE) LOG(INFO) << "restorecon " << path << " " << con;
    if (!(flags & SELINUX_ANDROID_RESTORECON_NOCHANGE)) {
        ret = platform_lsetfilecon(path, con);
        if (ret != 0) PLOG(ERROR) << "could not set label " << con << " on " << path;
    }
    freecon(con);
    return ret;
}

int walk_one(const char* path, const struct stat* st, int type, struct FTW*) {
    if (type == FTW_NS) return 0;
    // A failure on one file does not stop the others; it is reported in the
    // result.
    if (restore_one(path, st, g_walk_flags) != 0) g_walk_flags |= 0x80000000u;
    return 0;
}

}  // namespace

struct selabel_handle* selinux_android_file_context_handle() {
    return file_context_handle_at("/file_contexts");
}

struct selabel_handle* file_context_handle_at(const char* path) {
    struct selinux_opt opts[] = {{SELABEL_OPT_PATH, path}};
    struct selabel_handle* h = selabel_open(SELABEL_CTX_FILE, opts, 1);
    if (h == nullptr) PLOG(ERROR) << "cannot load file contexts from " << path;
    return h;
}

void selinux_android_set_sehandle(const struct selabel_handle* handle) {
    g_handle = handle;
    if (g_own != nullptr) {
        selabel_close(g_own);
        g_own = nullptr;
    }
}

int selinux_android_restorecon(const char* file, unsigned int flags) {
    if (file == nullptr) return -1;
    if (!(flags & SELINUX_ANDROID_RESTORECON_RECURSE)) {
        struct stat st;
        if (lstat(file, &st) != 0) return -1;
        return restore_one(file, &st, flags);
    }
    // Physical walk within the one file system, as restorecon -R does.
    g_walk_flags = flags;
    int r = nftw(file, walk_one, 16, FTW_PHYS | FTW_MOUNT);
    bool failed = (g_walk_flags & 0x80000000u) != 0;
    g_walk_flags = 0;
    return (r != 0 || failed) ? -1 : 0;
}
