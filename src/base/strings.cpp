/*
 * Splits, trims and compares text by bytes; the comparing functions take views and work within
 * their lengths, without needing a final NUL.
 */
#include "base/strings.h"

#include <ctype.h>
#include <strings.h>

#include "base/logging.h"

namespace base {

std::vector<std::string> Split(const std::string& s, const std::string& delimiters) {
    CHECK(!delimiters.empty());
    std::vector<std::string> result;
    size_t start = 0;
    while (true) {
        size_t found = s.find_first_of(delimiters, start);
        // With no delimiter left, npos as the count takes the rest. For "a," the last round starts
        // at 2, the size, and adds "".
        result.push_back(s.substr(start, found == std::string::npos ? found : found - start));
        if (found == std::string::npos) break;
        start = found + 1;
    }
    return result;
}

std::string Trim(const std::string& s) {
    size_t start = 0;
    while (start < s.size() && isspace(static_cast<unsigned char>(s[start]))) start++;
    // The end stops at start, so text of white space alone gives "" and no negative length.
    size_t end = s.size();
    while (end > start && isspace(static_cast<unsigned char>(s[end - 1]))) end--;
    return s.substr(start, end - start);
}

bool StartsWith(std::string_view s, std::string_view prefix) {
    // substr cuts the count to what is there, so a shorter s simply compares unequal.
    return s.substr(0, prefix.size()) == prefix;
}

bool StartsWith(std::string_view s, char prefix) {
    return !s.empty() && s.front() == prefix;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
    // The size test must come first: with a longer suffix the subtraction would wrap and substr
    // would throw.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool EndsWith(std::string_view s, char suffix) {
    return !s.empty() && s.back() == suffix;
}

bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

bool EndsWithIgnoreCase(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() &&
           strncasecmp(s.data() + s.size() - suffix.size(), suffix.data(), suffix.size()) == 0;
}

bool EqualsIgnoreCase(std::string_view lhs, std::string_view rhs) {
    return lhs.size() == rhs.size() && strncasecmp(lhs.data(), rhs.data(), lhs.size()) == 0;
}

}  // namespace base
