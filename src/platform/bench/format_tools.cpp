// Bench flavour: Debian's mke2fs, visible in the unit through the bound /usr.
// The bench has no f2fs formatter of its own.
#include "platform/format_tools.h"

const char* platform_mke2fs_path() {
    return "/usr/sbin/mke2fs";
}

const char* platform_mkfs_f2fs_path() {
    return nullptr;
}
