// Text helpers.
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Splits at every occurrence of any character of `delimiters` (not empty),
// keeping empty pieces: Split("a,,b", ",") is {"a", "", "b"}, Split("", ",")
// is {""}.
std::vector<std::string> Split(const std::string& s, const std::string& delimiters);

// Without leading and trailing white space (isspace).
std::string Trim(const std::string& s);

template <typename ContainerT, typename SeparatorT>
std::string Join(const ContainerT& things, SeparatorT separator) {
    if (things.empty()) return "";
    std::ostringstream result;
    result << *things.begin();
    for (auto it = std::next(things.begin()); it != things.end(); ++it) {
        result << separator << *it;
    }
    return result.str();
}

bool StartsWith(std::string_view s, std::string_view prefix);
bool StartsWith(std::string_view s, char prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
bool EndsWith(std::string_view s, char suffix);
bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix);
bool EndsWithIgnoreCase(std::string_view s, std::string_view suffix);
bool EqualsIgnoreCase(std::string_view lhs, std::string_view rhs);

}  // namespace base
