#include "installers/btrestore.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "driver/mapping.h"
#include "driver/runstate.h"
#include "driver/update_files.h"
#include "platform/selinux.h"
#include "platform/shell.h"

namespace {

// One installed file and its two possible sources; `package` takes precedence over `reserve`.
struct BtFile {
    const char* dest;
    const char* reserve;  // under /system/res/bluetooth
    const char* package;  // left in /oem/app by the package; null when none
};

const BtFile kBtFiles[] = {
    {"/oem/bin/gocsdk", "/system/res/bluetooth/gocsdk", "/oem/app/gocsdk"},
    {"/oem/bin/brlinkd", "/system/res/bluetooth/brlinkd", "/oem/app/brlinkd"},
    {"/oem/bin/bt_test", "/system/res/bluetooth/bt_test", "/oem/app/bt_test"},
    {"/oem/lib/libbrlink.so", "/system/res/bluetooth/libbrlink.so", nullptr},
    {"/oem/lib/libbt_platform.so", "/system/res/bluetooth/libbt_platform.so", nullptr},
    {"/oem/etc/brlink/TL.INI", "/system/res/bluetooth/TL.INI", "/oem/app/TL.INI"},
    {"/oem/bin/blink", "/system/res/bluetooth/blink", "/oem/app/blink"},
    {"/oem/lib/libwapm.so", "/system/res/bluetooth/libwapm.so", nullptr},
    {"/oem/blink_config.ini", "/system/res/bluetooth/blink_config.ini", "/oem/app/blink_config.ini"},
    {"/oem/blink_ring.mp3", "/system/res/bluetooth/blink_ring.mp3", "/oem/app/blink_ring.mp3"},
    {"/oem/bin/gocsdk5", "/system/res/bluetooth/gocsdk5", "/oem/app/gocsdk5"},
    {"/oem/config.ini", "/system/res/bluetooth/config.ini", "/oem/app/config.ini"},
    {"/oem/ring.mp3", "/system/res/bluetooth/ring.mp3", "/oem/app/ring.mp3"},
    {"/oem/bin/gocsdk2", "/system/res/bluetooth/gocsdk2", "/oem/app/gocsdk2"},
    {"/oem/bin/blink5", "/system/res/bluetooth/blink5", "/oem/app/blink5"},
    {"/oem/bin/gocsdk7", "/system/res/bluetooth/gocsdk7", "/oem/app/gocsdk7"},
};
// Number of table rows, printed in the exit line; it does not tell how many files were restored.
constexpr int kBtFileCount = sizeof(kBtFiles) / sizeof(kBtFiles[0]);

// The daemons' own labels, in the order they are set, each followed by its
// marker line.
struct DaemonLabel {
    const char* path;
    const char* label;
    const char* marker;
};

const DaemonLabel kDaemonLabels[] = {
    {"/oem/bin/gocsdk", "u:object_r:gocsdk_exec:s0", "7777777 66    "},
    {"/oem/bin/blink", "u:object_r:blink_exec:s0", "66666666 77   "},
    {"/oem/bin/brlinkd", "u:object_r:brlinkd_exec:s0", "88888888  66  "},
    {"/oem/bin/gocsdk5", "u:object_r:gocsdk_exec:s0", "99999 66    "},
    {"/oem/bin/gocsdk2", "u:object_r:gocsdk_exec:s0", "2222 66    "},
    {"/oem/bin/blink5", "u:object_r:blink_exec:s0", "blink5 66    "},
};

bool exists(const char* path) { return access(path, F_OK) == 0; }

void make_folder(const char* path) {
    dirCreateHierarchy(path, 0755, nullptr, false, sehandle);
}

// Libraries are 644; everything else, configuration and sounds included, 755.
bool is_library(const char* path) {
    size_t n = strlen(path);
    // At least one character must precede ".so", and the length test also keeps the pointer from
    // going before the start of a short string.
    return n >= 4 && strcmp(path + n - 3, ".so") == 0;
}

}  // namespace

int CheckAndRestoreBtFiles() {
    printf("CheckAndRestoreBtFiles ccc\n");
    // Restored into the ramdisk's bare /oem folder they would be gone at boot.
    if (mount_target_volume("/oem") != 0) return -1;
    if (!exists("/oem/bin")) {
        make_folder("/oem/bin");
        sh_system("chmod 755 /oem/bin");
    }
    if (!exists("/oem/lib")) {
        make_folder("/oem/lib");
        sh_system("chmod 755 /oem/lib");
    }
    if (!exists("/oem/etc/brlink")) {
        make_folder("/oem/etc/brlink");
        sh_system("chmod 755 /oem/etc");
        sh_system("chmod 755 /oem/etc/brlink");
    }

    // The paths are this program's own fixed names, so the commands may go
    // through the shell.
    for (const BtFile& f : kBtFiles) {
        char cmd[256];
        if (f.package != nullptr && exists(f.package)) {
            snprintf(cmd, sizeof(cmd), "mv  %s %s", f.package, f.dest);
        } else if (exists(f.dest) || !exists(f.reserve)) {
            continue;
        } else {
            snprintf(cmd, sizeof(cmd), "cp -rf %s %s", f.reserve, f.dest);
        }
        printf("%s  \n", cmd);
        fflush(stdout);
        sh_system(cmd);
        selinux_android_restorecon(f.dest, SELINUX_ANDROID_RESTORECON_FORCE);
        snprintf(cmd, sizeof(cmd), is_library(f.dest) ? "chmod 644 %s" : "chmod 755 %s", f.dest);
        sh_system(cmd);
    }

    for (const DaemonLabel& d : kDaemonLabels) {
        if (!exists(d.path)) continue;
        platform_setfilecon(d.path, d.label);
        printf("%s\n", d.marker);
    }
    printf("CheckAndRestoreBtFiles exit : %d \n", kBtFileCount);
    return 0;
}
