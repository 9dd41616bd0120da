#include "driver/pass_services.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include "driver/fileutil.h"
#include "driver/mapping.h"
#include "driver/runstate.h"
#include "driver/update_files.h"
#include "driver/volumes.h"
#include "platform/clock.h"
#include "platform/properties.h"
#include "platform/shell.h"

namespace {
// A link, FIFO or device node on the stick counts as absent (and is told),
// so no step acts on a source that will not be copied.
bool path_exists(const char* path) { return is_update_source(path); }
void sync_all() { sync(); }
int remove_file(const char* path) { return unlink(path) == 0 || errno == ENOENT ? 0 : -1; }
int make_folder(const char* path) {
    return access(path, F_OK) == 0 ? 0 : dirCreateHierarchy(path, 0755, nullptr, false, sehandle);
}
}  // namespace

PassServices default_pass_services() {
    return PassServices{sh_system,     ensure_path_mounted, path_exists,  property_set,
                        sleep_seconds, sync_all,            SetPersistProperty,
                        replace_file,  same_file_bytes,     remove_file,
                        read_file_upto, replace_file_with_bytes, make_folder};
}

PassServices pass_services = default_pass_services();

bool root_has(const std::string& root, const char* name) {
    char path[286];
    int n = snprintf(path, sizeof(path), "%s/%s", root.c_str(), name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(path)) return false;
    return pass_services.exists(path);
}
