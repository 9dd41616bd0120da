#include "driver/passes.h"

#include <stdio.h>
#include <unistd.h>

#include "driver/build_stamp.h"
#include "driver/cmdwords.h"
#include "driver/fileutil.h"
#include "driver/pipe.h"
#include "driver/update_files.h"
#include "driver/volumes.h"
#include "platform/clock.h"
#include "platform/properties.h"
#include "platform/shell.h"

const char kUpdaterVersion[] = "V11.4";

namespace {
// A link, FIFO or device node on the stick counts as absent (and is told),
// so no step acts on a source that will not be copied.
bool path_exists(const char* path) { return is_update_source(path); }
void sync_all() { sync(); }
}  // namespace

PassServices default_pass_services() {
    return PassServices{sh_system,    ensure_path_mounted, path_exists,       property_set,
                        sleep_seconds, sync_all,           SetPersistProperty};
}

PassServices pass_services = default_pass_services();

std::string pass_root(const char* path) {
    std::string root(path);
    // A path without a slash comes back whole; "/storage/sdcard1/update.zip" gives
    // "/storage/sdcard1".
    size_t slash = root.rfind('/');
    if (slash != std::string::npos) root.resize(slash);
    return root;
}

bool root_has(const std::string& root, const char* name) {
    char path[286];
    int n = snprintf(path, sizeof(path), "%s/%s", root.c_str(), name);
    // snprintf returns the length it wanted, so 286 or more means the path was cut, and probing a
    // cut path could match another file.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(path)) return false;
    return pass_services.exists(path);
}

bool has_marker_folder(const std::string& root) {
    if (root_has(root, "tiqa7351update")) return true;
    printf("%s/%s no found! \n", root.c_str(), "tiqa7351update");
    return false;
}

void read_command_words(const std::string& root) {
    if (!root_has(root, "updatecfg.txt")) return;
    update_cmd_flags |= CMD_CFGFILE;
    parseUpateConfig((root + "/updatecfg.txt").c_str());
}

bool run_step(const PassStep& step, int* result) {
    if (step.when && !step.when()) return true;
    int r = step.run();
    switch (step.use) {
        case StepUse::Stop:
            if (r != 0) {
                *result = r;
                return false;
            }
            break;
        case StepUse::Ignore:
            break;
        case StepUse::Assign:
            *result = r;
            break;
        case StepUse::Or:
        // The done bit is neither tested nor set here; the caller of a Record row has to do both.
        case StepUse::Record:
            *result |= r;
            break;
        case StepUse::OrOne:
            if (r != 0) *result |= 1;
            break;
    }
    return true;
}

void open_headline(int n) {
    char version[16];
    snprintf(version, sizeof(version), "%s%d", kUpdaterVersion, n);
    addHeader("%s(%s):", used_str[0], version);
    print_msg("%s %s %s\n", kUpdaterVersion, kBuildDate, kBuildTime);
}

void end_menu() {
    if (cmd_pipe != nullptr) fputs("endmenu \n", cmd_pipe);
}
