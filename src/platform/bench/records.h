// Bench flavour: what the program would have done to the device, appended
// to files under /.bench/records for the tests to read.
#pragma once

#include <string>

// Appends `data` to `path` (made with its records folder when missing);
// false, logged, when it cannot.
bool append_record(const std::string& path, const std::string& data);
