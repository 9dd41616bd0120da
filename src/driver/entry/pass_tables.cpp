// The steps of the two passes, in their order.  A step joins its pass by
// adding its row here; a step that is not built yet has no row (the README
// lists them).
#include "driver/entry/pass_tables.h"

#include "blockupdate/ruvozavad.h"
#include "devconfig/done_flags.h"
#include "driver/cmdwords.h"
#include "driver/config_pass.h"
#include "driver/content_pass.h"
#include "driver/scripts.h"
#include "driver/wipe.h"
#include "driver/zeqdata.h"
#include "firmware/mcu_marker.h"

namespace {

const ContentPassTable& content_table() {
    static const ContentPassTable t = {
        // Word wipes, before any content step.
        {
            {"twipe_sd", if_words(CMD_TWIPE_SD), WipeSdWord, StepUse::Ignore},
            {"ttiqa_wipe", if_words(CMD_TTIQA_WIPE), ZeqWipeWord, StepUse::Ignore},
            {"twipe_cache", if_words(CMD_TWIPE_CACHE), WipeCacheWord, StepUse::Ignore},
            {"twipe_all", if_words(CMD_TEST | CMD_TWIPE_ALL), WipeAllWord, StepUse::Ignore},
            {"twipe_data", if_words(CMD_TEST | CMD_TWIPE_DATA), WipeDataWord, StepUse::Ignore},
            {"formatdata", if_words(CMD_FORMATDATA), wipe_data, StepUse::Ignore},
        },
        // Content steps.
        {
            {"ruvozavad", if_content(AF_RUVOZAVAD), [] { return RunQuickStashStep(RuvoZavadUpdate); },
             StepUse::Ignore},
        },
        // Clean-up.
        {
            {"qmv_clearuclear_area", if_full_package_wiped, qmv_clearuclear_area, StepUse::Ignore},
            {"CheckAndPaseTiqaFiles", nullptr, CheckAndPaseTiqaFiles, StepUse::Ignore},
        },
    };
    return t;
}

const ConfigPassTable& config_table() {
    static const ConfigPassTable t = {
        IsMcuUpated,
        isJustFlaged,
        FlagJustDone,
        // Command-word actions.
        {
            {"make_updates wait", if_words(CMD_MAKE_UPDATES), WaitAfterMakeUpdates,
             StepUse::Ignore},
        },
        // Records.
        {},
        // MCU.
        {},
        // Touch and TV encoder.
        {},
        // The before-script.
        {
            {"CheckAndPaseBFTiqaFiles", nullptr, CheckAndPaseBFTiqaFiles, StepUse::Ignore},
        },
    };
    return t;
}

}  // namespace

void install_pass_tables() {
    content_pass_table = &content_table();
    config_pass_table = &config_table();
}
