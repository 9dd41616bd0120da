// The steps of the two passes, in their order.  A step joins its pass by
// adding its row here.
#include "driver/entry/pass_tables.h"

#include "blockupdate/ruvozavad.h"
#include "devconfig/customer.h"
#include "devconfig/ddrtest.h"
#include "devconfig/done_flags.h"
#include "devconfig/fmconfig.h"
#include "devconfig/panel_board.h"
#include "devconfig/pctools.h"
#include "devconfig/touch.h"
#include "devconfig/tvencoder.h"
#include "driver/cmdwords.h"
#include "driver/entry/config_pass.h"
#include "driver/entry/content_pass.h"
#include "driver/scripts.h"
#include "driver/wipe.h"
#include "driver/zeqdata.h"
#include "firmware/dvd_update.h"
#include "firmware/hdmi_update.h"
#include "firmware/mcu_marker.h"
#include "firmware/mcu_step.h"
#include "installers/appinstall.h"
#include "installers/btrestore.h"
#include "installers/copies.h"
#include "installers/devwipe.h"
#include "installers/logo.h"
#include "installers/snapshot.h"
#include "installers/uiinfo.h"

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
            {"sp7351wipe", if_words(CMD_TEST | CMD_SP7351WIPE),
             [] { return CheckAndWipeDevice(CMD_SP7351WIPE); }, StepUse::Ignore},
            {"formatdata", if_words(CMD_FORMATDATA), wipe_data, StepUse::Ignore},
        },
        // Content steps.
        {
            {"pcdvdrom.bin", if_content(AF_PCDVDROM), CheckAndUpdateDVD, StepUse::Stop},
            {"LT6911C_update.bin", if_content(AF_LT6911C), CheckAndUpdate6911C, StepUse::Stop},
            {"ruvozavad", if_content(AF_RUVOZAVAD), [] { return RunQuickStashStep(RuvoZavadUpdate); },
             StepUse::Ignore},
            {"Allapp.pkg", if_content(AF_ALLAPP),
             [] { return RunApplicationStep(CheckAndWipeOem, CheckAndOnlyUpdateAppFile); }, StepUse::Stop},
            {"bootanimation", if_content(AF_BOOTANIMATION), CheckAndUpdateAnimation, StepUse::Stop},
            {"SettingsConfig", if_content(AF_SETTINGS), CheckAndCopySettingcfg, StepUse::Ignore},
            {"oem", if_content(AF_OEM), CheckAndCopyOem, StepUse::Stop},
            {"mcu", if_content(AF_MCU), CheckAndCopyMcu, StepUse::Stop},
            {"VaudioShow", if_content(AF_VIDEOS), CheckAndCopyVideos, StepUse::Stop},
            {"config.txt", if_content(AF_CONFIG), CheckAndCopyConfig, StepUse::Ignore},
            {"zeq.prop", if_content(AF_PROP), CheckAndCopyProp, StepUse::Ignore},
            {"logo", if_content(AF_LOGO | AF_LOGO_R90_BMP | AF_LOGO_R90_PNG), CheckAndUpdateLogo,
             StepUse::Stop},
            {"NaviDatatmp", if_content(AF_NAVI), CheckAndCopyNavi, StepUse::Assign},
            {"fmconfig", if_content(AF_FMCONFIG), CheckAndConfigFM, StepUse::Or},
            {"generate", if_content(AF_GENERATE), CheckAndCopyGenerate, StepUse::Or},
            {"ClearSystemFormatFlag", if_words(CMD_TEST), ClearSystemFormatFlag, StepUse::Ignore},
        },
        // Clean-up.
        {
            {"qmv_clearuclear_area", if_full_package_wiped, qmv_clearuclear_area, StepUse::Ignore},
            {"CheckAndWipeData", nullptr, CheckAndWipeData, StepUse::Ignore},
            {"CheckAndRestoreBtFiles", nullptr, CheckAndRestoreBtFiles, StepUse::Ignore},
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
            {"qmv_make_updates",
             [] { return (update_cmd_flags & CMD_MAKE_UPDATES) != 0 && on_sd_root(); },
             [] {
                 char package[286];
                 GetPackageName(package);
                 return qmv_make_updates(package);
             },
             StepUse::Assign},
            {"make_updates wait", if_words(CMD_MAKE_UPDATES), WaitAfterMakeUpdates,
             StepUse::Ignore},
            {"ParseDDRtest", [] { return (update_cmd_flags & CMD_TEST) != 0 && on_sd_root(); },
             ParseDDRtest, StepUse::Ignore},
            {"CheckAndSetUsbTools",
             [] { return (update_cmd_flags & CMD_USEPCTOOLS) != 0 && on_sd_root(); },
             CheckAndSetUsbTools, StepUse::Ignore},
        },
        // Records, each once per device (its done bit).
        {
            {"CheckAndUpdataPanelcfg", if_config(BF_PANEL), CheckAndUpdataPanelcfg,
             StepUse::Record, DONE_PANEL},
            {"CheckAndUpdataBoardcfg", if_config(BF_BOARD), CheckAndUpdataBoardcfg,
             StepUse::Record, DONE_BOARD},
            {"CheckAndUpdatacustcfg", if_config(BF_CUSTOMER), CheckAndUpdatacustcfg,
             StepUse::Record, DONE_CUSTOMER},
        },
        // MCU.
        {
            {"UpdateMcuSoftware", nullptr, [] { return RunMcuSlot(UpdateMcuSoftware); },
             StepUse::OrOne},
        },
        // Touch and TV encoder.
        {
            {"CheckAndUpdateGtfixConfig", if_config(BF_GTFIXED), CheckAndUpdateGtfixConfig,
             StepUse::Or},
            {"CheckAndUpdateGtqmvConfig", if_config(BF_GTQMV), CheckAndUpdateGtqmvConfig,
             StepUse::Or},
            {"CheckAndUpdateGt9xxConfig", if_config(BF_TOUCH_BIN), CheckAndUpdateGt9xxConfig,
             StepUse::Or},
            {"CheckAndUpdateGt9xxNotransConfig", if_config(BF_TOUCH_TXT),
             CheckAndUpdateGt9xxNotransConfig, StepUse::Or},
            {"UpdateCh7026Parama", if_config(BF_CH7026), UpdateCh7026Parama, StepUse::Or},
        },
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
