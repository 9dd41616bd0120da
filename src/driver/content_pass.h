// The content pass: probes the update root's content files, runs the wipes
// of the command words, then the content steps in their order and the
// clean-up steps.
#pragma once

#include <stdint.h>

#include "driver/passes.h"

// Content mask bits.
enum : uint32_t {
    AF_ALLAPP = 0x1,             // Allapp.pkg
    AF_BOOTANIMATION = 0x2,      // bootanimation.zip
    AF_PROP = 0x4,               // qmvprop/zeq.prop
    AF_CONFIG = 0x8,             // config.txt
    AF_MCU = 0x10,               // mcu
    AF_VIDEOS = 0x20,            // VaudioShow (SD root)
    AF_NAVI = 0x40,              // NaviDatatmp (SD root)
    AF_LOGO_R90_BMP = 0x80,      // logo_r90.bmp (SD root)
    AF_LOGO_R90_PNG = 0x100,     // logo_r90.png (SD root)
    AF_LOGO = 0x200,             // logo.bmp or logo.png (SD root)
    AF_GENERATE = 0x400,         // generate (SD root)
    AF_PCDVDROM = 0x800,         // pcdvdrom.bin
    AF_OEM = 0x1000,             // oem
    AF_SUPL = 0x8000,            // supl.xml
    AF_RUVOZAVAD = 0x20000,      // ruvozavad (SD root)
    AF_SETTINGS = 0x40000,       // SettingsConfig
    AF_FMCONFIG = 0x80000,       // nxpfmconfig.bin or tdafmconfig.bin (SD root)
    AF_LT6911C = 0x100000,       // LT6911C_update.bin (SD root)
};

extern uint32_t after_file_flags;
// Nonzero when the application step wiped /oem for a full package.
extern int32_t full_package_wiped;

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
