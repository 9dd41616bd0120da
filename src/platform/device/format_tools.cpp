// Device flavour: recovery's static formatters.
#include "platform/format_tools.h"

const char* platform_mke2fs_path() {
    return "/sbin/mke2fs_static";
}

const char* platform_mkfs_f2fs_path() {
    return "/sbin/mkfs.f2fs";
}
