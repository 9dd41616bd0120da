// The mcuall.bin container: counting, bounds and the type of each image,
// on any bytes.
#include <stdint.h>
#include <stdio.h>

#include "driver/pipe.h"
#include "firmware/mcu_step.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (cmd_pipe == nullptr) cmd_pipe = fopen("/dev/null", "w");
    size_t count = McuAllImageCount(data, size);
    if (count > (size + kMcuAllSlotSize) / kMcuAllSlotSize + 1) __builtin_trap();
    for (size_t i = 0; i <= count; ++i) {
        uint64_t offset = 0;
        uint32_t length = 0;
        if (McuAllImageAt(data, size, i, &offset, &length)) {
            if (i >= count || offset + length > size) __builtin_trap();
            GetMcuFileTypeFromIndex(data, size, i);
        }
    }
    return 0;
}
