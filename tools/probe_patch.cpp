// probe commands of the patch appliers: apply a BSDIFF40 or IMGDIFF2 patch
// file to an old file.  NEW is written under a temporary name beside it and
// renamed into place only when the patch applied; the exit status is the
// applier's result (a negative one as 255); 3 when the files themselves
// cannot be read or written.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "base/file.h"
#include "base/logging.h"

#include "blockupdate/bspatch.h"
#include "blockupdate/imgpatch.h"
#include "blockupdate/value.h"
#include "probe.h"

namespace {

size_t WriteOut(int fd, const uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    return done;
}

int Apply(int argc, char** argv, bool image) {
    if (argc != 4) {
        fprintf(stderr, "usage: probe %s OLD PATCH NEW\n", argv[0]);
        return 2;
    }
    std::string old_data, patch_data;
    if (!base::ReadFileToString(argv[1], &old_data)) {
        fprintf(stderr, "cannot read %s: %s\n", argv[1], strerror(errno));
        return 3;
    }
    if (!base::ReadFileToString(argv[2], &patch_data)) {
        fprintf(stderr, "cannot read %s: %s\n", argv[2], strerror(errno));
        return 3;
    }
    std::string tmp = std::string(argv[3]) + ".XXXXXX";
    int fd = mkstemp(&tmp[0]);
    if (fd == -1) {
        fprintf(stderr, "cannot create %s: %s\n", tmp.c_str(), strerror(errno));
        return 3;
    }
    Value patch(VAL_BLOB, std::move(patch_data));
    SinkFn sink = [fd](const uint8_t* data, size_t size) { return WriteOut(fd, data, size); };
    const auto* old = reinterpret_cast<const uint8_t*>(old_data.data());
    int result = image ? ApplyImagePatch(old, old_data.size(), patch, sink)
                       : ApplyBSDiffPatch(old, old_data.size(), patch, 0, sink);
    fflush(stdout);
    bool ok = result == 0 && fchmod(fd, 0644) == 0;
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), argv[3]) != 0) ok = false;
    if (!ok) {
        if (result == 0) {
            fprintf(stderr, "cannot write %s: %s\n", argv[3], strerror(errno));
            result = 3;
        }
        unlink(tmp.c_str());
    }
    return result < 0 ? 255 : result;
}

int Bspatch(int argc, char** argv) { return Apply(argc, argv, false); }
int Imgpatch(int argc, char** argv) { return Apply(argc, argv, true); }

}  // namespace

PROBE_COMMAND("bspatch", "OLD PATCH NEW", Bspatch);
PROBE_COMMAND("imgpatch", "OLD PATCH NEW", Imgpatch);
