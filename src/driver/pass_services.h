// The outside effects that the passes and their steps go through, and the
// update root's file test built on them.
#pragma once

#include <string>

// The outside effects of the passes' own work (wipe commands, backups, waits,
// the reboot request), kept in one place so that the pass logic can be
// exercised with stand-ins.
struct PassServices {
    int (*shell)(const char* command);
    int (*mount)(const char* path);
    bool (*exists)(const char* path);
    int (*set_property)(const char* key, const char* value);
    void (*sleep)(unsigned int seconds);
    void (*sync)();
    int (*persist)(const char* name, const char* value);
    // A file put in place of another only when complete (replace_file).
    int (*replace)(const char* src, const char* dst);
    bool (*same_bytes)(const char* a, const char* b);
    // Removes a file; 0 also when there was none.
    int (*remove)(const char* path);
    // The regular file `path` whole, when it holds at most `limit` bytes
    // (read_file_upto).
    bool (*read)(const char* path, size_t limit, std::string* bytes);
    // `bytes` put in place of `dst` only when complete (replace_file_with_bytes).
    int (*replace_bytes)(const char* dst, const std::string& bytes);
    // Makes a missing folder and its parents, each labelled after the file
    // contexts (dirCreateHierarchy, mode 0755); 0 when it is there.
    int (*make_folder)(const char* path);
};
extern PassServices pass_services;
// The real effects.
PassServices default_pass_services();

// Whether `name` exists in the update root `root` (any kind of file); a path
// that does not fit the 286-character buffer counts as missing.
bool root_has(const std::string& root, const char* name);
