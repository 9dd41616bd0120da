#include "driver/entry/config_pass.h"

#include <stdio.h>
#include <string.h>

#include "driver/cmdwords.h"
#include "driver/pipe.h"
#include "driver/runstate.h"
#include "platform/properties.h"

const ConfigPassTable* config_pass_table = nullptr;

namespace {

struct McuFile {
    const char* name;
    int type;
};
// The first one found decides.
const McuFile kMcuFiles[] = {
    {"mcuall.bin", 4}, {"STM32UD.bin", 1}, {"STM8UD.BIN", 2}, {"STMK08.bin", 3}};

struct CfgFile {
    uint32_t bit;
    const char* name;
};
const CfgFile kCfgFiles[] = {
    {BF_PANEL, "7351lcdconfig.cfg"}, {BF_BOARD, "7351boardcfg.cfg"},
    {BF_CUSTOMER, "customercfg.txt"}, {BF_TOUCH_BIN, "touchconfig.bin"},
    {BF_TOUCH_TXT, "touchconfig.txt"}, {BF_GTFIXED, "gtfixed_config"},
    {BF_GTQMV, "gtqmv_config"},      {BF_CH7026, "ch7026config.txt"},
};

[[noreturn]] void reboot_into_recovery() {
    pass_services.set_property("sys.powerctl", "reboot,recovery");
    for (;;) pass_services.sleep(5);
}

}  // namespace

std::function<bool()> if_config(uint32_t any_bits) {
    return [any_bits] { return (before_cfg_flags & any_bits) != 0; };
}

bool on_sd_root() { return strcmp(USB_PATCH, "/storage/sdcard1") == 0; }

bool mcu_update_pending() { return mcu_fw_type != 0 && mcu_updated == 0; }

int WaitAfterMakeUpdates() {
    pass_services.sleep(5);
    return 0;
}

int RunMcuSlot(int (*update)(int type)) {
    addHeader("%s%s ...", used_str[12], used_str[26]);
    int r = update(mcu_fw_type);
    changeHeader("%s%s(%s)", used_str[12], used_str[26], r != 0 ? used_str[10] : used_str[9]);
    return r;
}

int errfileWarn(int quvelit) {
    const std::string root(USB_PATCH);
    if (quvelit != 0) {
        if (root_has(root, "7351_1.zip")) {
            print_qmvmsg(8, "%s %s\n", used_str[44], "7351_1.zip");
            return 1;
        }
    } else if (root_has(root, "7351_2.zip")) {
        print_qmvmsg(8, "%s %s\n", used_str[45], "7351_2.zip");
        return 1;
    }
    return 0;
}

void GetPackageName(char* out) {
    printf("GetPackageName.\n");
    char platform[PROPERTY_VALUE_MAX];
    char sub[PROPERTY_VALUE_MAX];
    property_get("sys.zeq.platform", platform, "update");
    property_get("sys.zeq.subplatform", sub, "1");
    if (strncmp(platform, "update", 6) == 0) {
        snprintf(out, 286, "%s/%s.zip", USB_PATCH, "update");
    } else {
        snprintf(out, 286, "%s/%s_%s.zip", USB_PATCH, platform, sub);
    }
    printf("%s.\n", out);
}

int RunConfigPass(const char* path, const ConfigPassTable& table) {
    const std::string root = pass_root(path);
    printf("SerachAndPaseBeforeFile:%s \n", root.c_str());
    if (!has_marker_folder(root)) return 1;
    if (errfileWarn(is_quvelit) == 1) return 1;
    read_command_words(root);

    for (const McuFile& f : kMcuFiles) {
        if (root_has(root, f.name)) {
            mcu_fw_type = f.type;
            break;
        }
    }
    for (const CfgFile& f : kCfgFiles) {
        if (!root_has(root, f.name)) continue;
        before_cfg_flags |= f.bit;
        if (f.bit == BF_GTQMV) before_cfg_flags &= ~BF_GTFIXED;
    }
    // Without a marker test the update counts as unknown, which skips it.
    mcu_updated = table.mcu_marker_test != nullptr ? table.mcu_marker_test() : -1;
    const bool pending = mcu_update_pending();

    int result = 0;
    if (update_cmd_flags & (CMD_MAKE_UPDATES | CMD_TEST | CMD_USEPCTOOLS)) {
        addHeader("%s(%s0):", used_str[0], kUpdaterVersion);
        print_msg("start UpdateConfig %x !\n", update_cmd_flags);
        for (const PassStep& s : table.word_actions) run_step(s, &result);
        if (pending || before_cfg_flags != 0) {
            printf("clearmenu......\n");
            end_menu();
        }
    }

    if (pending || before_cfg_flags != 0) {
        open_headline(1);
        if (before_cfg_flags & (BF_PANEL | BF_BOARD | BF_CUSTOMER)) {
            bool written = false;
            bool saved = true;
            for (const PassStep& s : table.records) {
                if (table.is_done != nullptr && table.is_done(s.done_bit) != 0) continue;
                if (s.when && !s.when()) continue;
                int r = s.run();
                result |= r;
                if (r == 0) {
                    if (table.flag_done == nullptr || table.flag_done(s.done_bit) != 0) saved = false;
                    written = true;
                }
            }
            // A record whose done bit was not stored would be written again
            // after the reboot, and the reboot asked for again, for ever.
            if (written && !saved) {
                print_qmvmsg(8, "done flag not saved!\n");
                result |= 1;
                written = false;
            }
            if (written) {
                pass_services.sync();
                pass_services.sleep(2);
                // From the SPI-USB device a pending MCU update runs first.
                if (!(is_spiusbblk == 1 && pending)) reboot_into_recovery();
            }
        }
        if (pending) {
            for (const PassStep& s : table.mcu) run_step(s, &result);
        }
        for (const PassStep& s : table.devices) run_step(s, &result);
    }

    int ignored = 0;
    for (const PassStep& s : table.finish) run_step(s, &ignored);
    return result;
}

int SerachAndPaseBeforeFile(const char* path) {
    static const ConfigPassTable empty{};
    return RunConfigPass(path, config_pass_table ? *config_pass_table : empty);
}
