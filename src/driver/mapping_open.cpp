// fopen_path lives apart from the mappings: it needs the volume table.
#include <string>

#include "base/logging.h"

#include "driver/mapping.h"
#include "driver/runstate.h"
#include "driver/volumes.h"

FILE* fopen_path(const char* path, const char* mode) {
    if (ensure_path_mounted(path) != 0) {
        LOG(ERROR) << "Can't mount " << path;
        return nullptr;
    }
    if (mode[0] == 'w' || mode[0] == 'a') {
        dirCreateHierarchy(path, 0777, nullptr, true, sehandle);
    }
    // Close-on-exec: no child of the update keeps the file.
    std::string m = std::string(mode) + "e";
    return fopen(path, m.c_str());
}
