// The TV encoder's settings text.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "devconfig/tvencoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::vector<uint8_t> text(data, data + size);
    FILE* f = fmemopen(text.data(), text.size(), "r");
    if (f == nullptr) return 0;
    Ch7026Settings s;
    ParseCh7026Config(f, &s);
    fclose(f);
    // The largest count the parser can reach is 1026, one pair past the limit, and pairs keep it
    // even; the trap turns a broken bound into a crash the fuzzer reports.
    if (s.count > kCh7026ListMax + 2 || s.count % 2 != 0) __builtin_trap();
    if (strlen(s.version) > kCh7026VersionMax) __builtin_trap();
    return 0;
}
