// probe ruvozavad: the full-image sequence on the unit's own volume table;
// probe tiqacopy SRC DST: one raw image copy.  The pipe's lines go to
// standard output, log lines to standard error.
#include <stdio.h>
#include <unistd.h>

#include "base/logging.h"

#include "blockupdate/ruvozavad.h"
#include "driver/pipe.h"
#include "driver/volumes.h"
#include "probe.h"

namespace {

int Ruvozavad(int argc, char** argv) {
    if (argc != 1) return 2;
    base::InitLogging(argv, base::StderrLogger);
    load_volume_table();
    int pipe_fd = dup(1);
    cmd_pipe = pipe_fd == -1 ? nullptr : fdopen(pipe_fd, "wb");
    if (cmd_pipe) setvbuf(cmd_pipe, nullptr, _IOLBF, 0);
    int result = RuvoZavadUpdate();
    if (cmd_pipe) fflush(cmd_pipe);
    fflush(stdout);
    return result;
}

int Tiqacopy(int argc, char** argv) {
    if (argc != 3) return 2;
    base::InitLogging(argv, base::StderrLogger);
    int result = package_tiqa_file(argv[1], argv[2]);
    printf("package_tiqa_file: %d\n", result);
    return result;
}

}  // namespace

PROBE_COMMAND("ruvozavad", "(RuvoZavadUpdate; exit status is its result)", Ruvozavad);
PROBE_COMMAND("tiqacopy", "SRC DST  (package_tiqa_file)", Tiqacopy);
