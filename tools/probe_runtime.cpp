// Runtime services on given files, for the bench scenarios:
//   probe getdirsize PATH
//   probe phase_shfile SCRIPT        (pipe lines on standard output)
//   probe insmod MODULE
//   probe packagename ROOT          (the snapshot package's name)
//   probe zeqdata setmcutype N | clear-pctools | mcu-marker set|test | done set BITS|test BIT
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/logging.h"

#include "devconfig/done_flags.h"
#include "driver/entry/config_pass.h"
#include "driver/fileutil.h"
#include "driver/pipe.h"
#include "driver/runstate.h"
#include "driver/scripts.h"
#include "driver/zeqdata.h"
#include "firmware/mcu_marker.h"
#include "probe.h"

namespace {

// Returns 2 so that a command can print its usage and leave in one statement.
int usage(const char* name, const char* args) {
    fprintf(stderr, "usage: probe %s %s\n", name, args);
    return 2;
}

// The size is printed even when it is negative; only the exit status, 1, tells a script of the
// failure.
int probe_getdirsize(int argc, char** argv) {
    if (argc != 2) return usage(argv[0], "PATH");
    long long size = getdirsize(argv[1]);
    printf("%lld\n", size);
    return size < 0 ? 1 : 0;
}

int probe_phase_shfile(int argc, char** argv) {
    if (argc != 2) return usage(argv[0], "SCRIPT");
    // Unbuffered, and set before the first output, so that these lines keep their place among
    // those a child process writes to the same descriptor.
    setvbuf(stdout, nullptr, _IONBF, 0);
    cmd_pipe = stdout;
    // The script's result is reported only in the text; the exit status is 0 whatever it was.
    int result = phase_shfile(argv[1]);
    printf("result %d\n", result);
    return 0;
}

int probe_insmod(int argc, char** argv) {
    if (argc != 2) return usage(argv[0], "MODULE");
    base::InitLogging(argv, base::StderrLogger);
    printf("result %d\n", tiqainsmod(argv[1]));
    return 0;
}

int probe_packagename(int argc, char** argv) {
    if (argc != 2) return usage(argv[0], "ROOT");
    // GetPackageName takes just the output buffer, so the root has to reach it through this
    // global, set before the call.
    USB_PATCH = argv[1];
    char name[286];
    GetPackageName(name);
    return 0;
}

// Base 0 lets the prefix choose the base: "0x10" is 16, "010" is 8 and "10" is 10. Text that does
// not start with a number gives 0.
unsigned long number(const char* text) { return strtoul(text, nullptr, 0); }

int probe_zeqdata(int argc, char** argv) {
    const char* args = "setmcutype N | clear-pctools | mcu-marker set|test | done set BITS|test BIT";
    if (argc < 2) return usage(argv[0], args);
    base::InitLogging(argv, base::StderrLogger);
    setvbuf(stdout, nullptr, _IONBF, 0);
    cmd_pipe = stdout;
    const char* op = argv[1];
    int result;
    if (strcmp(op, "setmcutype") == 0 && argc == 3) {
        result = qmv_setmcutype(static_cast<int>(number(argv[2])));
    } else if (strcmp(op, "clear-pctools") == 0 && argc == 2) {
        result = qmv_clearuclear_area();
    } else if (strcmp(op, "mcu-marker") == 0 && argc == 3 && strcmp(argv[2], "set") == 0) {
        result = FlagMcuUpdated(1);
    } else if (strcmp(op, "mcu-marker") == 0 && argc == 3 && strcmp(argv[2], "test") == 0) {
        result = IsMcuUpated();
    } else if (strcmp(op, "done") == 0 && argc == 4 && strcmp(argv[2], "set") == 0) {
        result = FlagJustDone(static_cast<uint32_t>(number(argv[3])));
    } else if (strcmp(op, "done") == 0 && argc == 4 && strcmp(argv[2], "test") == 0) {
        result = isJustFlaged(static_cast<uint32_t>(number(argv[3])));
    } else {
        return usage(argv[0], args);
    }
    printf("\nresult %d\n", result);
    return 0;
}

}  // namespace

// Command names must be unique across all the probe sources, because main runs the first match.
PROBE_COMMAND("getdirsize", "PATH  (512-byte blocks of a file or tree)", probe_getdirsize);
PROBE_COMMAND("phase_shfile", "SCRIPT  (runs an update script; pipe lines on stdout)",
              probe_phase_shfile);
PROBE_COMMAND("insmod", "MODULE  (loads a kernel module through the platform layer)",
              probe_insmod);
PROBE_COMMAND("packagename", "ROOT  (GetPackageName from the sys.zeq.* properties)",
              probe_packagename);
// The same text stands in args in probe_zeqdata; a new operation has to be added to both.
PROBE_COMMAND("zeqdata",
              "setmcutype N | clear-pctools | mcu-marker set|test | done set BITS|test BIT",
              probe_zeqdata);
