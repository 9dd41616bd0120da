#include "driver/cmdwords.h"

#include <stdio.h>
#include <string.h>

#include "driver/update_files.h"

const char* const configcmd[16] = {
    "null0",      "sp7351wipe", "make_updates", "test",    "net",        "delapp",
    "twipe_sd",   "twipe_all",  "twipe_data",   "ttiqa_wipe", "wipeoem", "unpacklib",
    "twipe_cache", "onlyapp",   "formatdata",   "usepctools",
};

uint32_t update_cmd_flags = 0;

int parseUpateConfig(const char* path) {
    // Only a regular file: a FIFO would block the pass for ever.
    FILE* fp = fopen_update_file(path);
    if (fp == nullptr) return 0;
    char line[1024];
    // At most 200 reads; a line longer than the buffer counts once per piece.
    for (int reads = 0; reads < 200 && fgets(line, sizeof(line), fp) != nullptr; ++reads) {
        const char* token = line + strspn(line, "\r\n");
        size_t len = strcspn(token, "\r\n");
        if (len == 0) continue;
        for (int i = 1; i < 16; ++i) {
            size_t wl = strlen(configcmd[i]);
            if (len >= wl && strncmp(token, configcmd[i], wl) == 0) {
                update_cmd_flags |= 1u << i;
            }
        }
    }
    fclose(fp);
    return 0;
}
