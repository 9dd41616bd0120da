// The zip reader over untrusted archives: open the fuzzer's bytes as a
// memory region, find and walk the entries and extract each one, checking
// that no extraction hands out more than the entry's stated length.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/logging.h"
#include "base/zip_archive.h"

namespace {

// Stops an entry that inflates beyond what the check needs.
constexpr uint64_t kEnough = 8u << 20;

struct Count {
    uint64_t bytes = 0;
};

bool count_bytes(const uint8_t* data, size_t size, void* cookie) {
    auto* c = static_cast<Count*>(cookie);
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < size; i++) sum += data[i];
    (void)sum;
    c->bytes += size;
    return c->bytes <= kEnough;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (base::SetMinimumLogSeverity(base::FATAL), true);
    (void)quiet;
    // A copy of exactly `size` bytes, so reading past it is caught.
    std::vector<uint8_t> copy(data, data + size);
    ZipArchiveHandle h = nullptr;
    if (OpenArchiveFromMemory(copy.data(), copy.size(), "fuzz", &h) == 0) {
        void* cookie = nullptr;
        if (StartIteration(h, &cookie) == 0) {
            ZipEntry e;
            std::string name;
            while (Next(cookie, &e, &name) == 0) {
                ZipEntry found;
                if (FindEntry(h, name, &found) != 0 || found.index != e.index) __builtin_trap();
                Count c;
                int32_t r = ProcessZipEntryContents(h, &e, count_bytes, &c);
                if (r == 0 && c.bytes != e.uncompressed_length) __builtin_trap();
                if (e.uncompressed_length <= 65536) {
                    std::vector<uint8_t> out(e.uncompressed_length);
                    int32_t m = ExtractToMemory(h, &e, out.data(), out.size());
                    if ((m == 0) != (r == 0)) __builtin_trap();
                }
                if (strlen(ErrorCodeString(r)) == 0) __builtin_trap();
            }
            EndIteration(cookie);
        }
    }
    CloseArchive(h);
    return 0;
}
