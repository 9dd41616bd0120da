// The configuration pass: refuses the other board variant's package, runs
// the command-word actions, writes the configuration records (then reboots
// into recovery), updates the MCU, the touch and TV-encoder configurations,
// and runs the before-script.
#pragma once

#include <stdint.h>

#include "driver/entry/passes.h"
#include "driver/runmasks.h"

// Step-done bits of the record steps.
enum : uint32_t {
    DONE_PANEL = 0x1,
    DONE_BOARD = 0x4,
    DONE_CUSTOMER = 0x8,
};

struct ConfigPassTable {
    int (*mcu_marker_test)();       // 1 updated, 0 not, -1 no partition
    int (*is_done)(uint32_t bit);   // nonzero when the done bit is set
    int (*flag_done)(uint32_t bits);
    StepTable word_actions;  // under the word menu line
    StepTable records;       // Record rows, in order
    StepTable mcu;           // only while an MCU update is pending
    StepTable devices;       // touch and TV encoder
    StepTable finish;        // the before-script
};

extern const ConfigPassTable* config_pass_table;

int SerachAndPaseBeforeFile(const char* path);
int RunConfigPass(const char* path, const ConfigPassTable& table);

// 1 when the update root holds the other board variant's package.
int errfileWarn(int is_quvelit);
// The snapshot package's path, into a buffer of 286 characters.
void GetPackageName(char* out);

// Conditions of rows.
std::function<bool()> if_config(uint32_t any_bits);
bool on_sd_root();  // the update root is exactly "/storage/sdcard1"
bool mcu_update_pending();

// The five-second wait after make_updates, on any update root; 0.
int WaitAfterMakeUpdates();
// The MCU step with its menu line; `update` is given mcu_fw_type.
int RunMcuSlot(int (*update)(int type));
