// The two passes with scripted steps and stand-in effects: no command, wait
// or property reaches this machine.
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include <gtest/gtest.h>

#include "driver/cmdwords.h"
#include "driver/entry/config_pass.h"
#include "driver/entry/content_pass.h"
#include "driver/pipe.h"
#include "driver/testing.h"
#include "driver/runstate.h"

namespace {

using Strings = std::vector<std::string>;

// What the stand-ins saw, in order.
Strings trace;
std::set<std::string> present;
std::map<std::string, int> results;  // step name -> result (0 when absent)
int reboot_exit_fd = -1;             // forked config passes report here

int fake_shell(const char* c) {
    trace.push_back(std::string("sh:") + c);
    return results[std::string("sh:") + c];
}
int fake_mount(const char* p) {
    trace.push_back(std::string("mount:") + p);
    return 0;
}
bool fake_exists(const char* p) { return present.count(p) != 0; }
int fake_set_property(const char* k, const char* v) {
    trace.push_back(std::string("prop:") + k + "=" + v);
    return 0;
}
void fake_sleep(unsigned s) {
    trace.push_back("sleep:" + std::to_string(s));
    // The reboot wait never ends: after a few rounds the forked pass reports
    // what it did and leaves.
    int waits = 0;
    for (const auto& t : trace) waits += t == "sleep:5";
    if (reboot_exit_fd >= 0 && waits >= 3 && trace.size() >= 4 &&
        trace[trace.size() - 4].rfind("prop:", 0) == 0) {
        std::string all = base::Join(trace, "\n");
        base::WriteStringToFd(all, reboot_exit_fd);
        _exit(77);
    }
}
void fake_sync() { trace.push_back("sync"); }
int fake_persist(const char* n, const char* v) {
    trace.push_back(std::string("persist:") + n + "=" + v);
    return 0;
}
int fake_replace(const char* src, const char* dst) {
    std::string t = std::string("replace:") + src + ">" + dst;
    trace.push_back(t);
    return results[t];
}
// Same when results holds 1 for "same:A=B".
bool fake_same_bytes(const char* a, const char* b) {
    std::string t = std::string("same:") + a + "=" + b;
    trace.push_back(t);
    return results[t] != 0;
}
int fake_remove(const char* p) {
    trace.push_back(std::string("remove:") + p);
    return 0;
}
// Reads are no effects: they are served from `contents` without a trace.
std::map<std::string, std::string> contents;
bool fake_read(const char* p, size_t limit, std::string* bytes) {
    auto it = contents.find(p);
    if (it == contents.end() || it->second.size() > limit) return false;
    *bytes = it->second;
    return true;
}
int fake_replace_bytes(const char* dst, const std::string& bytes) {
    std::string t = std::string("replace_bytes:") + dst + "=" + bytes;
    trace.push_back(t);
    return results[t];
}
// The folders made, apart from the trace.
Strings folders;
int fake_make_folder(const char* p) {
    folders.push_back(p);
    return 0;
}

PassStep step(const char* name, std::function<bool()> when, StepUse use, uint32_t done = 0) {
    return PassStep{name, std::move(when),
                    [name] {
                        trace.push_back(name);
                        return results[name];
                    },
                    use, done};
}

char root_buf[256];

class PassTest : public ::testing::Test {
protected:
    void SetUp() override {
        menu_index = 0;
        trace.clear();
        present.clear();
        results.clear();
        after_file_flags = full_package_wiped = 0;
        update_cmd_flags = before_cfg_flags = 0;
        mcu_fw_type = mcu_updated = 0;
        is_quvelit = is_spiusbblk = 0;
        unpacklib = 1;
        used_str = qmvstr_en;
        contents.clear();
        folders.clear();
        pass_services = {fake_shell,   fake_mount,      fake_exists, fake_set_property,
                         fake_sleep,   fake_sync,       fake_persist,
                         fake_replace, fake_same_bytes, fake_remove,
                         fake_read,    fake_replace_bytes, fake_make_folder};
        set_root("/storage/sdcard1");
    }
    void TearDown() override {
        pass_services = default_pass_services();
        used_str = qmvstr_chinese;
    }
    void set_root(const std::string& r) {
        root = r;
        snprintf(root_buf, sizeof(root_buf), "%s", r.c_str());
        USB_PATCH = root_buf;
    }
    // Makes names of the update root present.
    void have(std::initializer_list<const char*> names) {
        for (const char* n : names) present.insert(root + "/" + n);
    }
    Strings pipe_lines() { return pipe.lines(); }
    // The trace without effects, only the steps.
    static Strings steps_run() {
        Strings s;
        for (const auto& t : trace) {
            if (t.find(':') == std::string::npos && t != "sync") s.push_back(t);
        }
        return s;
    }
    static Strings shell_run() {
        Strings s;
        for (const auto& t : trace) {
            if (t.rfind("sh:", 0) == 0) s.push_back(t.substr(3));
        }
        return s;
    }
    std::string arg() { return root + "/update.zip"; }
    TempDir tmp;
    const std::string dir = tmp.path;
    PipeCapture pipe;
    std::string root;
};

// ---- content pass

// The program's order and uses, with scripted steps.
ContentPassTable content_table() {
    ContentPassTable t;
    t.word_wipes = {step("w_sd", if_words(CMD_TWIPE_SD), StepUse::Ignore)};
    t.steps = {
        step("dvd", if_content(AF_PCDVDROM), StepUse::Stop),
        step("hdmi", if_content(AF_LT6911C), StepUse::Stop),
        step("quick", if_content(AF_RUVOZAVAD), StepUse::Ignore),
        step("app", if_content(AF_ALLAPP), StepUse::Stop),
        step("anim", if_content(AF_BOOTANIMATION), StepUse::Stop),
        step("settings", if_content(AF_SETTINGS), StepUse::Ignore),
        step("oem", if_content(AF_OEM), StepUse::Stop),
        step("mcu", if_content(AF_MCU), StepUse::Stop),
        step("videos", if_content(AF_VIDEOS), StepUse::Stop),
        step("config", if_content(AF_CONFIG), StepUse::Ignore),
        step("prop", if_content(AF_PROP), StepUse::Ignore),
        step("logo", if_content(AF_LOGO | AF_LOGO_R90_BMP | AF_LOGO_R90_PNG), StepUse::Stop),
        step("navi", if_content(AF_NAVI), StepUse::Assign),
        step("fm", if_content(AF_FMCONFIG), StepUse::Or),
        step("generate", if_content(AF_GENERATE), StepUse::Or),
        step("clearformat", if_words(CMD_TEST), StepUse::Ignore),
    };
    t.cleanup = {step("clearpc", if_full_package_wiped, StepUse::Ignore),
                 step("wipedata", nullptr, StepUse::Ignore),
                 step("script", nullptr, StepUse::Ignore)};
    return t;
}

const char* const kAllContent[] = {
    "tiqa7351update", "pcdvdrom.bin", "LT6911C_update.bin", "ruvozavad", "Allapp.pkg",
    "bootanimation.zip", "SettingsConfig", "oem", "mcu", "VaudioShow", "config.txt",
    "qmvprop/zeq.prop", "logo.bmp", "NaviDatatmp", "nxpfmconfig.bin", "generate"};

TEST_F(PassTest, ContentNoMarkerFolder) {
    have({"updatecfg.txt", "Allapp.pkg"});
    EXPECT_EQ(RunContentPass(arg().c_str(), content_table()), 1);
    EXPECT_TRUE(trace.empty());
    EXPECT_TRUE(pipe_lines().empty());
    EXPECT_EQ(update_cmd_flags, 0u);
}

TEST_F(PassTest, ContentStopStepEndsPassAtOnce) {
    const char* stops[] = {"dvd", "hdmi", "app", "anim", "oem", "mcu", "videos", "logo"};
    Strings order = {"dvd", "hdmi", "quick", "app", "anim", "settings", "oem", "mcu",
                     "videos", "config", "prop", "logo", "navi", "fm", "generate"};
    for (const char* failing : stops) {
        SCOPED_TRACE(failing);
        trace.clear();
        results.clear();
        after_file_flags = 0;
        for (const char* n : kAllContent) present.insert(root + "/" + n);
        results[failing] = 6;
        EXPECT_EQ(RunContentPass(arg().c_str(), content_table()), 6);
        Strings want(order.begin(), std::find(order.begin(), order.end(), failing) + 1);
        EXPECT_EQ(steps_run(), want);
    }
}

TEST_F(PassTest, ContentResultsCollectedAndCleanupRuns) {
    for (const char* n : kAllContent) present.insert(root + "/" + n);
    results["navi"] = 2;
    results["fm"] = 1;
    results["quick"] = 8;  // not looked at
    results["settings"] = 8;
    results["config"] = 8;
    results["prop"] = 8;
    results["clearpc"] = results["wipedata"] = results["script"] = 8;
    EXPECT_EQ(RunContentPass(arg().c_str(), content_table()), 3);
    Strings s = steps_run();
    ASSERT_GE(s.size(), 2u);
    EXPECT_EQ(Strings(s.end() - 2, s.end()), (Strings{"wipedata", "script"}));
}

TEST_F(PassTest, ContentFmAndGenerateAddWithoutNavigation) {
    // Without the navigation folder its slot gives 0; FM and generate add
    // their results to that.
    have({"tiqa7351update", "nxpfmconfig.bin", "generate"});
    results["fm"] = 4;
    results["generate"] = 16;
    EXPECT_EQ(RunContentPass(arg().c_str(), content_table()), 20);
}

TEST_F(PassTest, ContentOnlySuplOpensHeadline) {
    have({"tiqa7351update", "supl.xml"});
    EXPECT_EQ(RunContentPass(arg().c_str(), content_table()), 0);
    Strings lines = pipe_lines();
    // The version text ends in its own newline, then the empty progress line.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "endmenu ");
    EXPECT_EQ(lines[1], "addmenu Android update(V11.42):");
    EXPECT_TRUE(base::StartsWith(lines[2], "ui_print V11.4 ")) << lines[2];
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "ui_print ");
    EXPECT_EQ(steps_run(), (Strings{"wipedata", "script"}));
    EXPECT_EQ(after_file_flags, AF_SUPL);
}

