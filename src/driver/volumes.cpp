#include "driver/volumes.h"

#include <errno.h>
#include <mntent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

#include "base/logging.h"
#include <blkid/blkid.h>

#include "driver/runstate.h"
#include "platform/selinux.h"

namespace {

struct fstab* g_fstab = nullptr;
// Owns the entries whose raw pointers find_mounted_volume_by_mount_point hands out; each scan
// frees them.
std::vector<std::unique_ptr<MountedVolume>> g_mounted;

// The SD card's table type may be wrong (a card formatted exFAT under a
// "vfat" line): its own superblock decides.
void probe_sdcard(fstab_rec* v) {
    blkid_cache cache = nullptr;
    if (blkid_get_cache(&cache, nullptr) < 0) {
        LOG(ERROR) << "get cache fail ";
        cache = nullptr;
    }
    blkid_dev dev = blkid_get_dev(cache, v->blk_device, BLKID_DEV_NORMAL);
    if (dev != nullptr) {
        char* type = blkid_get_tag_value(cache, "TYPE", blkid_dev_devname(dev));
        if (type != nullptr) {
            // The table owns fs_type as a heap string, and blkid hands over a heap string of its
            // own, so the old one is freed and the new one takes its place without a copy. With no
            // TYPE tag the table's type stays.
            free(v->fs_type);
            v->fs_type = type;
        }
    }
    if (cache != nullptr) blkid_put_cache(cache);
}

int mount_volume(const fstab_rec* v, const char* mount_point) {
    return mount(v->blk_device, mount_point, v->fs_type, v->flags, v->fs_options);
}

}  // namespace

void load_volume_table() {
    g_fstab = fs_mgr_read_fstab_default();
    if (g_fstab == nullptr) {
        LOG(ERROR) << "failed to read default fstab";
        return;
    }
    if (fs_mgr_add_entry(g_fstab, "/tmp", "ramdisk", "ramdisk") < 0) {
        LOG(ERROR) << "failed to add /tmp entry to fstab";
        // Freed and set to null together, so that later lookups see no table instead of freed
        // memory.
        fs_mgr_free_fstab(g_fstab);
        g_fstab = nullptr;
        return;
    }
    printf("recovery filesystem table\n");
    printf("=========================\n");
    for (int i = 0; i < g_fstab->num_entries; ++i) {
        fstab_rec* v = &g_fstab->recs[i];
        printf("  %d %s %s %s %lld\n", i, v->mount_point, v->fs_type, v->blk_device, v->length);
        // Runs after the row is printed, so the listing shows the type from the table, not the
        // probed one.
        if (strcmp(v->mount_point, "/storage/sdcard0") == 0) probe_sdcard(v);
    }
    printf("\n");
}

fstab_rec* volume_for_path(const char* path) {
    return fs_mgr_get_entry_for_mount_point(g_fstab, path);
}

bool scan_mounted_volumes() {
    // Emptied before the open, so a failed scan leaves no stale entries behind.
    g_mounted.clear();
    FILE* table = setmntent("/proc/mounts", "re");
    if (table == nullptr) return false;
    struct mntent* e;
    while ((e = getmntent(table)) != nullptr) {
        auto v = std::make_unique<MountedVolume>();
        // getmntent reuses its storage on the next call; assigning to std::string copies the text
        // out in time.
        v->device = e->mnt_fsname;
        v->mount_point = e->mnt_dir;
        v->filesystem = e->mnt_type;
        v->flags = e->mnt_opts;
        g_mounted.push_back(std::move(v));
    }
    endmntent(table);
    return true;
}

MountedVolume* find_mounted_volume_by_mount_point(const char* mount_point) {
    for (auto& v : g_mounted) {
        if (v->mount_point == mount_point) return v.get();
    }
    return nullptr;
}

int unmount_mounted_volume(MountedVolume* volume) {
    // Emptied first, so a second call on the same entry fails rather than
    // unmounting whatever is mounted there by then.
    std::string mount_point = volume->mount_point;
    // From here on the entry no longer matches a lookup of its old mount point, even if umount
    // then fails.
    volume->mount_point.clear();
    int ret = umount(mount_point.c_str());
    if (ret == -1) PLOG(WARNING) << "Failed to umount " << mount_point;
    return ret;
}

