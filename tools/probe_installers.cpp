// Installer pieces on given files, for the tests:
//   probe bmprotate IN OUT ANGLE    (BMP_Rotate; prints "result N")
#include <stdio.h>
#include <stdlib.h>

#include "installers/bmp_rotate.h"
#include "probe.h"

namespace {

int probe_bmprotate(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: probe %s IN OUT ANGLE\n", argv[0]);
        return 2;
    }
    setvbuf(stdout, nullptr, _IONBF, 0);
    int result = BMP_Rotate(argv[1], argv[2], atoi(argv[3]));
    printf("result %d\n", result);
    return result == 0 ? 0 : 1;
}

}  // namespace

PROBE_COMMAND("bmprotate", "IN OUT ANGLE  (BMP_Rotate)", probe_bmprotate);
