// updatecfg.txt contents.
#include <stdint.h>
#include <unistd.h>

#include <string>

#include "base/file.h"

#include "driver/cmdwords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = [] {
        char tmpl[] = "/tmp/updatecfg_fuzz.XXXXXX";
        int fd = mkstemp(tmpl);
        close(fd);
        return std::string(tmpl);
    }();
    if (!base::WriteStringToFile(std::string(reinterpret_cast<const char*>(data), size),
                                          path)) {
        return 0;
    }
    update_cmd_flags = 0;
    parseUpateConfig(path.c_str());
    if (update_cmd_flags & 1u) __builtin_trap();  // bit 0 is the pass's alone
    return 0;
}
