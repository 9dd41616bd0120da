// System properties.
//
// device: Android's property service, reached through the unit's own
//         getprop/setprop tools (recovery's user space offers nothing else).
// bench:  a key=value store file of the unit (see bench/bench_paths.h).
#pragma once

#define PROPERTY_KEY_MAX 32
#define PROPERTY_VALUE_MAX 92

// Copies the value of `key` (or `default_value` when it is unset or empty)
// into `value`, which holds PROPERTY_VALUE_MAX bytes; returns its length.
int property_get(const char* key, char* value, const char* default_value);

// Sets `key` to `value`; 0 on success, -1 on failure.
int property_set(const char* key, const char* value);
