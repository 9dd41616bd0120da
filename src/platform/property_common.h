// What each flavour provides under property_get / property_set (the checks
// and the cut to PROPERTY_VALUE_MAX are common, in properties.cpp).
#pragma once

#include <string>

// The raw value of `key`; false when it is unset or cannot be read.
bool platform_property_read(const char* key, std::string* value);
// Stores `value` under `key`; 0 on success, -1 on failure.
int platform_property_write(const char* key, const char* value);
