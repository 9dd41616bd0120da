// Rebuilds one partition in place from a transfer list, a new-data file
// (brotli when its name ends in ".br") and a patch file.
#pragma once

#include <string>

#include "blockupdate/params.h"

// 0 done; -1 a file, a command or a flush failed; -2 no reader thread;
// 2 to 8 the transfer list's header was refused (no "exit" line).
int BlockImageUpdate(const std::string& blockdev, const std::string& transfer_list,
                     const std::string& new_data_file, const std::string& patch_file);

// A row of the command table.  target_word and source_word: the index of
// the word naming the device blocks that the handler writes and reads, 0
// for none; a source word "-" names none.
struct CommandEntry {
    const char* name;
    int (*handler)(CommandParameters& params);
    size_t target_word;
    size_t source_word;
};
