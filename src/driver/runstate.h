// The run-wide state of one run of the program, and start-up's helpers.
#pragma once

#include <stddef.h>

struct selabel_handle;

// The update root ("/storage/sdcard1" until main sets it); steps build their
// paths as USB_PATCH + "/" + name.
extern const char* USB_PATCH;
constexpr size_t kUpdateRootSize = 256;  // 255 bytes and the NUL
extern char update_root[kUpdateRootSize];

extern int recoveryversion;
extern unsigned char is_quvelit;
extern unsigned char is_spiusbblk;
extern unsigned char has_cache;
extern struct selabel_handle* sehandle;
extern int unpacklib;
extern int mcu_fw_type;
extern int mcu_updated;
extern int isHaveSwitchFile;

// The board-variant marker of the quvelit boards: "QVLT" read most
// significant byte first.
constexpr int kQuvelitMarker = 0x51564c54;

// The configuration argument: seven comma-separated integers.
struct ConfigArgument {
    int pass_type = 0;  // 1: configuration pass; anything else: content pass
    int switch_file = 0;
    int board_marker = 0;
    int unused[4] = {0, 0, 0, 0};
};
// Parses `text` as "%d,%d,%d,%d,%d,%d,%d"; parsing stops at the first field
// that does not match, which keeps its value, as do the fields after it.
void parse_config_argument(const char* text, ConfigArgument* config);

// Copies `path` into `root` (kUpdateRootSize bytes) and ends it at its last
// "/".  False, with `root` untouched, when `path` does not fit.
bool set_update_root(char* root, const char* path);

// The recovery pipe's descriptor: argument 2 must be a plain decimal number
// (digits only) that fits an int; otherwise -1.
int parse_pipe_fd(const char* text);

// Loads the volume table and the file contexts; sets has_cache and sehandle.
void tiqa_init();
// Opens /file_contexts (or `path`) as the new sehandle for the rest of the
// run ("Warning: No file_contexts\n" and no handle, so no labels, when it
// cannot be read).
void open_file_contexts(const char* path = "/file_contexts");

// Writes into `device` (256 bytes) the device that /proc/mounts lists for
// exactly `mount_point`, the last such entry winning; `device` is left
// alone when none does.  0, or -1 when the mount table cannot be opened.
int GetDeviceMountPoint(char* device, const char* mount_point);
// The same over another mount table file (for tests).
int GetDeviceMountPointIn(const char* mounts, char* device, const char* mount_point);
