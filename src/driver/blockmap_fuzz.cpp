// Block map files: the fuzzer's bytes follow a fixed device line, so the
// parser sees every header and range it can think of, but only ever opens a
// small scratch device.
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "base/file.h"
#include "base/logging.h"

#include "driver/mapping.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir = [] {
        base::SetMinimumLogSeverity(base::FATAL);
        char tmpl[] = "/tmp/blockmap_fuzz.XXXXXX";
        std::string d = mkdtemp(tmpl);
        base::WriteStringToFile(std::string(16 * 4096, 'x'), d + "/dev");
        return d;
    }();
    std::string map = dir + "/dev\n" + std::string(reinterpret_cast<const char*>(data), size);
    if (!base::WriteStringToFile(map, dir + "/map")) return 0;
    MemMapping m;
    if (m.MapFile("@" + dir + "/map")) {
        // Every byte of the stated length must be readable.
        volatile uint8_t sum = 0;
        for (size_t i = 0; i < m.length; ++i) sum += m.addr[i];
        (void)sum;
    }
    return 0;
}
