// The content pass: probes the update root's content files, runs the wipes
// of the command words, then the content steps in their order and the
// clean-up steps.
#pragma once

#include <stdint.h>

#include "driver/entry/passes.h"
#include "driver/runmasks.h"

struct ContentPassTable {
    StepTable word_wipes;  // before any content step, content or not
    StepTable steps;       // in order, after the headline
    StepTable cleanup;     // after the steps, unless one stopped the pass
};

// The program's table (set by the program before the pass runs).
extern const ContentPassTable* content_pass_table;

int SerachAndPaseAfterFile(const char* path);
int RunContentPass(const char* path, const ContentPassTable& table);

// Conditions of rows.
std::function<bool()> if_content(uint32_t any_bits);     // any of these content bits
std::function<bool()> if_words(uint32_t all_words);      // all of these command words
bool if_full_package_wiped();

// The wipes of the command words twipe_sd, ttiqa_wipe, twipe_cache and, with
// test, twipe_all and twipe_data; results 0.
int WipeSdWord();
int ZeqWipeWord();
int WipeCacheWord();
int WipeAllWord();
int WipeDataWord();

// The application step around the install: config.txt backup and restore,
// the full-package check, its command words, the clean-up after a full
// package.  `wipe_oem` is CheckAndWipeOem, `install` the application
// install.
int RunApplicationStep(int (*wipe_oem)(int force), int (*install)());
int RestoreBackupedConfig();

// The quick-stash step with its menu line, which ends in "OK", or in "fail"
// when `update` failed; its result is 0 either way, so that the later
// steps and clean-ups run, and a failure is kept in full_update_failed,
// which the content pass ORs into its result after its steps: a half-written
// system must not be reported as a successful update.
int RunQuickStashStep(int (*update)());
extern int32_t full_update_failed;
