#include "driver/runstate.h"

#include <errno.h>
#include <limits.h>
#include <mntent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "driver/pipe.h"
#include "driver/volumes.h"
#include "platform/selinux.h"

const char* USB_PATCH = "/storage/sdcard1";
char update_root[kUpdateRootSize];

int recoveryversion = 0;
unsigned char is_quvelit = 0;
unsigned char is_spiusbblk = 0;
unsigned char has_cache = 0;
struct selabel_handle* sehandle = nullptr;
int unpacklib = 1;
int mcu_fw_type = 0;
int mcu_updated = 0;
int isHaveSwitchFile = 0;

void parse_config_argument(const char* text, ConfigArgument* c) {
    sscanf(text, "%d,%d,%d,%d,%d,%d,%d", &c->pass_type, &c->switch_file, &c->board_marker,
           &c->unused[0], &c->unused[1], &c->unused[2], &c->unused[3]);
}

bool set_update_root(char* root, const char* path) {
    size_t len = strlen(path);
    // Checked before the copy, so a refusal leaves root as it was. 255 bytes is the longest path
    // accepted, leaving room for the NUL.
    if (len >= kUpdateRootSize) return false;
    memcpy(root, path, len + 1);
    // A path without "/" has no parent to cut to: it stays as given.
    char* slash = strrchr(root, '/');
    if (slash != nullptr) *slash = '\0';
    return true;
}

int parse_pipe_fd(const char* text) {
    if (text == nullptr || text[0] == '\0') return -1;
    int value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return -1;
        int digit = *p - '0';
        // Tests for overflow before multiplying. With value 214748364, a digit 7 gives the limit
        // 214748364 and passes, making INT_MAX; a digit 8 gives 214748363 and is refused.
        if (value > (INT_MAX - digit) / 10) return -1;
        value = value * 10 + digit;
    }
    return value;
}

void tiqa_init() {
    load_volume_table();
    has_cache = volume_for_path("/cache") != nullptr ? 1 : 0;
    open_file_contexts();
    printf("tiqa_init......\n");
}

void open_file_contexts(const char* path) {
    struct selabel_handle* old = sehandle;
    sehandle = file_context_handle_at(path);
    selinux_android_set_sehandle(sehandle);
    // Nothing looks labels up in the handle it replaced any more.
    if (old != nullptr) selabel_close(old);
    if (sehandle == nullptr) print_msg("Warning: No file_contexts\n");
}

int GetDeviceMountPointIn(const char* mounts, char* device, const char* mount_point) {
    FILE* table = setmntent(mounts, "r");
    if (table == nullptr) {
        perror("setmntent");
        return -1;
    }
    struct mntent* e;
    while ((e = getmntent(table)) != nullptr) {
        // The whole path must match, so "/storage/sdcard10" is not taken for "/storage/sdcard1".
        // The loop runs on after a match, which lets a later mount over the same directory replace
        // the earlier one.
        if (strcmp(e->mnt_dir, mount_point) != 0) continue;
        // The caller's buffer holds 255 bytes and the NUL; a longer name
        // (none exists on the unit) is cut rather than overrun.
        snprintf(device, kUpdateRootSize, "%s", e->mnt_fsname);
        printf("Device:%s  mountpointis:%s\n", e->mnt_fsname, mount_point);
    }
    endmntent(table);
    return 0;
}

int GetDeviceMountPoint(char* device, const char* mount_point) {
    return GetDeviceMountPointIn("/proc/mounts", device, mount_point);
}