int ensure_path_mounted_at(const char* path, const char* mount_point) {
    printf("ensure_path_mounted_at %s\n ", path);
    fstab_rec* v = volume_for_path(path);
    if (v == nullptr) {
        LOG(ERROR) << "unknown volume for path [" << path << "]";
        return -1;
    }
    if (strcmp(v->fs_type, "ramdisk") == 0) return 0;
    if (!scan_mounted_volumes()) {
        LOG(ERROR) << "failed to scan mounted volumes";
        return -1;
    }
    if (mount_point == nullptr) mount_point = v->mount_point;
    // The mount point alone is compared, not the device: whatever is mounted there counts as
    // success. A volume already mounted at its own point is still mounted again when another
    // mount_point is asked for.
    if (find_mounted_volume_by_mount_point(mount_point) != nullptr) return 0;

    char* secontext = nullptr;
    if (sehandle != nullptr) {
        if (selabel_lookup(sehandle, &secontext, mount_point, 0755) != 0) secontext = nullptr;
        // Gives the directory made by mkdir the label that the policy has for this mount point.
        // The setting lasts beyond one call, so it is reset below; otherwise later files would be
        // created with the same label.
        platform_setfscreatecon(secontext);
    }
    mkdir(mount_point, 0755);  // an existing directory is fine
    if (secontext != nullptr) {
        freecon(secontext);
        platform_setfscreatecon(nullptr);
    }

    const char* type = v->fs_type;
    // Checked before the first mount attempt, so an unlisted type never reaches the formatting
    // fallback. An SD card probed as "ntfs", for instance, returns -1 here and keeps its contents.
    if (strcmp(type, "ext4") != 0 && strcmp(type, "squashfs") != 0 && strcmp(type, "f2fs") != 0 &&
        strcmp(type, "exfat") != 0 && strcmp(type, "vfat") != 0) {
        LOG(ERROR) << "unknown fs_type \"" << type << "\" for " << mount_point;
        return -1;
    }
    if (mount_volume(v, mount_point) == 0) return 0;

    // Without the formattable mark the volume is left as it is. PLOG still reports the errno of
    // the mount above.
    if (!fs_mgr_is_formattable(v)) {
        PLOG(ERROR) << "failed to mount " << mount_point;
        return -1;
    }
    // Taken before the log line, whose own work may change errno.
    int mount_errno = errno;
    LOG(ERROR) << "failed to mount " << mount_point << " (" << strerror(mount_errno)
               << ") , formatting.....";
    // True when the volume is encryptable and its key location is exactly "footer"; the null test
    // has to come before strcmp.
    bool crypt_footer =
            fs_mgr_is_encryptable(v) && v->key_loc != nullptr && strcmp(v->key_loc, "footer") == 0;
    if (fs_mgr_do_format(v, crypt_footer) != 0) {
        PLOG(ERROR) << "failed to format " << mount_point;
        return -1;
    }
    if (mount_volume(v, mount_point) == 0) return 0;
    PLOG(ERROR) << "failed to mount " << mount_point;
    return -1;
}

int ensure_path_mounted(const char* path) {
    return ensure_path_mounted_at(path, nullptr);
}

int ensure_path_unmounted(const char* path) {
    fstab_rec* v = volume_for_path(path);
    if (v == nullptr) {
        LOG(ERROR) << "unknown volume for path [" << path << "]";
        return -1;
    }
    if (strcmp(v->fs_type, "ramdisk") == 0) return -1;
    if (!scan_mounted_volumes()) {
        LOG(ERROR) << "failed to scan mounted volumes";
        return -1;
    }
    MountedVolume* mv = find_mounted_volume_by_mount_point(v->mount_point);
    // Not being mounted is the state the caller wants, so it counts as success.
    if (mv == nullptr) return 0;
    return unmount_mounted_volume(mv);
}
