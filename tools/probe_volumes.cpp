// probe mount PATH / probe umount PATH: the volume code on the unit's own
// table, for the bench scenarios.
#include <stdio.h>

#include "base/logging.h"

#include "driver/volumes.h"
#include "probe.h"

namespace {

int volume_command(int argc, char** argv, int (*op)(const char*)) {
    if (argc != 2) {
        fprintf(stderr, "usage: probe %s PATH\n", argv[0]);
        return 2;
    }
    base::InitLogging(argv, base::StderrLogger);
    load_volume_table();
    int result = op(argv[1]);
    printf("%s %s: %d\n", argv[0], argv[1], result);
    return result == 0 ? 0 : 1;
}

int probe_mount(int argc, char** argv) {
    return volume_command(argc, argv, ensure_path_mounted);
}

int probe_umount(int argc, char** argv) {
    return volume_command(argc, argv, ensure_path_unmounted);
}

}  // namespace

PROBE_COMMAND("mount", "PATH  (ensure_path_mounted over /etc/recovery.fstab)", probe_mount);
PROBE_COMMAND("umount", "PATH  (ensure_path_unmounted over /etc/recovery.fstab)", probe_umount);
