#include "driver/entry/passes.h"

#include <stdio.h>

#include "driver/build_stamp.h"
#include "driver/cmdwords.h"
#include "driver/pipe.h"

const char kUpdaterVersion[] = "V11.4";

std::string pass_root(const char* path) {
    std::string root(path);
    size_t slash = root.rfind('/');
    if (slash != std::string::npos) root.resize(slash);
    return root;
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
