// Device configuration pieces on given files, for the bench scenarios and
// measurements:
//   probe fmconfig FILE [PARTITION]   (UpdateNxpFmConfig; pipe lines on stdout)
#include <stdio.h>

#include "devconfig/fmconfig.h"
#include "driver/pipe.h"
#include "driver/zeqdata.h"
#include "probe.h"

namespace {

int probe_fmconfig(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: probe %s FILE [PARTITION]\n", argv[0]);
        return 2;
    }
    setvbuf(stdout, nullptr, _IONBF, 0);
    cmd_pipe = stdout;
    if (argc == 3) zeqdata_path = argv[2];
    printf("\nresult %d\n", UpdateNxpFmConfig(argv[1]));
    return 0;
}

}  // namespace

PROBE_COMMAND("fmconfig",
              "FILE [PARTITION]  (compiles an FM configuration into the partition; pipe lines on stdout)",
              probe_fmconfig);
