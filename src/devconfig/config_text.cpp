/*
 * Turns a fixed-width hex token into a byte, fetching each character through one bounds-checked
 * lambda.
 */
#include "devconfig/config_text.h"

#include <ctype.h>

namespace {
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}
}  // namespace

uint8_t hex_token(const char* text, size_t len, size_t i) {
    auto at = [text, len](size_t j) { return j < len ? text[j] : '\0'; };
    if (at(i) != '0' || tolower(static_cast<unsigned char>(at(i + 1))) != 'x') return 0;
    // "0x7" at the end of the text gives 16 * 7 + 0 = 112.
    return static_cast<uint8_t>(16 * digit_value(at(i + 2)) + digit_value(at(i + 3)));
}
