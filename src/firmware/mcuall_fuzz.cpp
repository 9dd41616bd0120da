// The mcuall.bin container: counting, bounds and the type of each image,
// on any bytes.  The input's first four bytes give the file's length (up to
// 2 MiB); the rest is its start, zeros follow, so that short inputs reach
// containers of every size.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "driver/pipe.h"
#include "firmware/mcu_step.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (cmd_pipe == nullptr) cmd_pipe = fopen("/dev/null", "w");
    if (size < 4) return 0;
    uint32_t wanted;
    memcpy(&wanted, data, 4);
    size_t length = wanted % (kMcuImageBufferSize + 1);
    std::vector<uint8_t> file(length, 0);
    if (length > 0) memcpy(file.data(), data + 4, size - 4 < length ? size - 4 : length);

    size_t count = McuAllImageCount(file.data(), length);
    if (count > 0 && kMcuAllTableSize + (count - 1) * kMcuAllSlotSize > length) __builtin_trap();
    for (size_t i = 0; i <= count; ++i) {
        uint64_t offset = 0;
        uint32_t image_length = 0;
        if (McuAllImageAt(file.data(), length, i, &offset, &image_length)) {
            if (i >= count || offset + image_length > length) __builtin_trap();
        }
        if (i < count) GetMcuFileTypeFromIndex(file.data(), length, i);
    }
    return 0;
}
