// What the touch and TV-encoder steps share in reading the update root's
// configuration files.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The steps' buffer for "<update root>/<name>" (root_file_path).
constexpr size_t kRootFilePathSize = 200;

// The four-character token at `i` of `text` (`len` characters): "0x" or "0X"
// and two hexadecimal digits, a digit that is none counting 0; any other
// token is 0.  Characters at or past `len` are never read (they count as
// zero bytes).
uint8_t hex_token(const char* text, size_t len, size_t i);