TEST_F(PassTest, ContentWithoutPipe) {
    // No pipe: "endmenu" is left out, the other lines say so on the console.
    have({"tiqa7351update", "supl.xml"});
    FILE* saved = cmd_pipe;
    cmd_pipe = nullptr;
    testing::internal::CaptureStdout();
    int r = RunContentPass(arg().c_str(), content_table());
    std::string out = testing::internal::GetCapturedStdout();
    cmd_pipe = saved;
    EXPECT_EQ(r, 0);
    EXPECT_NE(out.find("SerachAndPaseAfterFile  32768 \nclearmenu......\ncmd_pipe was null\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("endmenu"), std::string::npos) << out;
    EXPECT_EQ(menu_index, 0);
}

TEST_F(PassTest, ContentWordWipesWithoutContent) {
    ContentPassTable t = content_table();
    t.word_wipes = {
        PassStep{"sd", if_words(CMD_TWIPE_SD), WipeSdWord, StepUse::Ignore},
        PassStep{"zeq", if_words(CMD_TTIQA_WIPE), ZeqWipeWord, StepUse::Ignore},
        PassStep{"cache", if_words(CMD_TWIPE_CACHE), WipeCacheWord, StepUse::Ignore},
        PassStep{"all", if_words(CMD_TEST | CMD_TWIPE_ALL), WipeAllWord, StepUse::Ignore},
        PassStep{"data", if_words(CMD_TEST | CMD_TWIPE_DATA), WipeDataWord, StepUse::Ignore},
    };
    have({"tiqa7351update", "updatecfg.txt"});
    std::string cfg = dir + "/updatecfg.txt";
    struct {
        const char* words;
        Strings commands;
    } cases[] = {
        {"twipe_cache\nttiqa_wipe\n", {"rm -rf /data/!(media|app)", "rm -rf /cache/*"}},
        {"twipe_sd\n", {"rm -rf /data/media/0/*"}},
        {"twipe_all\ntwipe_data\n", {}},
        {"test\ntwipe_data\n", {"rm -rf /data/!(media|app)", "rm -rf /data/app/*", "rm -rf /cache/*"}},
        {"twipe_all\ntest\n",
         {"rm -rf /data/!(media|app)", "rm -rf /data/media/0/!(MuteSwitch|logo.bmp|logo_sp.bmp)",
          "rm -rf /data/app/*", "rm -rf /cache/*"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        // The pass reads the update root's file; point the root at it.
        set_root(dir);
        present = {dir + "/tiqa7351update", dir + "/updatecfg.txt"};
        ASSERT_TRUE(base::WriteStringToFile(c.words, cfg));
        trace.clear();
        update_cmd_flags = 0;
        pipe.clear();
        EXPECT_EQ(RunContentPass((dir + "/x").c_str(), t), 0);
        EXPECT_EQ(shell_run(), c.commands);
        // Each deletion runs on its mounted volume.
        for (size_t i = 0; i < trace.size(); ++i) {
            for (const char* volume : {"/data", "/cache"}) {
                if (trace[i].rfind(std::string("sh:rm -rf ") + volume + "/", 0) != 0) continue;
                auto mounted = std::find(trace.begin(), trace.begin() + i, std::string("mount:") + volume);
                EXPECT_NE(mounted, trace.begin() + i) << trace[i];
            }
        }
        for (const auto& l : pipe_lines()) EXPECT_EQ(l.find("menu"), std::string::npos) << l;
        EXPECT_EQ(steps_run(), (Strings{"wipedata", "script"}));
    }
}

TEST_F(PassTest, ContentProbesOnOtherRoots) {
    struct {
        const char* root;
        uint32_t want;
    } cases[] = {
        {"/storage/usbdisk", AF_MCU},
        {"/storage/sdcard10", AF_MCU | AF_LOGO | AF_NAVI},
        {"/storage/sdcard1/x", AF_MCU | AF_LOGO | AF_NAVI},
    };
    for (const auto& c : cases) {
        set_root(c.root);
        present.clear();
        have({"tiqa7351update", "logo.bmp", "NaviDatatmp", "mcu"});
        after_file_flags = 0;
        RunContentPass(arg().c_str(), ContentPassTable{});
        EXPECT_EQ(after_file_flags, c.want) << c.root;
    }
    // Either name of a two-name bit sets it.
    set_root("/storage/sdcard1");
    present.clear();
    have({"tiqa7351update", "logo.png", "tdafmconfig.bin"});
    after_file_flags = 0;
    RunContentPass(arg().c_str(), ContentPassTable{});
    EXPECT_EQ(after_file_flags, AF_LOGO | AF_FMCONFIG);
}

// ---- application step

int oem_result = 0;
int fake_wipe_oem(int force) {
    trace.push_back("wipe_oem:" + std::to_string(force));
    return force ? 0 : oem_result;
}
int install_result = 0;
int fake_install() {
    trace.push_back("install");
    return install_result;
}

TEST_F(PassTest, ApplicationStepRestoresAndCleansUpAfterFailedInstall) {
    oem_result = 1;  // a full package: /oem was wiped
    install_result = 4;
    present = {"/oem/app/config.txt", "/cache/bkconfig.txt"};
    results["sh:chmod  644  /oem/app/config.txt"] = 256;
    EXPECT_EQ(RunApplicationStep(fake_wipe_oem, fake_install), 4 | 256);
    EXPECT_EQ(full_package_wiped, 1);
    EXPECT_EQ(trace, (Strings{
                         "mount:/oem", "mount:/cache/bkconfig.txt",
                         "replace:/oem/app/config.txt>/cache/bkconfig.txt", "sync",
                         "wipe_oem:0", "install",
                         "mount:/oem", "mount:/cache/bkconfig.txt",
                         "same:/cache/bkconfig.txt=/oem/app/config.txt",
                         "replace:/cache/bkconfig.txt>/oem/app/config.txt",
                         "sh:chmod  644  /oem/app/config.txt", "sync",
                         "mount:/data", "sh:rm -rf /data/data", "sh:rm -rf /data/app/.delrecord",
                         "sh:rm -rf /data/property/!(persist.sys.first_update)",
                         "sh:rm -rf /data/system/users", "sh:rm -rf /data/gnss/config/config.xml",
                         "sh:rm -rf /data/media/0/ylog", "sh:rm -rf /data/ylog",
                         "persist:/data/property/persist.sys.first_update=true",
                     }));
    Strings lines = pipe_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ui_print delete  data/data  !"), lines.end());
}

TEST_F(PassTest, ApplicationStepWithConfigInRootAndWords) {
    oem_result = 0;
    install_result = 0;
    after_file_flags = AF_ALLAPP | AF_CONFIG;
    present = {"/oem/app/config.txt", "/cache/bkconfig.txt"};
    update_cmd_flags = CMD_DELAPP | CMD_TWIPE_ALL | CMD_TWIPE_DATA | CMD_UNPACKLIB | CMD_WIPEOEM;
    EXPECT_EQ(RunApplicationStep(fake_wipe_oem, fake_install), 0);
    EXPECT_EQ(unpacklib, 0);
    EXPECT_EQ(full_package_wiped, 0);
    // No backup and no restore; the words between the check and the install.
    EXPECT_EQ(trace, (Strings{
                         "wipe_oem:0", "mount:/data", "sh:rm -rf /data/app/*",
                         "mount:/data", "mount:/cache", "sh:rm -rf /data/!(media|app)",
                         "sh:rm -rf /data/media/0/!(MuteSwitch|logo.bmp|logo_sp.bmp)",
                         "sh:rm -rf /data/app/*", "sh:rm -rf /cache/*",
                         "mount:/data", "mount:/cache", "sh:rm -rf /data/!(media|app)", "sh:rm -rf /data/app/*",
                         "sh:rm -rf /cache/*", "wipe_oem:1", "install",
                     }));
}

// A backup that cannot be written whole is no backup: an older one goes,
// and config.txt comes back from the bytes read before the install, even
// when the wipes took it (here the word twipe_all, which also empties
// /cache).
TEST_F(PassTest, ApplicationStepWithFailedBackupRestoresFromMemory) {
    oem_result = 0;
    install_result = 0;
    update_cmd_flags = CMD_TWIPE_ALL;
    present = {"/oem/app/config.txt", "/cache/bkconfig.txt"};
    contents = {{"/oem/app/config.txt", "keep=1\n"}};
    results["replace:/oem/app/config.txt>/cache/bkconfig.txt"] = 1;
    const std::string wipe = "sh:rm -rf /cache/*";
    testing::internal::CaptureStdout();
    EXPECT_EQ(RunApplicationStep(
                      fake_wipe_oem,
                      [] {
                          // The wipe words ran; the install has not made /oem/app again.
                          contents.clear();
                          present.clear();
                          return fake_install();
                      }),
              0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "can't back up /oem/app/config.txt to /cache/bkconfig.txt\n");
    EXPECT_EQ(trace, (Strings{
                         "mount:/oem", "mount:/cache/bkconfig.txt",
                         "replace:/oem/app/config.txt>/cache/bkconfig.txt",
                         "remove:/cache/bkconfig.txt", "sync",
                         "wipe_oem:0", "mount:/data", "mount:/cache", "sh:rm -rf /data/!(media|app)",
                         "sh:rm -rf /data/media/0/!(MuteSwitch|logo.bmp|logo_sp.bmp)",
                         "sh:rm -rf /data/app/*", wipe, "install",
                         "mount:/oem", "mount:/cache/bkconfig.txt",
                         "replace_bytes:/oem/app/config.txt=keep=1\n",
                         "sh:chmod  644  /oem/app/config.txt", "sync",
                     }));
    EXPECT_EQ(folders, Strings{"/oem/app"});
    Strings lines = pipe_lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("back up") != std::string::npos; }),
              0);
}

// The bytes in memory come first, whatever became of the backup; without
// them (no live file, one over 8 MiB, a read error) the backup is restored.
TEST_F(PassTest, ApplicationStepRestoresTheBytesInMemoryFirst) {
    const std::string backup = "replace:/oem/app/config.txt>/cache/bkconfig.txt";
    const std::string same = "same:/cache/bkconfig.txt=/oem/app/config.txt";
    const std::string from_backup = "replace:/cache/bkconfig.txt>/oem/app/config.txt";
    const std::string from_memory = "replace_bytes:/oem/app/config.txt=live";
    const std::string chmod = "sh:chmod  644  /oem/app/config.txt";
    struct Case {
        const char* what;
        std::string held;         // the live file when the step starts
        std::string after;        // config.txt after the install ("" absent)
        int restore_result;
        Strings restore;          // the trace after the install's mounts
        int result;
    } cases[] = {
            {"wiped", "live", "", 0, {from_memory, chmod, "sync"}, 0},
            {"changed by the install", "live", "other", 0, {from_memory, chmod, "sync"}, 0},
            {"kept", "live", "live", 0, {chmod, "sync"}, 0},
            {"no room to put it back", "live", "", 1, {from_memory, chmod, "sync"}, 1},
            {"over 8 MiB", std::string((8 << 20) + 1, 'x'), "", 0,
             {same, from_backup, chmod, "sync"}, 0},
    };
    for (const Case& c : cases) {
        SetUp();
        present = {"/oem/app/config.txt", "/cache/bkconfig.txt"};
        contents = {{"/oem/app/config.txt", c.held}};
        results[from_memory] = c.restore_result;
        static std::string after;
        after = c.after;
        EXPECT_EQ(RunApplicationStep(fake_wipe_oem,
                                     [] {
                                         contents.clear();
                                         if (!after.empty()) contents["/oem/app/config.txt"] = after;
                                         return fake_install();
                                     }) != 0,
                  c.result != 0)
                << c.what;
        Strings want = {"mount:/oem", "mount:/cache/bkconfig.txt", backup, "sync", "wipe_oem:0",
                        "install", "mount:/oem", "mount:/cache/bkconfig.txt"};
        want.insert(want.end(), c.restore.begin(), c.restore.end());
        EXPECT_EQ(trace, want) << c.what;
        EXPECT_EQ(folders, Strings{"/oem/app"}) << c.what;
    }
}

TEST_F(PassTest, RestoreBackupedConfigWritesOnlyWhatDiffers) {
    const std::string same = "same:/cache/bkconfig.txt=/oem/app/config.txt";
    const std::string restore = "replace:/cache/bkconfig.txt>/oem/app/config.txt";
    const std::string chmod = "sh:chmod  644  /oem/app/config.txt";
    struct Case {
        const char* what;
        std::map<std::string, int> results;
        Strings trace;
        bool failed;
    } cases[] = {
            {"differs", {}, {same, restore, chmod, "sync"}, false},
            // Nothing to write: a full /oem does not fail it.
            {"same bytes", {{same, 1}}, {same, chmod, "sync"}, false},
            {"copy fails", {{restore, 1}}, {same, restore, chmod, "sync"}, true},
            {"chmod fails", {{same, 1}, {chmod, 256}}, {same, chmod, "sync"}, true},
    };
    for (const Case& c : cases) {
        trace.clear();
        results = c.results;
        present = {"/cache/bkconfig.txt"};
        EXPECT_EQ(RestoreBackupedConfig() != 0, c.failed) << c.what;
        EXPECT_EQ(trace, c.trace) << c.what;
    }
    // This run found no config.txt to back up: an earlier run's backup is
    // restored (it survives a run that stopped after wiping /oem).
    trace.clear();
    results.clear();
    oem_result = install_result = 0;
    EXPECT_EQ(RunApplicationStep(fake_wipe_oem, fake_install), 0);
    EXPECT_EQ(trace, (Strings{"mount:/oem", "mount:/cache/bkconfig.txt", "wipe_oem:0", "install",
                              "mount:/oem", "mount:/cache/bkconfig.txt", same, restore, chmod,
                              "sync"}));
}

TEST_F(PassTest, RestoreBackupedConfigWithoutBackup) {
    EXPECT_EQ(RestoreBackupedConfig(), 0);
    EXPECT_TRUE(trace.empty());
}

int quick_result = 0;
int quick_update() {
    trace.push_back("ruvozavad");
    return quick_result;
}

TEST_F(PassTest, QuickStashLineEndsOkOrFail) {
    for (auto [result, end] : {std::pair<int, const char*>{0, "OK"}, {1, "fail"}, {-1, "fail"}}) {
        SetUp();
        pipe.clear();
        quick_result = result;
        addHeader("headline");
        EXPECT_EQ(RunQuickStashStep(quick_update), 0);
        EXPECT_EQ(pipe_lines(), (Strings{"addmenu headline", "addmenu 1.accelerate update ...",
                                         "ui_print tiqa quikstash update!", "", "ui_print ",
                                         std::string("fmenu 1.accelerate update(") + end + ")"}))
            << result;
        EXPECT_EQ(trace, Strings{"ruvozavad"});
    }
}

TEST_F(PassTest, FailedFullUpdateFailsThePassAfterItsLaterSteps) {
    for (int failed : {0, 1}) {
        SCOPED_TRACE(failed);
        SetUp();
        for (const char* n : kAllContent) present.insert(root + "/" + n);
        quick_result = failed ? -1 : 0;
        ContentPassTable t = content_table();
        t.steps[2] = {"quick", if_content(AF_RUVOZAVAD), [] { return RunQuickStashStep(quick_update); },
                      StepUse::Ignore};
        // The navigation row assigns 0 after the failure: the failure stays.
        EXPECT_EQ(RunContentPass(arg().c_str(), t), failed);
        Strings s = steps_run();
        ASSERT_GE(s.size(), 2u);
        EXPECT_EQ(Strings(s.end() - 2, s.end()), (Strings{"wipedata", "script"}));
        EXPECT_NE(std::find(s.begin(), s.end(), "navi"), s.end());
    }
}

// ---- configuration pass

uint32_t done_word = 0;
int marker = 0;
int fake_marker() {
    trace.push_back("marker:");
    return marker;
}
int fake_is_done(uint32_t bit) {
    trace.push_back("is_done:" + std::to_string(bit));
    return (done_word & bit) != 0;
}
bool flag_store_fails = false;  // a parameter partition that does not open
int fake_flag_done(uint32_t bits) {
    trace.push_back("flag_done:" + std::to_string(bits));
    if (flag_store_fails) return -1;
    done_word |= bits;
    return 0;
}

ConfigPassTable config_table() {
    ConfigPassTable t;
    t.mcu_marker_test = fake_marker;
    t.is_done = fake_is_done;
    t.flag_done = fake_flag_done;
    t.word_actions = {
        step("snapshot", [] { return if_words(CMD_MAKE_UPDATES)() && on_sd_root(); },
             StepUse::Assign),
        PassStep{"wait", if_words(CMD_MAKE_UPDATES), WaitAfterMakeUpdates, StepUse::Ignore},
        step("ddr", [] { return if_words(CMD_TEST)() && on_sd_root(); }, StepUse::Ignore),
    };
    t.records = {step("panel", if_config(BF_PANEL), StepUse::Record, DONE_PANEL),
                 step("board", if_config(BF_BOARD), StepUse::Record, DONE_BOARD),
                 step("customer", if_config(BF_CUSTOMER), StepUse::Record, DONE_CUSTOMER)};
    t.mcu = {step("mcu", nullptr, StepUse::OrOne)};
    t.devices = {step("gtfix", if_config(BF_GTFIXED), StepUse::Or),
                 step("gtqmv", if_config(BF_GTQMV), StepUse::Or),
                 step("ch7026", if_config(BF_CH7026), StepUse::Or)};
    t.finish = {step("bfscript", nullptr, StepUse::Ignore)};
    return t;
}

struct ForkedRun {
    int status;   // the pass result, or 77 when it ended in the reboot wait
    Strings trace;
};

// Runs the configuration pass in a child, so that the endless reboot wait
// can be seen and left.
ForkedRun run_config_forked(const std::string& arg) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        reboot_exit_fd = fds[1];
        int r = RunConfigPass(arg.c_str(), config_table());
        base::WriteStringToFd(base::Join(trace, "\n"), fds[1]);
        fflush(nullptr);
        _exit(r & 0x3f);
    }
    close(fds[1]);
    std::string out;
    base::ReadFdToString(fds[0], &out);
    close(fds[0]);
    int st = 0;
    EXPECT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st));
    return {WEXITSTATUS(st), out.empty() ? Strings{} : base::Split(out, "\n")};
}

