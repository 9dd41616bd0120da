// New-data streams (raw and brotli) through the reader thread into a run
// of `new` commands on a memory-backed device.
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/logging.h"

#include "blockupdate/commands.h"
#include "blockupdate/params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (base::SetMinimumLogSeverity(base::FATAL), true);
    (void)quiet;
    if (size < 1) return 0;
    // The low bit of the first input byte picks the format, so 3 means brotli and 2 raw; the
    // remaining bytes are the stream.
    bool brotli = data[0] & 1;
    ++data;
    --size;
    int dev = memfd_create("device", 0);
    int file = memfd_create("newdata", 0);
    if (dev == -1 || file == -1) abort();
    if (ftruncate(dev, 16 * 4096) != 0 || write(file, data, size) != static_cast<ssize_t>(size)) abort();
    // The write above left the shared file offset at the end of the stream.
    lseek(file, 0, SEEK_SET);
    {
        CommandParameters params;
        params.fd.reset(dev);
        if (StartNewDataReader(params, unique_fd(file), size, brotli) != 0) abort();
        // Targets of 1, 3 and 4 blocks, 32768 bytes in all; the highest block is 15, inside the
        // 16-block device.
        for (const char* t : {"2,0,1", "4,8,10,2,3", "2,12,16"}) {
            params.tokens = {"new", t};
            params.token_index = 1;
            // A stream too short for the targets fails here, which is an ordinary result and not a
            // crash.
            if (PerformCommandNew(params) != 0) break;
        }
    }
    return 0;
}
