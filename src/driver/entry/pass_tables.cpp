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
#include "installers/logo.h"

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
            // sp7351wipe (with test): CheckAndWipeDevice(2), Ignore -- not built yet
            {"formatdata", if_words(CMD_FORMATDATA), wipe_data, StepUse::Ignore},
        },
        // Content steps.  The rows of those not built yet, in their order:
        //   AF_PCDVDROM CheckAndUpdateDVD Stop; AF_LT6911C CheckAndUpdate6911C Stop;
        //   (AF_RUVOZAVAD is built: below)
        //   AF_ALLAPP RunApplicationStep(CheckAndWipeOem, CheckAndOnlyUpdateAppFile) Stop;
        //   AF_BOOTANIMATION CheckAndUpdateAnimation Stop; AF_SETTINGS CheckAndCopySettingcfg
        //   Ignore; AF_OEM CheckAndCopyOem Stop; AF_MCU CheckAndCopyMcu Stop; AF_VIDEOS
        //   CheckAndCopyVideos Stop; AF_CONFIG CheckAndCopyConfig Ignore; AF_PROP
        //   CheckAndCopyProp Ignore; (the logo step is built: below); AF_NAVI
        //   CheckAndCopyNavi Assign; AF_FMCONFIG CheckAndConfigFM Or;
        //   AF_GENERATE CheckAndCopyGenerate Or; word test ClearSystemFormatFlag Ignore.
        {
            {"ruvozavad", if_content(AF_RUVOZAVAD), [] { return RunQuickStashStep(RuvoZavadUpdate); },
             StepUse::Ignore},
            {"CheckAndUpdateLogo", if_content(AF_LOGO | AF_LOGO_R90_BMP | AF_LOGO_R90_PNG),
             CheckAndUpdateLogo, StepUse::Stop},
        },
        // Clean-up.
        {
            {"qmv_clearuclear_area", if_full_package_wiped, qmv_clearuclear_area, StepUse::Ignore},
            // CheckAndWipeData, then CheckAndRestoreBtFiles, Ignore -- not built yet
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
        // Command-word actions.  Before the wait: make_updates on the SD root
        // (on_sd_root), qmv_make_updates(GetPackageName) Assign; after it:
        // test on the SD root ParseDDRtest Ignore, usepctools on the SD root
        // CheckAndSetUsbTools Ignore -- not built yet.
        {
            {"make_updates wait", if_words(CMD_MAKE_UPDATES), WaitAfterMakeUpdates,
             StepUse::Ignore},
        },
        // Records (Record rows): BF_PANEL CheckAndUpdataPanelcfg DONE_PANEL,
        // BF_BOARD CheckAndUpdataBoardcfg DONE_BOARD, BF_CUSTOMER
        // CheckAndUpdatacustcfg DONE_CUSTOMER -- not built yet.
        {},
        // MCU: RunMcuSlot(UpdateMcuSoftware) OrOne -- not built yet.
        {},
        // Touch and TV encoder, Or: BF_GTFIXED CheckAndUpdateGtfixConfig, BF_GTQMV
        // CheckAndUpdateGtqmvConfig, BF_TOUCH_BIN CheckAndUpdateGt9xxConfig,
        // BF_TOUCH_TXT CheckAndUpdateGt9xxNotransConfig, BF_CH7026 UpdateCh7026Parama
        // -- not built yet.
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
