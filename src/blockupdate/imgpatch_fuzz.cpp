// Fuzzes the IMGDIFF2 applier.  The first byte picks whether the old data
// (its length from the second byte) is taken as it stands or is raw deflate
// data made from those bytes, so that deflate chunks find a source that
// inflates; the rest is the patch.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <zlib.h>

#include <string>

#include "base/logging.h"

#include "blockupdate/imgpatch.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    base::SetLogger([](base::LogId, base::LogSeverity, const char*,
                                const char*, unsigned int, const char*) {});
    // The format messages go to standard output; keep it quiet.
    if (!freopen("/dev/null", "w", stdout)) perror("freopen");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    bool deflated = data[0] & 1;
    size_t old_len = data[1] * 64u;
    data += 2;
    size -= 2;
    if (old_len > size) old_len = size;
    std::string old(reinterpret_cast<const char*>(data), old_len);
    data += old_len;
    size -= old_len;
    if (deflated) {
        z_stream z{};
        if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
        std::string out(deflateBound(&z, old.size()), '\0');
        z.next_in = reinterpret_cast<Bytef*>(&old[0]);
        z.avail_in = old.size();
        z.next_out = reinterpret_cast<Bytef*>(&out[0]);
        z.avail_out = out.size();
        deflate(&z, Z_FINISH);
        out.resize(z.total_out);
        deflateEnd(&z);
        old = out;
    }
    Value patch(VAL_BLOB, std::string(reinterpret_cast<const char*>(data), size));
    SinkFn sink = [](const uint8_t*, size_t n) { return n; };
    ApplyImagePatch(reinterpret_cast<const uint8_t*>(old.data()), old.size(), patch, sink);
    return 0;
}
