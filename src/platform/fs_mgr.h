// The volume table: an Android-style five-column fstab
// (blk_device mount_point type mnt_flags fs_mgr_flags) read from
// /etc/recovery.fstab.  Same parser on both builds; only the formatter
// differs.
#pragma once

#include <stdint.h>

struct fstab_rec {
    char* blk_device;
    char* mount_point;
    char* fs_type;
    unsigned long flags;      // MS_* mount flags
    char* fs_options;         // what is left of mnt_flags for mount(2)'s data
    int fs_mgr_flags;         // MF_* bits below
    char* key_loc;            // "footer", a path, or null
    long long length;         // bytes; negative leaves that much at the end
    unsigned int erase_blk_size;
    unsigned int logical_blk_size;
};

struct fstab {
    int num_entries;
    struct fstab_rec* recs;
    char* fstab_filename;
};

// fs_mgr_flags bits
#define MF_WAIT          0x1
#define MF_CHECK         0x2
#define MF_CRYPT         0x4   // encryptable=
#define MF_FORMATTABLE   0x8
#define MF_LENGTH        0x10
#define MF_RECOVERYONLY  0x20
#define MF_FORCECRYPT    0x40  // forceencrypt=
#define MF_FORCEFDEORFBE 0x80  // forcefdeorfbe=

// Null when the file cannot be read or holds a malformed line (logged).
struct fstab* fs_mgr_read_fstab_default();
struct fstab* fs_mgr_read_fstab(const char* path);
void fs_mgr_free_fstab(struct fstab* fstab);
// Appends an entry; 0 on success, -1 on failure.
int fs_mgr_add_entry(struct fstab* fstab, const char* mount_point, const char* fs_type,
                     const char* blk_device);
// The first entry whose mount point is `path` or a leading part of it that
// ends where `path` continues with "/"; null when none (or fstab is null).
struct fstab_rec* fs_mgr_get_entry_for_mount_point(struct fstab* fstab, const char* path);
int fs_mgr_is_encryptable(const struct fstab_rec* fstab);
int fs_mgr_is_formattable(const struct fstab_rec* fstab);
// The platform formatter: makes an empty file system of the entry's type on
// its block device.  0 on success.
int fs_mgr_do_format(struct fstab_rec* fstab, bool reserve_crypt_footer);
