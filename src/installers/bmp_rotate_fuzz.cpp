// The BMP reader of the logo rotation.  The first byte picks the angle and
// which header fields are made plausible, so that the fuzzer gets past the
// magic and bfSize (bit 2) and reaches pictures that fit the file (bit 3:
// a 40-byte info header, the bit count from bits 4-5, width, height and
// bfOffBits below 256); the rest is the file.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "installers/bmp_rotate.h"

namespace {

struct TempFile {
    explicit TempFile(const char* tag) : path(std::string("/tmp/bmp_rotate_fuzz.") + tag + ".XXXXXX") {
        int fd = mkstemp(&path[0]);
        if (fd >= 0) close(fd);
    }
    ~TempFile() { unlink(path.c_str()); }
    std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const TempFile in("in");
    static const TempFile out("out");
    if (size < 1) return 0;
    static const int angles[] = {90, 180, 270};
    const int angle = angles[(data[0] & 3) % 3];
    std::vector<uint8_t> file(data + 1, data + size);
    if ((data[0] & 8) && file.size() >= 29) {
        for (size_t at : {11, 12, 13, 15, 16, 17, 19, 20, 21, 23, 24, 25}) file[at] = 0;
        file[14] = 40;
        file[28] = static_cast<uint8_t>(8 * (1 + ((data[0] >> 4) & 3)));
        if (file.size() >= 30) file[29] = 0;
    }
    if ((data[0] & 4) && file.size() >= 6) {
        file[0] = 'B';
        file[1] = 'M';
        for (int i = 0; i < 4; ++i) file[2 + i] = static_cast<uint8_t>(file.size() >> (8 * i));
    }
    FILE* f = fopen(in.path.c_str(), "wb");
    if (f == nullptr) return 0;
    bool ok = fwrite(file.data(), 1, file.size(), f) == file.size();
    if (fclose(f) != 0 || !ok) return 0;
    int r = BMP_Rotate(in.path.c_str(), out.path.c_str(), angle);
    if (r != 0 && r != -1 && r != -2) __builtin_trap();
    return 0;
}
