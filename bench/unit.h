// The simulated unit on disk: DIR/root (its root file system), DIR/parts
// (partition images), DIR/props (property store), DIR/peers, DIR/records,
// DIR/kmsg.
#pragma once

#include <string>
#include <vector>

namespace bench {

constexpr const char* kByName = "/dev/block/platform/soc/soc:ap-ahb/20600000.sdio/by-name";

// Where a partition image's device node lives inside the unit.
std::string device_path_of(const std::string& part_name);

// bench new: makes a unit in `dir` (which must not exist or be empty) from
// the cached pristine unit.  0 on success.
int unit_new(const std::string& dir);
// True when `dir` looks like a unit.
bool is_unit(const std::string& dir);

// The property store (lines "key=value").  Writers take the flock of
// DIR/props.lock and replace the file by rename, as the program's platform
// layer does.
bool props_get(const std::string& dir, const std::string& key, std::string* value);
bool props_set(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& kv);
bool props_unset(const std::string& dir, const std::string& key);

}  // namespace bench
