// 7351lcdconfig.cfg contents: the check must never read past the file.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <limits.h>

#include "devconfig/panel_board.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > INT_MAX) return 0;
    // An exact-size copy, so that any over-read is caught.
    uint8_t* buf = static_cast<uint8_t*>(malloc(size ? size : 1));
    if (buf == nullptr) return 0;
    if (size) memcpy(buf, data, size);
    int r = checkpanelcfgfile(buf, static_cast<int>(size));
    if (r != 0 && r != 1) __builtin_trap();
    free(buf);
    return 0;
}
