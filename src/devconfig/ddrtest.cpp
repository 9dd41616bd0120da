#include "devconfig/ddrtest.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/logging.h"

#include "driver/pass_services.h"
#include "driver/pipe.h"
#include "driver/update_files.h"
#include "driver/runstate.h"
#include "platform/shell.h"

namespace {

constexpr const char kTestFile[] = "usememtest.txt";
constexpr size_t kFieldSize = 32;  // each line: at most 31 characters

// Takes one line (its line break included when it fits) or `fallback`.
void read_field(FILE* f, char (&field)[kFieldSize], const char* fallback) {
    // fgets leaves the rest of a longer line unread, so the next call would take it as its own
    // field. An empty line is still a line and does not select the fallback.
    if (fgets(field, sizeof(field), f) == nullptr) snprintf(field, sizeof(field), "%s", fallback);
}

}  // namespace

int tst_fork_memtest() {
    char path[512];
    snprintf(path, sizeof(path), "%s/%s", USB_PATCH, kTestFile);
    FILE* f = fopen_update_file(path);
    if (f == nullptr) {
        print_msg("%s: open  fail! \n", path);
        pass_services.sleep(5);
        return 1;
    }
    char test_time[kFieldSize];
    char test_size[kFieldSize];
    read_field(f, test_time, "300");
    read_field(f, test_size, "400");
    fclose(f);
    print_msg("test time : %s ", test_time);
    print_msg("testsize: %s ", test_size);

    const char* const argv[] = {kStressProgram, "-s", test_time, "-i", "8", "-C", "8", "-W",
                                "--stop_on_errors", "-M", test_size, nullptr};
    // Nothing buffered may be written twice by the child.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        umask(022);
        reset_child_signals();
        execv(kStressProgram, const_cast<char* const*>(argv));
        printf("E:Can't run %s (%s)\n", kStressProgram, strerror(errno));
        fflush(stdout);
        _exit(255);
    }
    // No child, no test: a failure, never a pass.
    int status = -1;
    if (pid < 0) PLOG(ERROR) << "cannot start " << kStressProgram;
    if (pid > 0) {
        print_linemsg(" test ddr %d", 1);
        int n = 2;
        pid_t r;
        do {
            r = waitpid(pid, &status, WNOHANG);
            if (r < 0 && errno == EINTR) r = 0;
            pass_services.sleep(1);
            print_linemsg("\b test ddr %d", n);
            n++;
        } while (r == 0);
        if (r < 0) status = -1;  // the status was never reported
    }
    if ((status & 0xFF7F) != 0) {
        print_qmvmsg(8, "DDR TEST : FAIL\n");
        return 2;
    }
    pass_services.shell("rm -rf /data/media/0/logddr.txt");
    print_msg("DDR TEST : PASS \n");
    return 0;
}

int ParseDDRtest() {
    if (!root_has(USB_PATCH, kTestFile)) {
        pass_services.sleep(2);
        return 0;
    }
    addHeader("%s ...", used_str[37]);
    if (pass_services.exists(kStressProgram)) {
        print_msg("ddr test file found\n");
    } else {
        print_msg("ddr test file not found!serach from external device!\n");
    }
    int r = tst_fork_memtest();
    if (r == 0) {
        print_qmvmsg(9, "ddr test OK!");
        changeHeader("%s(%s)", used_str[37], used_str[9]);
    } else if (r == 1) {
        print_qmvmsg(8, "ddr test fail! file not found");
        changeHeader("%s(%s)", used_str[37], used_str[10]);
    } else {
        print_qmvmsg(8, "ddr test fail! ");
        changeHeader("%s(%s)", used_str[37], used_str[10]);
    }
    // The result stays on screen until the unit is switched off.
    for (;;) pass_services.sleep(1);
}
