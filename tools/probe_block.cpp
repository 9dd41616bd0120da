// probe commands of the block updater.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "base/logging.h"

#include "blockupdate/blockimg.h"
#include "blockupdate/commands.h"
#include "blockupdate/ota_io.h"
#include "blockupdate/params.h"
#include "blockupdate/rangeset.h"
#include "driver/pipe.h"
#include "probe.h"

namespace {

// Log lines as bare messages on standard error, one a line.
void PlainStderrLogger(base::LogId, base::LogSeverity severity, const char*,
                       const char*, unsigned int, const char* message) {
    static const char kLetters[] = "VDIWEFF";
    fprintf(stderr, "%c %s\n", kLetters[severity < 7 ? severity : 6], message);
}

void PlainLogging() {
    base::SetLogger(PlainStderrLogger);
    base::SetMinimumLogSeverity(base::INFO);
}

// Prints the total block count, then one pair a line. An empty set exits with 1 and prints nothing
// to standard output; a wrong argument count exits with 2.
int Rangeset(int argc, char** argv) {
    if (argc != 2) return 2;
    PlainLogging();
    RangeSet rs = RangeSet::Parse(argv[1]);
    if (rs.empty()) return 1;
    printf("%u\n", rs.blocks());
    for (const auto& r : rs) printf("%u %u\n", r.first, r.second);
    return 0;
}

// Streams FILE into the range sets in order, as a run of `new` commands.
int Newdata(int argc, char** argv) {
    int i = 1;
    bool brotli = false;
    if (i < argc && strcmp(argv[i], "--brotli") == 0) {
        brotli = true;
        ++i;
    }
    // DEVICE and FILE are required, but the list of ranges may be empty; the reader is then
    // started and stopped without a command in between.
    if (argc - i < 2) return 2;
    PlainLogging();
    const char* device = argv[i++];
    const char* file = argv[i++];
    CommandParameters params;
    params.fd.reset(ota_open(device, O_RDWR));
    if (params.fd.get() == -1) {
        PLOG(ERROR) << "open \"" << device << "\" failed";
        return 1;
    }
    unique_fd nfd(ota_open(file, O_RDONLY));
    if (nfd.get() == -1) {
        PLOG(ERROR) << "open \"" << file << "\" failed";
        return 1;
    }
    // Seeking to the end gives the file's length; the second seek goes back to byte 0, so that the
    // reader starts at the beginning.
    off64_t length = lseek64(nfd.get(), 0, SEEK_END);
    if (length == -1 || lseek64(nfd.get(), 0, SEEK_SET) == -1) {
        PLOG(ERROR) << "lseek64 failed";
        return 1;
    }
    // Hands the open file over to the reader, so nfd must not be used after this line. The reader
    // has to be running before the first command asks for data.
    if (StartNewDataReader(params, std::move(nfd), static_cast<uint64_t>(length), brotli) != 0) return 1;
    int status = 0;
    for (; i < argc && status == 0; ++i) {
        // Token 0 is the command name, so index 1 points at the range text. The same params serve
        // all the commands, which lets each go on in the stream where the last one stopped.
        params.tokens = {"new", argv[i]};
        params.token_index = 1;
        params.cmd_name = "new";
        params.cmd_line = std::string("new ") + argv[i];
        if (PerformCommandNew(params) == -1) {
            LOG(ERROR) << "failed to execute command [" << params.cmd_line << "]";
            // A failed command or a failed fsync ends the loop through status, so no later range
            // is written.
            status = 1;
        } else if (ota_fsync(params.fd.get()) == -1) {
            PLOG(ERROR) << "fsync failed";
            status = 1;
        }
    }
    // Reached after a failure too, so the reader is stopped on both outcomes.
    StopNewDataReader(params);
    return status;
}

// One block image update; the pipe's lines go to standard output.
int Blockimg(int argc, char** argv) {
    if (argc != 5) return 2;
    PlainLogging();
    // A duplicate descriptor gives the pipe a stream of its own, separate from stdout. Line
    // buffering is set before the first write and sends each line out when it is complete.
    int pipe_fd = dup(1);
    cmd_pipe = pipe_fd == -1 ? nullptr : fdopen(pipe_fd, "wb");
    if (cmd_pipe) setvbuf(cmd_pipe, nullptr, _IOLBF, 0);
    int result = BlockImageUpdate(argv[1], argv[2], argv[3], argv[4]);
    if (cmd_pipe) fflush(cmd_pipe);
    fflush(stdout);
    // An exit status carries only eight bits, so a result of -1 comes out as 255.
    return result & 0xff;
}

}  // namespace

PROBE_COMMAND("blockimg", "DEVICE LIST NEWDATA PATCH", Blockimg);
PROBE_COMMAND("rangeset", "TEXT", Rangeset);
PROBE_COMMAND("newdata", "[--brotli] DEVICE FILE RANGES...", Newdata);
