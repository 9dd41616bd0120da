#include "platform/shell.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// The runner's shell is the unit's /system/bin/sh; on a plain host only
// run_program can be exercised with the host's own tools.
TEST(Shell, RunProgramGivesTheWaitStatus) {
    const char* ok[] = {"/bin/sh", "-c", "exit 0", nullptr};
    const char* three[] = {"/bin/sh", "-c", "exit 3", nullptr};
    const char* killed[] = {"/bin/sh", "-c", "kill -TERM $$", nullptr};
    const char* missing[] = {"/nonexistent/program", nullptr};
    int s = run_program(ok);
    EXPECT_TRUE(WIFEXITED(s) && WEXITSTATUS(s) == 0);
    s = run_program(three);
    EXPECT_TRUE(WIFEXITED(s) && WEXITSTATUS(s) == 3);
    s = run_program(killed);
    EXPECT_TRUE(WIFSIGNALED(s) && WTERMSIG(s) == SIGTERM);
    s = run_program(missing);
    EXPECT_TRUE(WIFEXITED(s) && WEXITSTATUS(s) == 127);
}

TEST(Shell, ChildGetsDefaultSigpipeAndParentKeepsItsSignals) {
    struct sigaction ign = {}, old;
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old);
    // The child's SIGPIPE disposition, as its own child reads it from
    // /proc/self/status (ignored signals stay ignored across exec; bit 13 of
    // SigIgn is SIGPIPE).
    const char* check[] = {"/bin/sh", "-c",
                           "ign=$(sed -n 's/^SigIgn:\\t*//p' /proc/self/status); "
                           "[ $(( 0x$ign & 0x1000 )) -eq 0 ]",
                           nullptr};
    int s = run_program(check);
    EXPECT_TRUE(WIFEXITED(s) && WEXITSTATUS(s) == 0) << s;

    struct sigaction now;
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    sigaction(SIGINT, nullptr, &now);
    EXPECT_NE(now.sa_handler, SIG_IGN);  // put back after the wait
    sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
