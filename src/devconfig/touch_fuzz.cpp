// The touch controller's hexadecimal token text.
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "devconfig/touch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly the input on the heap, so that a read past it is caught.
    std::unique_ptr<char[]> text(new char[size]);
    std::copy(data, data + size, text.get());
    std::vector<uint8_t> block = convert_touch_tokens(text.get(), size);
    if (block.size() > size / 4 + 1) __builtin_trap();
    set_touch_checksum(&block);
    return 0;
}
