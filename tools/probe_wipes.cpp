// Formatting, wipes and zip extraction, for the bench scenarios:
//   probe format VOLUME
//   probe wipe /VOLUME [modified] | data | oem [force | UPDATE_ROOT]
//   probe mkoemdirs
//   probe unzip2dir ZIP DIR [PREFIX]
// The volume commands load the unit's volume table first, as start-up does;
// pipe lines go to standard output.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/logging.h"

#include "driver/format.h"
#include "driver/pipe.h"
#include "driver/runstate.h"
#include "driver/wipe.h"
#include "driver/ziputil.h"
#include "probe.h"

namespace {

int usage(const char* name, const char* args) {
    fprintf(stderr, "usage: probe %s %s\n", name, args);
    return 2;
}

void start_runtime(char** argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    base::InitLogging(argv, base::StderrLogger);
    tiqa_init();
    cmd_pipe = stdout;
}

int probe_format(int argc, char** argv) {
    if (argc != 2) return usage(argv[0], "VOLUME");
    start_runtime(argv);
    int result = format_volume(argv[1]);
    printf("format_volume: %d\n", result);
    return result == 0 ? 0 : 1;
}

// wipe /VOLUME [modified] | wipe data | wipe oem [force]
int probe_wipe(int argc, char** argv) {
    const char* args = "/VOLUME [modified] | data | oem [force | UPDATE_ROOT]";
    if (argc < 2) return usage(argv[0], args);
    start_runtime(argv);
    int result;
    if (strcmp(argv[1], "data") == 0) {
        result = wipe_data();
    } else if (strcmp(argv[1], "oem") == 0) {
        bool force = argc > 2 && strcmp(argv[2], "force") == 0;
        if (argc > 2 && argv[2][0] == '/') USB_PATCH = argv[2];
        result = CheckAndWipeOem(force);
    } else if (argv[1][0] == '/') {
        if (argc > 2 && strcmp(argv[2], "modified") == 0) modified_flash = 1;
        result = erase_volume(argv[1]) ? 1 : 0;
    } else {
        return usage(argv[0], args);
    }
    printf("result: %d\n", result);
    return 0;
}

int probe_mkoemdirs(int argc, char** argv) {
    start_runtime(argv);
    return check_mkoemdirs();
}

int probe_unzip2dir(int argc, char** argv) {
    if (argc < 3 || argc > 4) return usage(argv[0], "ZIP DIR [PREFIX]");
    setvbuf(stdout, nullptr, _IONBF, 0);
    int result = unzip2dir(argv[1], argc > 3 ? argv[3] : nullptr, argv[2]);
    printf("\nunzip2dir: %d\n", result);
    return result == 0 ? 0 : 1;
}

}  // namespace

PROBE_COMMAND("format", "VOLUME  (format_volume over /etc/recovery.fstab)", probe_format);
PROBE_COMMAND("wipe", "/VOLUME [modified] | data | oem [force | UPDATE_ROOT]  (erase_volume, wipe_data, CheckAndWipeOem)",
              probe_wipe);
PROBE_COMMAND("mkoemdirs", "(check_mkoemdirs)", probe_mkoemdirs);
PROBE_COMMAND("unzip2dir", "ZIP DIR [PREFIX]", probe_unzip2dir);
