// Transfer lists (header and command lines) through BlockImageUpdate, on a
// small file standing in for the device, with /cache under a temporary root.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <ctype.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/file.h"
#include "base/logging.h"

#include "blockupdate/blockimg.h"
#include "blockupdate/cache_space.h"
#include "driver/pipe.h"

namespace {

constexpr off_t kDeviceSize = 64 * 4096;

struct Files {
    std::string dir, device, list, newdata, patch;
    Files() {
        char tmpl[] = "/tmp/blockimg-fuzz-XXXXXX";
        dir = mkdtemp(tmpl);
        mkdir((dir + "/cache").c_str(), 0755);
        SetCacheRootForTest(dir);
        device = dir + "/device";
        list = dir + "/list";
        newdata = dir + "/new.dat";
        patch = dir + "/patch";
        std::string bytes;
        for (int i = 0; i < 8 * 4096; ++i) bytes.push_back(static_cast<char>(i * 7 + i / 4096));
        base::WriteStringToFile(bytes, newdata);
        base::WriteStringToFile(bytes.substr(0, 1000), patch);
        base::SetMinimumLogSeverity(base::FATAL);
        cmd_pipe = fopen("/dev/null", "w");
    }
    ~Files() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Block numbers and counts beyond what the small device holds would only
// make the stand-in file grow (huge counts are the unit tests' business):
// number-like words of more than 4 characters are refused, except the 40
// digits of hashes and stash ids.
bool SmallNumbers(const uint8_t* data, size_t size) {
    size_t len = 0;
    bool number = true;
    for (size_t i = 0; i <= size; ++i) {
        uint8_t c = i < size ? data[i] : ' ';
        if (c == ' ' || c == '\n' || c == ',' || c == ':' || c == '\r') {
            if (number && len > 4 && len != 40) return false;
            len = 0;
            number = true;
            continue;
        }
        ++len;
        number = number && (isxdigit(c) || c == 'x' || c == 'X' || c == '-' || c == '+');
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Files files;
    if (!SmallNumbers(data, size)) return 0;
    base::WriteStringToFile(std::string(reinterpret_cast<const char*>(data), size), files.list);
    int fd = open(files.device.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd == -1 || ftruncate(fd, kDeviceSize) != 0) abort();
    close(fd);
    BlockImageUpdate(files.device, files.list, files.newdata, files.patch);
    return 0;
}
