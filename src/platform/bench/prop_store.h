// The bench's property store: a file of "key=value\n" lines.  Written by
// replacing the whole file (temporary file beside it, then rename) under an
// flock of "<store>.lock", so a reader never sees half a file.
#pragma once

#include <string>

namespace bench {
// Value of `key` in the store at `path`; false when the file or the key is
// missing.
bool prop_store_get(const std::string& path, const std::string& key, std::string* value);
// Sets `key` (replacing its line, or appending one).  0 on success, -1 on
// failure.
int prop_store_set(const std::string& path, const std::string& key, const std::string& value);
}  // namespace bench
