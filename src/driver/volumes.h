// The volume table and mounts.  Every step that touches /data, /cache,
// /oem, /system, /vendor or an SD card mounts and unmounts through here.
#pragma once

#include <string>

#include "platform/fs_mgr.h"

// One line of /proc/mounts.
struct MountedVolume {
    std::string device;
    std::string mount_point;
    std::string filesystem;
    std::string flags;
};

// Reads the platform's volume table, adds the /tmp ramdisk entry, prints
// the table and probes the SD card's real file system type.
void load_volume_table();
// The first entry whose mount point is `path` or its leading directory;
// null when none (or no table).
fstab_rec* volume_for_path(const char* path);

// 0 when mounted (or already mounted, or on the ramdisk), -1 on failure.
// A null `mount_point` mounts at the volume's own.
int ensure_path_mounted_at(const char* path, const char* mount_point);
int ensure_path_mounted(const char* path);
// 0 when unmounted or not mounted; -1 on failure and for the ramdisk.
int ensure_path_unmounted(const char* path);

// Rebuilds the mounted-volume list from /proc/mounts; false when it cannot
// be read (the list is then empty).
bool scan_mounted_volumes();
// First listed volume mounted exactly at `mount_point`, or null.  Valid until
// the next scan.
MountedVolume* find_mounted_volume_by_mount_point(const char* mount_point);
// umount(2) of the volume's mount point, which is emptied first; 0 or -1.
int unmount_mounted_volume(MountedVolume* volume);
