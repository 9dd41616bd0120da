#include "platform/properties.h"

#include <string.h>

#include <string>

#include "base/logging.h"

#include "platform/property_common.h"

int property_get(const char* key, char* value, const char* default_value) {
    std::string v;
    if (key == nullptr || !platform_property_read(key, &v) || v.empty()) {
        v = default_value ? default_value : "";
    }
    size_t len = v.size();
    if (len > PROPERTY_VALUE_MAX - 1) len = PROPERTY_VALUE_MAX - 1;
    memcpy(value, v.data(), len);
    value[len] = '\0';
    return static_cast<int>(len);
}

int property_set(const char* key, const char* value) {
    if (key == nullptr || value == nullptr) return -1;
    // Android refuses what its property area cannot hold; a key or value
    // with '=' in the key or a line break would also corrupt the store.
    if (key[0] == '\0' || strchr(key, '=') || strpbrk(key, "\n\r") || strpbrk(value, "\n\r") ||
        strlen(value) >= PROPERTY_VALUE_MAX) {
        LOG(ERROR) << "property_set refused for \"" << key << "\"";
        return -1;
    }
    return platform_property_write(key, value);
}
