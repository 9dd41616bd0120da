// The update program that recovery starts:
//   updater API_VERSION PIPE_FD UPDATE_PATH CONFIG [RECOVERY_VERSION]
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "base/logging.h"

#include "driver/build_stamp.h"
#include "driver/entry/config_pass.h"
#include "driver/entry/content_pass.h"
#include "driver/entry/pass_tables.h"
#include "driver/pipe.h"
#include "driver/runstate.h"
#include "platform/clock.h"
#include "platform/properties.h"
#include "platform/shell.h"

namespace {

// Several steps treat descriptor 0 as a failed open, and a file opened on a
// closed 1 or 2 would receive the console's lines: take 0-2 first.
void ensure_standard_fds() {
    for (int fd = 0; fd <= 2; ++fd) {
        // open() takes the lowest free descriptor, which is this one.
        if (fcntl(fd, F_GETFD) == -1) open("/dev/null", O_RDWR);
    }
}

// The one place where the passes are called.
int run_pass(int pass_type, const char* path) {
    install_pass_tables();
    return pass_type == 1 ? SerachAndPaseBeforeFile(path) : SerachAndPaseAfterFile(path);
}

}  // namespace

int main(int argc, char** argv) {
    ensure_standard_fds();
    // A reader that closes the pipe must not kill us in the middle of a
    // partition write; children get the default back (reset_child_signals).
    signal(SIGPIPE, SIG_IGN);
    base::InitLogging(argv, base::StderrLogger);

    int mute = open("/sys/zeqver/muteAMP", O_RDWR | O_CLOEXEC);
    if (mute != -1 && mute != 0) {
        ssize_t w = write(mute, "1", 1);  // a failed mute is not fatal
        (void)w;
        close(mute);
    }
    memset(update_root, 0, sizeof(update_root));
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);

    sh_system("echo 0 > /proc/sys/kernel/hung_task_timeout_secs");

    printf("/*=================================================\n");
    printf(" This is a update binary file.\n make:%s %s .\n version:%s\n", kBuildDate, kBuildTime,
           "V11.4");
    printf("=================================================*/\n");

    if (argc < 5) {
        printf("unexpected number of arguments (%d)\n", argc);
        return 1;
    }
    for (int i = 0; i < argc; ++i) printf("argv[%d]=%s\n", i, argv[i]);

    ConfigArgument config;
    parse_config_argument(argv[4], &config);
    isHaveSwitchFile = config.switch_file;
    if (argc > 5) sscanf(argv[5], "%d", &recoveryversion);
    printf("recoveryversion  :%d\n", recoveryversion);

    tiqa_init();

    // Cutting a longer path could name another, existing folder.
    if (!set_update_root(update_root, argv[3])) {
        fprintf(stderr, "update path too long (%zu bytes, at most %zu): %s\n", strlen(argv[3]),
                kUpdateRootSize - 1, argv[3]);
        return 1;
    }
    USB_PATCH = update_root;

    if (config.board_marker == kQuvelitMarker) is_quvelit = 1;

    char device[kUpdateRootSize] = "";
    if (GetDeviceMountPoint(device, USB_PATCH) == 0 && strstr(device, "spiusbblk") != nullptr) {
        is_spiusbblk = 1;
    }

    printf("type:%d\n", config.pass_type);
    printf("isHaveSwitchFile:%d\n", isHaveSwitchFile);
    printf("path:%s\n", USB_PATCH);

    const char* api = argv[1];
    if (!(api[0] >= '1' && api[0] <= '3' && api[1] == '\0')) {
        printf("wrong updater binary API; expected 1, 2, or 3; got %s\n", api);
        return 2;
    }

    char language[PROPERTY_VALUE_MAX];
    property_get("ro.product.locale.language", language, "ch");
    if (strncmp(language, "en", 2) == 0) used_str = qmvstr_en;

    int pipe_fd = parse_pipe_fd(argv[2]);
    if (pipe_fd >= 0) cmd_pipe = fdopen(pipe_fd, "wb");
    if (cmd_pipe != nullptr) {
        // The pipe stays ours: a background command of a script holding it
        // open would keep recovery from seeing it close.
        fcntl(pipe_fd, F_SETFD, FD_CLOEXEC);
        setvbuf(cmd_pipe, nullptr, _IOLBF, 0);
    } else {
        fprintf(stderr, "cannot open the recovery pipe from \"%s\"\n", argv[2]);
    }

    int result = run_pass(config.pass_type, argv[3]);
    sleep_seconds(1);
    return result;
}
