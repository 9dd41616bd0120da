// Command words of updatecfg.txt: one word per line, each setting its bit of
// update_cmd_flags.
#pragma once

#include <stdint.h>

enum : uint32_t {
    CMD_CFGFILE = 1u << 0,  // updatecfg.txt exists (set by the pass)
    CMD_SP7351WIPE = 1u << 1,
    CMD_MAKE_UPDATES = 1u << 2,
    CMD_TEST = 1u << 3,
    CMD_NET = 1u << 4,
    CMD_DELAPP = 1u << 5,
    CMD_TWIPE_SD = 1u << 6,
    CMD_TWIPE_ALL = 1u << 7,
    CMD_TWIPE_DATA = 1u << 8,
    CMD_TTIQA_WIPE = 1u << 9,
    CMD_WIPEOEM = 1u << 10,
    CMD_UNPACKLIB = 1u << 11,
    CMD_TWIPE_CACHE = 1u << 12,
    CMD_ONLYAPP = 1u << 13,
    CMD_FORMATDATA = 1u << 14,
    CMD_USEPCTOOLS = 1u << 15,
};

// Entry i is the word of bit i; entry 0 is a placeholder never compared.
extern const char* const configcmd[16];

extern uint32_t update_cmd_flags;

// Sets bits 1 to 15 of update_cmd_flags from the words in the file at
// `path`; always 0.
int parseUpateConfig(const char* path);
