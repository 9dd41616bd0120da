// The BMP reader of the logo rotation: the first byte picks the angle, the
// rest is the file.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "installers/bmp_rotate.h"

namespace {

std::string temp_path(const char* tag) {
    std::string tmpl = std::string("/tmp/bmp_rotate_fuzz.") + tag + ".XXXXXX";
    int fd = mkstemp(&tmpl[0]);
    if (fd >= 0) close(fd);
    return tmpl;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string in = temp_path("in");
    static const std::string out = temp_path("out");
    if (size < 1) return 0;
    static const int angles[] = {90, 180, 270};
    const int angle = angles[data[0] % 3];
    FILE* f = fopen(in.c_str(), "wb");
    if (f == nullptr) return 0;
    bool ok = fwrite(data + 1, 1, size - 1, f) == size - 1;
    if (fclose(f) != 0 || !ok) return 0;
    int r = BMP_Rotate(in.c_str(), out.c_str(), angle);
    if (r != 0 && r != -1 && r != -2) __builtin_trap();
    return 0;
}
