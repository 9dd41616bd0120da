// Device flavour.  Recovery's user space has no property client library we
// could link, so this runs the unit's own tools, without a shell:
// "/system/bin/getprop KEY" (its output, less the line break, is the value)
// and "/system/bin/setprop KEY VALUE" (exit status 0 is success).
#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/property_common.h"
#include "platform/shell.h"

bool platform_property_read(const char* key, std::string* value) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        reset_child_signals();
        dup2(fds[1], 1);
        execl("/system/bin/getprop", "getprop", key, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    if (pid > 0) {
        char buf[256];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof(buf))) != 0) {
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            out.append(buf, static_cast<size_t>(n));
        }
    }
    close(fds[0]);
    if (pid < 0) return false;
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    *value = out;
    return !out.empty();
}

int platform_property_write(const char* key, const char* value) {
    const char* argv[] = {"/system/bin/setprop", key, value, nullptr};
    int status = run_program(argv);
    return (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 0 : -1;
}
