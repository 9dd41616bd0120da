// Fuzzes the BSDIFF40 patcher.  The first byte picks how the rest is used:
// with its low bit clear the rest is old data (its length from the second
// byte) and a patch as it stands; with it set, the harness compresses the
// control, diff and extra blocks itself, so the fuzzer reaches the control
// values and positions without having to make valid bzip2 streams.
#include <bzlib.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "base/logging.h"

#include "blockupdate/bspatch.h"

namespace {

std::string Bz2(const uint8_t* data, size_t size) {
    unsigned int len = size + size / 100 + 600;
    std::string out(len, '\0');
    if (BZ2_bzBuffToBuffCompress(&out[0], &len, reinterpret_cast<char*>(const_cast<uint8_t*>(data)),
                                 size, 1, 0, 0) != BZ_OK) {
        return "";
    }
    out.resize(len);
    return out;
}

size_t Take(const uint8_t*& data, size_t& size, size_t n) {
    n = n < size ? n : size;
    data += n;
    size -= n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    base::SetLogger([](base::LogId, base::LogSeverity, const char*,
                                const char*, unsigned int, const char*) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    bool built = data[0] & 1;
    size_t old_len = data[1] * 16u;
    Take(data, size, 2);
    const uint8_t* old = data;
    old_len = Take(data, size, old_len);

    std::string patch;
    if (built) {
        // The new size as it stands, then the plain lengths of the control
        // and diff blocks in a byte each (times 24); the extra block is the rest.
        if (size < 10) return 0;
        std::string new_size(reinterpret_cast<const char*>(data), 8);
        size_t lens[2] = {data[8] * 24u, data[9] * 24u};
        Take(data, size, 10);
        std::string blocks[3];
        for (int i = 0; i < 3; ++i) {
            const uint8_t* p = data;
            size_t n = Take(data, size, i == 2 ? size : lens[i]);
            blocks[i] = Bz2(p, n);
        }
        auto le = [](uint64_t v) {
            std::string s;
            for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
            return s;
        };
        patch = "BSDIFF40" + le(blocks[0].size()) + le(blocks[1].size()) + new_size +
                blocks[0] + blocks[1] + blocks[2];
    } else {
        patch.assign(reinterpret_cast<const char*>(data), size);
    }
    Value v(VAL_BLOB, patch);
    // A sink that takes at most 4000 bytes a call, so every write is asked again.
    SinkFn sink = [](const uint8_t*, size_t n) { return n < 4000 ? n : size_t{4000}; };
    ApplyBSDiffPatch(old, old_len, v, 0, sink);
    return 0;
}
