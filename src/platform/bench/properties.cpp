// Bench flavour: the unit's property store file (/.bench/props).
#include "platform/properties.h"

#include <string>

#include "platform/bench/bench_paths.h"
#include "platform/bench/prop_store.h"
#include "platform/property_common.h"

// An empty stored value still counts as found here; property_get is what turns it into the
// default.
bool platform_property_read(const char* key, std::string* value) {
    return bench::prop_store_get(bench::kPropsPath, key, value);
}

// Both pointers become std::string, so neither may be null; property_set checks that first.
int platform_property_write(const char* key, const char* value) {
    return bench::prop_store_set(bench::kPropsPath, key, value);
}
