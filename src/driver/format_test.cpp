#include "driver/format.h"

#include <sys/stat.h>

#include <string>

#include "base/file.h"
#include <gtest/gtest.h>

namespace {

// exec_cmd gives its program mode 0755 first, so the test runs a script of
// its own rather than a system tool.
TEST(ExecCmd, ResultIsTheChildsExitCode) {
    TemporaryDir tmp;
    std::string script = std::string(tmp.path) + "/tool";
    ASSERT_TRUE(base::WriteStringToFile(
            "#!/bin/sh\n[ \"$1\" = kill ] && kill -9 $$\nexit \"$1\"\n", script, 0600, getuid(), getgid()));
    struct Case {
        const char* arg;
        int expected;
    } cases[] = {{"0", 0}, {"3", 3}, {"255", 255}, {"kill", 128 + 9}};
    for (const auto& c : cases) {
        char* argv[] = {const_cast<char*>("tool"), const_cast<char*>(c.arg), nullptr};
        EXPECT_EQ(c.expected, exec_cmd(script.c_str(), argv)) << c.arg;
    }
    struct stat st;
    ASSERT_EQ(0, stat(script.c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777);

    // A program that cannot be executed ends the child with status 1.
    std::string missing = std::string(tmp.path) + "/missing";
    char* argv[] = {const_cast<char*>("missing"), nullptr};
    EXPECT_EQ(1, exec_cmd(missing.c_str(), argv));
}

}  // namespace
