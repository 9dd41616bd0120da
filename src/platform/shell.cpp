/*
 * Runs programs as child processes and hands back their wait status. Both shell entry points only
 * build an argument vector around the shell and pass it to run_program, which does the fork, the
 * execv and the wait. Around that wait run_program changes the parent's handling of SIGINT,
 * SIGQUIT and SIGCHLD, and the child undoes this through reset_child_signals before it execs.
 */
#include "platform/shell.h"

#include <errno.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
constexpr const char* kShell = "/system/bin/sh";
}

void reset_child_signals() {
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGPIPE, &dfl, nullptr);
    sigaction(SIGINT, &dfl, nullptr);
    sigaction(SIGQUIT, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

int run_program(const char* const argv[]) {
    if (argv == nullptr || argv[0] == nullptr) return -1;

    // As system(): the parent ignores SIGINT and SIGQUIT and blocks SIGCHLD
    // while the child runs, so only the child reacts to a terminal's keys
    // and no SIGCHLD handler can reap our child before waitpid does.
    struct sigaction ign = {}, old_int, old_quit;
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGINT, &ign, &old_int);
    sigaction(SIGQUIT, &ign, &old_quit);
    sigset_t chld, old_mask;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &old_mask);

    int status = -1;
    pid_t pid = fork();
    if (pid == 0) {
        // Ignored signals and the blocked mask survive execv, so the reset has to come first.
        reset_child_signals();
        execv(argv[0], const_cast<char* const*>(argv));
        // _exit, not exit: the child must not run the parent's exit handlers or flush its copied
        // stdio buffers.
        _exit(127);
    }
    if (pid > 0) {
        pid_t r;
        do {
            r = waitpid(pid, &status, 0);
        } while (r < 0 && errno == EINTR);
        if (r < 0) status = -1;
    }

    // Keeps the errno of a failed fork or waitpid from being overwritten by the restoring calls.
    int saved = errno;
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    errno = saved;
    return status;
}

int sh_system(const char* command) {
    if (command == nullptr) return access(kShell, X_OK) == 0 ? 1 : 0;
    const char* argv[] = {kShell, "-c", command, nullptr};
    return run_program(argv);
}

int sh_system_arg(const char* script, const char* arg) {
    // The word after the script becomes $0, so "sh" is there to let arg land on $1.
    const char* argv[] = {"/system/bin/sh", "-c", script, "sh", arg, nullptr};
    return run_program(argv);
}
