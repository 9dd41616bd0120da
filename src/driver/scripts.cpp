#include "driver/scripts.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/logging.h"

#include "driver/pipe.h"
#include "driver/runstate.h"
#include "driver/update_files.h"
#include "platform/kernel.h"
#include "platform/shell.h"

namespace {

constexpr long kMaxScriptSize = 4096;
constexpr int kMaxScriptLines = 200;

// The command of a script line: up to its first carriage return or newline
// (after the carriage returns at its start, when they are skipped).
char* line_text(char* line, bool skip_leading_cr) {
    while (skip_leading_cr && *line == '\r') ++line;
    line[strcspn(line, "\r\n")] = '\0';
    return line;
}

int run_script_step(const char* name, const char* script) {
    char path[456];
    int n = snprintf(path, sizeof(path), "%s/%s", USB_PATCH, script);
    printf("%s ++\n", name);
    int result = 0;
    // A path that does not fit counts as a script that is not there.
    if (n >= 0 && static_cast<size_t>(n) < sizeof(path) && is_update_source(path)) {
        printf("%s 00\n", name);
        print_msg("%s %s\n", name, path);
        result = phase_shfile(path);
    }
    printf("%s --\n", name);
    return result;
}

}  // namespace

int run_script_file(const char* path, bool skip_leading_cr) {
    // A FIFO or a link is not opened (nor waited for).
    FILE* fp = fopen_update_file(path);
    if (fp == nullptr) return 1;
    long size = -1;
    if (fseek(fp, 0, SEEK_END) == 0) size = ftell(fp);
    if (size < 0 || size > kMaxScriptSize || fseek(fp, 0, SEEK_SET) != 0) {
        printf("%s size cannot big than 4k !\n", path);
        fclose(fp);
        return -1;
    }
    char* buf = static_cast<char*>(malloc(8192));
    if (buf == nullptr) {
        printf("%s malloc fail !\n", path);
        fclose(fp);
        return -1;
    }
    auto text = [skip_leading_cr](char* line) { return line_text(line, skip_leading_cr); };
    int result = 0;
    if (fgets(buf, 8192, fp) == nullptr) {
        result = -1;
    } else {
        const char* first = text(buf);
        if (first[0] == '\0' || strncmp(first, "#!/system/bin/sh", 16) != 0) {
            printf("%s file type err!\n", path);
            result = -1;
        }
    }
    for (int i = 0; result == 0 && i < kMaxScriptLines && fgets(buf, 8192, fp) != nullptr; ++i) {
        const char* cmd = text(buf);
        if (cmd[0] == '\0') continue;
        print_msg("cmd %s:\n", cmd);
        if (sh_system(cmd) != 0) print_qmvmsg(8, " %s fail!\n", cmd);
    }
    free(buf);
    fclose(fp);
    return result;
}

int phase_shfile(const char* path) {
    if (access(path, F_OK) != 0) {
        printf("%s no work need to do! \n", "phase_shfile");
        return 0;
    }
    int result = run_script_file(path, true);
    return result == 1 ? 0 : result;
}

int CheckAndPaseTiqaFiles() {
    return run_script_step("CheckAndPaseTiqaFiles", "tiqa_updatesh/tiqa.sh");
}

int CheckAndPaseBFTiqaFiles() {
    return run_script_step("CheckAndPaseBFTiqaFiles", "tiqa_updatesh/bf_tiqa.sh");
}

int TiqaRunProgram(const char* path, const char* a1, const char* a2, const char* a3,
                   const char* a4, const char* a5) {
    // The first null ends the list for execv, so an argument after it is not passed on. The last
    // slot ends the list when all five are given.
    const char* argv[7] = {path, a1, a2, a3, a4, a5, nullptr};
    printf("start to run program [%s]  args\n", path);
    chmod(path, 0755);
    // Text still buffered at the fork would be copied into the child and could be printed twice.
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        printf("run_program: fork failed: %s\n", strerror(errno));
        return -1;
    }
    if (pid == 0) {
        reset_child_signals();
        execv(path, const_cast<char* const*>(argv));
        // Reached only when execv fails, as success replaces the process. _exit does not flush
        // stdio, hence the explicit flush; its status 1 reaches the caller as 256.
        printf("run_program: execv failed: %s\n", strerror(errno));
        fflush(stdout);
        _exit(1);
    }
    int status = 0;
    if (TEMP_FAILURE_RETRY(waitpid(pid, &status, 0)) != pid) {
        printf("run_program: waitpid failed: %s\n", strerror(errno));
        return -1;
    }
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) != 0) {
            printf("run_program: child exited with status %d\n", WEXITSTATUS(status));
        }
    } else if (WIFSIGNALED(status)) {
        printf("run_program: child terminated by signal %d\n", WTERMSIG(status));
    }
    // Not the exit code itself: exit 3 comes back as 3 * 256 = 768, and death by signal 9 as 9.
    // Zero means a normal exit with status 0.
    return status;
}

int insmod(const char* path, const char* options) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    int fd = TEMP_FAILURE_RETRY(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd == -1) {
        PLOG(ERROR) << "insmod: failed to open " << path;
        return -1;
    }
    int rc = platform_finit_module(fd, options, 0);
    if (rc != 0) {
        // Logged before close, because PLOG appends the text for errno, which a later call could
        // change.
        PLOG(ERROR) << "finit_module failed for " << path;
    }
    close(fd);
    return rc;
}

int tiqainsmod(const char* path) {
    int rc = insmod(path, "");
    if (rc >= 0) {
        printf(" insmod %s ok  !\n", path);
    } else {
        printf("insmod %s fail !\n", path);
    }
    return rc;
}
