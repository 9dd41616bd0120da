#include "driver/entry/content_pass.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "driver/cmdwords.h"
#include "driver/pipe.h"
#include "driver/runstate.h"

int32_t full_update_failed = 0;
const ContentPassTable* content_pass_table = nullptr;

namespace {

const char kBackupConfig[] = "/cache/bkconfig.txt";
const char kOemConfig[] = "/oem/app/config.txt";
const char kOemApp[] = "/oem/app";
// config.txt is kept in memory across the install up to this size.
constexpr size_t kConfigInMemory = 8 << 20;

struct Probe {
    uint32_t bit;
    const char* name;
    bool sd_root_only;
};

// In probing order; a bit named twice is set by either name.
const Probe kContentProbes[] = {
    {AF_ALLAPP, "Allapp.pkg", false},
    {AF_BOOTANIMATION, "bootanimation.zip", false},
    {AF_SETTINGS, "SettingsConfig", false},
    {AF_OEM, "oem", false},
    {AF_PROP, "qmvprop/zeq.prop", false},
    {AF_CONFIG, "config.txt", false},
    {AF_MCU, "mcu", false},
    {AF_VIDEOS, "VaudioShow", true},
    {AF_NAVI, "NaviDatatmp", true},
    {AF_LOGO, "logo.bmp", true},
    {AF_LOGO, "logo.png", true},
    {AF_LOGO_R90_BMP, "logo_r90.bmp", true},
    {AF_LOGO_R90_PNG, "logo_r90.png", true},
    {AF_GENERATE, "generate", true},
    {AF_RUVOZAVAD, "ruvozavad", true},
    {AF_FMCONFIG, "nxpfmconfig.bin", true},
    {AF_FMCONFIG, "tdafmconfig.bin", true},
    {AF_LT6911C, "LT6911C_update.bin", true},
    {AF_SUPL, "supl.xml", false},
    {AF_PCDVDROM, "pcdvdrom.bin", false},
};

void shell(const char* command) { pass_services.shell(command); }

// The wipes and clean-ups delete on the volumes, not in the ramdisk's bare
// folders of the same names.
void mount_data() { pass_services.mount("/data"); }
void mount_cache() { pass_services.mount("/cache"); }

void wipe_all_commands() {
    mount_data();
    mount_cache();
    shell("rm -rf /data/!(media|app)");
    shell("rm -rf /data/media/0/!(MuteSwitch|logo.bmp|logo_sp.bmp)");
    shell("rm -rf /data/app/*");
    shell("rm -rf /cache/*");
}

void wipe_data_commands() {
    mount_data();
    mount_cache();
    shell("rm -rf /data/!(media|app)");
    shell("rm -rf /data/app/*");
    shell("rm -rf /cache/*");
}

void mount_backup_volumes() {
    pass_services.mount("/oem");
    pass_services.mount(kBackupConfig);
}

}  // namespace

std::function<bool()> if_content(uint32_t any_bits) {
    return [any_bits] { return (after_file_flags & any_bits) != 0; };
}

std::function<bool()> if_words(uint32_t all_words) {
    return [all_words] { return (update_cmd_flags & all_words) == all_words; };
}

bool if_full_package_wiped() { return full_package_wiped != 0; }

int WipeSdWord() {
    print_msg("start wipe sd!\n");
    mount_data();
    shell("rm -rf /data/media/0/*");
    return 0;
}

int ZeqWipeWord() {
    print_msg("start zeq wipe!\n");
    mount_data();
    shell("rm -rf /data/!(media|app)");
    return 0;
}

int WipeCacheWord() {
    print_msg("start  wipe cache!\n");
    mount_cache();
    shell("rm -rf /cache/*");
    return 0;
}

int WipeAllWord() {
    print_msg("start wipe all!\n");
    wipe_all_commands();
    return 0;
}

int WipeDataWord() {
    print_msg("start wipe data!\n");
    wipe_data_commands();
    return 0;
}

namespace {

// The folder goes with a wipe of /oem, and an install that failed early has
// not made it again.
void make_config_folder() { pass_services.make_folder(kOemApp); }

// The restored file's mode, whatever its copy gave.
int SetConfigMode() {
    int r = pass_services.shell("chmod  644  /oem/app/config.txt");
    pass_services.sync();
    return r;
}

// config.txt put back from the bytes read at the backup, whole or not at
// all, and not at all when the file already holds them.
int RestoreConfigBytes(const std::string& bytes) {
    make_config_folder();
    std::string now;
    int a = pass_services.read(kOemConfig, kConfigInMemory, &now) && now == bytes
                    ? 0
                    : pass_services.replace_bytes(kOemConfig, bytes);
    return a | SetConfigMode();
}

}  // namespace