TEST_F(PassTest, ConfigRecordsDoneBitsAndReboot) {
    struct Case {
        const char* what;
        uint32_t done;
        std::map<std::string, int> res;
        Strings files;
        int status;       // 77: reboot request and endless wait
        Strings steps;    // steps run
        Strings flagged;  // flag_done calls
    } cases[] = {
        {"panel done: skipped, no reboot", DONE_PANEL, {}, {"7351lcdconfig.cfg"}, 0, {"bfscript"}, {}},
        {"panel written: reboot", 0, {}, {"7351lcdconfig.cfg"}, 77, {"panel"}, {"flag_done:1"}},
        {"panel fails, board written: reboot", 0, {{"panel", 2}}, {"7351lcdconfig.cfg", "7351boardcfg.cfg"},
         77, {"panel", "board"}, {"flag_done:4"}},
        {"all fail: no reboot, results ORed", 0, {{"panel", 2}, {"board", 1}, {"customer", 8}},
         {"7351lcdconfig.cfg", "7351boardcfg.cfg", "customercfg.txt"}, 11,
         {"panel", "board", "customer", "bfscript"}, {}},
        {"erased done word: all skipped", 0xFFFFFFFF, {}, {"7351lcdconfig.cfg", "7351boardcfg.cfg",
         "customercfg.txt"}, 0, {"bfscript"}, {}},
        {"customer only", DONE_PANEL | DONE_BOARD, {}, {"7351lcdconfig.cfg", "customercfg.txt"}, 77,
         {"customer"}, {"flag_done:8"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        done_word = c.done;
        marker = 1;
        results = c.res;
        present.clear();
        have({"tiqa7351update"});
        for (const auto& f : c.files) present.insert(root + "/" + f);
        trace.clear();
        ForkedRun r = run_config_forked(arg());
        EXPECT_EQ(r.status, c.status);
        trace = r.trace;
        EXPECT_EQ(steps_run(), c.steps);
        Strings flagged;
        for (const auto& t : r.trace) {
            if (t.rfind("flag_done:", 0) == 0) flagged.push_back(t);
        }
        EXPECT_EQ(flagged, c.flagged);
        if (c.status == 77) {
            // Written records: sync, 2 s, the request, then waits of 5 s.
            auto it = std::find(r.trace.begin(), r.trace.end(), "sync");
            ASSERT_GE(r.trace.end() - it, 6);
            EXPECT_EQ(Strings(it, it + 6), (Strings{"sync", "sleep:2", "prop:sys.powerctl=reboot,recovery",
                                                    "sleep:5", "sleep:5", "sleep:5"}));
        } else {
            for (const auto& t : r.trace) EXPECT_EQ(t.find("prop:"), std::string::npos);
        }
    }
}

TEST_F(PassTest, ConfigUnsavedDoneBitAsksForNoReboot) {
    done_word = 0;
    marker = 1;
    flag_store_fails = true;
    have({"tiqa7351update", "7351lcdconfig.cfg", "7351boardcfg.cfg", "ch7026config.txt"});
    ForkedRun r = run_config_forked(arg());
    flag_store_fails = false;
    EXPECT_EQ(r.status, 1);
    trace = r.trace;
    // No reboot: the pass goes on with the later steps.
    EXPECT_EQ(steps_run(), (Strings{"panel", "board", "ch7026", "bfscript"}));
    for (const auto& t : r.trace) EXPECT_EQ(t.find("prop:"), std::string::npos);
}

TEST_F(PassTest, ConfigSpiUsbWithPendingMcuDoesNotReboot) {
    is_spiusbblk = 1;
    marker = 0;
    done_word = 0;
    have({"tiqa7351update", "STM32UD.bin", "7351lcdconfig.cfg", "gtfixed_config"});
    results["mcu"] = -2;
    results["gtfix"] = 4;
    ForkedRun r = run_config_forked(arg());
    EXPECT_EQ(r.status, 1 | 4);
    trace = r.trace;
    EXPECT_EQ(steps_run(), (Strings{"panel", "mcu", "gtfix", "bfscript"}));
    for (const auto& t : r.trace) EXPECT_EQ(t.find("prop:"), std::string::npos);
}

TEST_F(PassTest, ConfigMcuSlotNeedsMarkerZero) {
    for (int m : {1, -1, 0, 2}) {
        SCOPED_TRACE(m);
        trace.clear();
        mcu_fw_type = 0;
        marker = m;
        present.clear();
        have({"tiqa7351update", "mcuall.bin", "STM32UD.bin"});
        results["mcu"] = 6;  // ORs 1, not 6
        EXPECT_EQ(RunConfigPass(arg().c_str(), config_table()), m == 0 ? 1 : 0);
        EXPECT_EQ(mcu_fw_type, 4);
        EXPECT_EQ(mcu_updated, m);
        Strings want = m == 0 ? Strings{"mcu", "bfscript"} : Strings{"bfscript"};
        EXPECT_EQ(steps_run(), want);
    }
}

TEST_F(PassTest, ConfigMcuSlotMenuLine) {
    mcu_fw_type = 1;
    addHeader("headline");
    EXPECT_EQ(RunMcuSlot([](int type) { return type == 1 ? 5 : 0; }), 5);
    mcu_fw_type = 2;
    EXPECT_EQ(RunMcuSlot([](int type) { return type == 1 ? 5 : 0; }), 0);
    EXPECT_EQ(pipe_lines(), (Strings{"addmenu headline", "addmenu 1.update mcu software ...",
                                     "fmenu 1.update mcu software(fail)",
                                     "addmenu 2.update mcu software ...",
                                     "fmenu 2.update mcu software(OK)"}));
}

TEST_F(PassTest, ConfigRefusals) {
    // No marker folder.
    EXPECT_EQ(RunConfigPass(arg().c_str(), config_table()), 1);
    EXPECT_TRUE(trace.empty());
    // The other variant's package.
    struct {
        int quvelit;
        const char* file;
        int want;
    } cases[] = {{1, "7351_1.zip", 1}, {0, "7351_2.zip", 1}, {0, "7351_1.zip", 0}, {1, "7351_2.zip", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        trace.clear();
        present.clear();
        have({"tiqa7351update", c.file});
        is_quvelit = c.quvelit;
        pipe.clear();
        EXPECT_EQ(RunConfigPass(arg().c_str(), config_table()), c.want);
        if (c.want == 1) {
            EXPECT_TRUE(trace.empty());  // not even the marker test or the before-script
            std::string msg = c.quvelit ? used_str[44] : used_str[45];
            EXPECT_EQ(pipe_lines(), (Strings{"zeqprint 8 " + msg + " " + c.file, "", "zeqprint 8 "}));
        } else {
            EXPECT_EQ(steps_run(), (Strings{"bfscript"}));
        }
    }
}

TEST_F(PassTest, ConfigMakeUpdatesOffSdRoot) {
    set_root(dir);
    present = {dir + "/tiqa7351update", dir + "/updatecfg.txt"};
    ASSERT_TRUE(base::WriteStringToFile("make_updates\n", dir + "/updatecfg.txt"));
    results["snapshot"] = 3;
    EXPECT_EQ(RunConfigPass((dir + "/a").c_str(), config_table()), 0);
    EXPECT_EQ(steps_run(), (Strings{"bfscript"}));
    EXPECT_NE(std::find(trace.begin(), trace.end(), "sleep:5"), trace.end());
    Strings lines = pipe_lines();
    // No endmenu and no second headline.
    EXPECT_EQ(lines, (Strings{"addmenu Android update(V11.40):", "ui_print start UpdateConfig 5 !", "",
                              "ui_print "}));
}

TEST_F(PassTest, ConfigMakeUpdatesOnSdRootStartsResult) {
    have({"tiqa7351update", "updatecfg.txt", "gtqmv_config", "gtfixed_config"});
    update_cmd_flags = CMD_MAKE_UPDATES;  // as if parsed
    results["snapshot"] = 3;
    results["gtqmv"] = 8;
    EXPECT_EQ(RunConfigPass(arg().c_str(), config_table()), 11);
    EXPECT_EQ(before_cfg_flags, BF_GTQMV);
    EXPECT_EQ(steps_run(), (Strings{"snapshot", "gtqmv", "bfscript"}));
    Strings lines = pipe_lines();
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], "addmenu Android update(V11.40):");
    EXPECT_EQ(lines[4], "endmenu ");
    EXPECT_EQ(lines[5], "addmenu 1.Android update(V11.41):");
}

}  // namespace
