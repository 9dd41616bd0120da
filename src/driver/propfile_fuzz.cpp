// Key=value property files.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "base/file.h"

#include "driver/fileutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = [] {
        char tmpl[] = "/tmp/propfile_fuzz.XXXXXX";
        int fd = mkstemp(tmpl);
        close(fd);
        return std::string(tmpl);
    }();
    if (!base::WriteStringToFile(std::string(reinterpret_cast<const char*>(data), size),
                                          path, 0644, getuid(), getgid())) {
        return 0;
    }
    for (const char* key : {"ro.build.date.utc", "a", "", "ro.sf.swrotation"}) {
        char* v = getfileprop(path.c_str(), key, "default");
        if (v == nullptr) __builtin_trap();
        free(v);
    }
    return 0;
}