int RestoreBackupedConfig() {
    if (!pass_services.exists(kBackupConfig)) return 0;
    make_config_folder();
    // Written whole or not at all, so a full /oem keeps the file it has; and
    // not at all when the file already holds the backup (nothing wiped it).
    int a = pass_services.same_bytes(kBackupConfig, kOemConfig)
                    ? 0
                    : pass_services.replace(kBackupConfig, kOemConfig);
    return a | SetConfigMode();
}

int RunApplicationStep(int (*wipe_oem)(int force), int (*install)()) {
    const bool keep_config = (after_file_flags & AF_CONFIG) == 0;
    bool backup_failed = false;
    // The live file also in memory: the backup may find no room on /cache,
    // and the wipe words below empty /cache.
    std::string config;
    bool config_held = false;
    if (keep_config) {
        mount_backup_volumes();
        if (pass_services.exists(kOemConfig)) {
            config_held = pass_services.read(kOemConfig, kConfigInMemory, &config);
            // A cut backup restored after the install would cut the live file.
            if (pass_services.replace(kOemConfig, kBackupConfig) != 0) {
                printf("can't back up %s to %s\n", kOemConfig, kBackupConfig);
                // An earlier run's backup is older than the live file.
                pass_services.remove(kBackupConfig);
                backup_failed = true;
            }
            pass_services.sync();
        }
    }
    full_package_wiped = wipe_oem(0);

    if (update_cmd_flags & CMD_DELAPP) {
        print_msg("start delete installed apps!\n");
        mount_data();
        shell("rm -rf /data/app/*");
    }
    if (update_cmd_flags & CMD_TWIPE_ALL) {
        print_msg("start wipe all!\n");
        wipe_all_commands();
    }
    if (update_cmd_flags & CMD_TWIPE_DATA) {
        print_msg("start wipe data!\n");
        wipe_data_commands();
    }
    if (update_cmd_flags & CMD_UNPACKLIB) unpacklib = 0;
    if (update_cmd_flags & CMD_WIPEOEM) wipe_oem(1);

    // The restore and the clean-up below run whatever the install gave.
    int result = install();
    if (keep_config) {
        mount_backup_volumes();
        if (config_held) {
            result |= RestoreConfigBytes(config);
        } else if (!backup_failed) {
            // Without the bytes, a failed backup has nothing of this run to
            // restore (should the old backup have stayed).
            result |= RestoreBackupedConfig();
        }
    }
    if (full_package_wiped != 0) {
        print_msg("delete  data/data  !\n");
        mount_data();
        shell("rm -rf /data/data");
        shell("rm -rf /data/app/.delrecord");
        shell("rm -rf /data/property/!(persist.sys.first_update)");
        shell("rm -rf /data/system/users");
        shell("rm -rf /data/gnss/config/config.xml");
        shell("rm -rf /data/media/0/ylog");
        shell("rm -rf /data/ylog");
        pass_services.persist("/data/property/persist.sys.first_update", "true");
    }
    return result;
}

int RunQuickStashStep(int (*update)()) {
    addHeader("%s ...", used_str[38]);
    print_msg("tiqa quikstash update!\n");
    // A failed full-image update must not be shown as done.
    int failed = update();
    changeHeader("%s(%s)", used_str[38], used_str[failed ? 10 : 9]);
    if (failed != 0) full_update_failed = 1;
    return 0;
}

int RunContentPass(const char* path, const ContentPassTable& table) {
    const std::string root = pass_root(path);
    printf("SerachAndPaseAfterFile  :%s \n", root.c_str());
    if (!has_marker_folder(root)) return 1;
    read_command_words(root);
    full_update_failed = 0;

    // The loose SD-root test: the first 16 characters.
    const bool sd_root = strncmp(root.c_str(), "/storage/sdcard1", 16) == 0;
    for (const Probe& p : kContentProbes) {
        if (p.sd_root_only && !sd_root) continue;
        if (root_has(root, p.name)) after_file_flags |= p.bit;
    }

    int result = 0;
    for (const PassStep& s : table.word_wipes) run_step(s, &result);
    result = 0;

    printf("SerachAndPaseAfterFile  %d \n", static_cast<int>(after_file_flags));
    if (after_file_flags != 0) {
        printf("clearmenu......\n");
        end_menu();
        open_headline(2);
        for (const PassStep& s : table.steps) {
            if (!run_step(s, &result)) return result;
        }
        // After the navigation step, whose row assigns the result.
        result |= full_update_failed;
    }
    int ignored = 0;
    for (const PassStep& s : table.cleanup) run_step(s, &ignored);
    return result;
}

int SerachAndPaseAfterFile(const char* path) {
    static const ContentPassTable empty;
    return RunContentPass(path, content_pass_table ? *content_pass_table : empty);
}
