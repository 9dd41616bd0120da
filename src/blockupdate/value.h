// The patch blob and the sink that the patch appliers stream their output
// through.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <utility>

enum ValueType : int {
    VAL_BLOB = 2,  // raw bytes: the only kind this program builds
};

struct Value {
    Value(int type, std::string data) : type(type), data(std::move(data)) {}

    int type;
    std::string data;  // any byte values, zeros included
};

// Takes (bytes, count) and returns how many it accepted; fewer than count
// means the destination refused the rest.
using SinkFn = std::function<size_t(const uint8_t*, size_t)>;
