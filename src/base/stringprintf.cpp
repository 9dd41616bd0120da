/*
 * Formats into a stack buffer first and takes heap memory just for longer results; the variadic
 * functions wrap their arguments for StringAppendV.
 */
#include "base/stringprintf.h"

#include <stdio.h>

#include <vector>

namespace base {

void StringAppendV(std::string* dst, const char* format, va_list ap) {
    char small[256];
    va_list again;
    // The first vsnprintf uses up ap, so a second pass needs this copy.
    va_copy(again, ap);
    int n = vsnprintf(small, sizeof(small), format, ap);
    if (n < 0) {
        va_end(again);
        return;
    }
    // n leaves out the final NUL: 255 characters fit, 256 take the second pass.
    if (static_cast<size_t>(n) < sizeof(small)) {
        dst->append(small, static_cast<size_t>(n));
    } else {
        std::vector<char> big(static_cast<size_t>(n) + 1);
        vsnprintf(big.data(), big.size(), format, again);
        dst->append(big.data(), static_cast<size_t>(n));
    }
    va_end(again);
}

std::string StringPrintf(const char* format, ...) {
    std::string result;
    va_list ap;
    va_start(ap, format);
    StringAppendV(&result, format, ap);
    va_end(ap);
    return result;
}

void StringAppendF(std::string* dst, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    StringAppendV(dst, format, ap);
    va_end(ap);
}

}  // namespace base
