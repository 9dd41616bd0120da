// The formatting tools of each flavour, for fs_mgr_do_format (fs_mgr.cpp).
#pragma once

// Path of the ext4 formatter (mke2fs).
const char* platform_mke2fs_path();
// Path of the f2fs formatter, or null when this build cannot make f2fs.
const char* platform_mkfs_f2fs_path();
