// Whole-text number parsing: the entire text (after leading white space) must
// be one number in range; "0x" or "0X" starts a hexadecimal one, anything
// else is decimal.  On failure errno is EINVAL (no number, trailing text) or
// ERANGE (out of range) and *out is untouched.
#pragma once

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>

#include <limits>
#include <string>
#include <type_traits>

namespace base {

// allow_suffixes: a trailing k, m, g, t, p or e (any case, optionally
// followed by b) multiplies by that power of 1024.
template <typename T>
bool ParseUint(const char* s, T* out, T max = std::numeric_limits<T>::max(),
               bool allow_suffixes = false) {
    static_assert(std::is_unsigned<T>::value, "ParseUint is for unsigned types");
    while (isspace(static_cast<unsigned char>(*s))) s++;
    if (s[0] == '-') {
        errno = EINVAL;
        return false;
    }
    int base = (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) ? 16 : 10;
    errno = 0;
    char* end;
    unsigned long long result = strtoull(s, &end, base);
    if (errno != 0) return false;
    if (end == s) {
        errno = EINVAL;
        return false;
    }
    if (*end != '\0') {
        const char* suffixes = "kmgtpe";
        const char* found = nullptr;
        if (allow_suffixes) {
            for (const char* p = suffixes; *p != '\0'; p++) {
                if (tolower(static_cast<unsigned char>(*end)) == *p) found = p;
            }
        }
        if (found == nullptr ||
            (end[1] != '\0' && !((end[1] == 'b' || end[1] == 'B') && end[2] == '\0'))) {
            errno = EINVAL;
            return false;
        }
        for (const char* p = suffixes; p <= found; p++) {
            if (result > std::numeric_limits<unsigned long long>::max() / 1024) {
                errno = ERANGE;
                return false;
            }
            result *= 1024;
        }
    }
    if (max < result) {
        errno = ERANGE;
        return false;
    }
    if (out != nullptr) *out = static_cast<T>(result);
    return true;
}

template <typename T>
bool ParseUint(const std::string& s, T* out, T max = std::numeric_limits<T>::max(),
               bool allow_suffixes = false) {
    return ParseUint(s.c_str(), out, max, allow_suffixes);
}

template <typename T>
bool ParseInt(const char* s, T* out, T min = std::numeric_limits<T>::min(),
              T max = std::numeric_limits<T>::max()) {
    static_assert(std::is_signed<T>::value, "ParseInt is for signed types");
    while (isspace(static_cast<unsigned char>(*s))) s++;
    int base = (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) ? 16 : 10;
    errno = 0;
    char* end;
    long long result = strtoll(s, &end, base);
    if (errno != 0) return false;
    if (s == end || *end != '\0') {
        errno = EINVAL;
        return false;
    }
    if (result < min || max < result) {
        errno = ERANGE;
        return false;
    }
    if (out != nullptr) *out = static_cast<T>(result);
    return true;
}

template <typename T>
bool ParseInt(const std::string& s, T* out, T min = std::numeric_limits<T>::min(),
              T max = std::numeric_limits<T>::max()) {
    return ParseInt(s.c_str(), out, min, max);
}

}  // namespace base
