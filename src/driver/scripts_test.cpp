// The script runner's reading rules.  The commands themselves need the
// unit's /system/bin/sh and are checked on the bench; here only the lines
// that reach the pipe are looked at.
#include "driver/scripts.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include <gtest/gtest.h>

#include "driver/runstate.h"
#include "driver/testing.h"

namespace {

class ScriptTest : public ::testing::Test {
protected:
    // Runs a script of `content`; returns the result and the commands that
    // were announced on the pipe.
    int run(const std::string& content, std::vector<std::string>* cmds) {
        std::string p = tmp / "s.sh";
        EXPECT_TRUE(base::WriteStringToFile(content, p));
        pipe.clear();
        testing::internal::CaptureStdout();
        int rc = phase_shfile(p.c_str());
        out = testing::internal::GetCapturedStdout();
        cmds->clear();
        for (const auto& l : pipe.lines()) {
            if (base::StartsWith(l, "ui_print cmd ")) cmds->push_back(l.substr(13));
        }
        return rc;
    }
    TempDir tmp;
    PipeCapture pipe;
    std::string out;
};

TEST_F(ScriptTest, LinesAndLimits) {
    std::vector<std::string> cmds;
    EXPECT_EQ(run("#!/system/bin/sh -x\r\necho a\r\n\r\n\r\recho b\n", &cmds), 0);
    EXPECT_EQ(cmds, (std::vector<std::string>{"echo a:", "echo b:"}));

    // 250 lines: the first 200 after the shell line, blank ones counted.
    std::string s = "#!/system/bin/sh\n\n";
    for (int i = 2; i <= 250; ++i) s += "echo " + std::to_string(i) + "\n";
    EXPECT_EQ(run(s, &cmds), 0);
    ASSERT_EQ(cmds.size(), 199u);
    EXPECT_EQ(cmds.front(), "echo 2:");
    EXPECT_EQ(cmds.back(), "echo 200:");
}

TEST_F(ScriptTest, Refusals) {
    std::vector<std::string> cmds;
    const std::string p = tmp / "s.sh";
    struct {
        std::string content;
        std::string message;
    } cases[] = {
        {"", ""},
        {"\necho x\n", p + " file type err!\n"},
        {"#!/bin/sh\necho x\n", p + " file type err!\n"},
        {" #!/system/bin/sh\necho x\n", p + " file type err!\n"},
        {"#!/system/bin/sh\n" + std::string(4097 - 17, '#'), p + " size cannot big than 4k !\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.content, &cmds), -1) << c.content.substr(0, 40);
        EXPECT_EQ(out, c.message);
        EXPECT_TRUE(cmds.empty());
    }
    // Exactly 4096 bytes runs.
    std::string ok = "#!/system/bin/sh\necho x\n";
    ok += std::string(4096 - ok.size(), '#');
    EXPECT_EQ(run(ok, &cmds), 0);
    EXPECT_EQ(cmds.size(), 2u);
}

TEST_F(ScriptTest, AbsentScript) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(phase_shfile((tmp / "none.sh").c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "phase_shfile no work need to do! \n");
}

TEST_F(ScriptTest, ScriptSteps) {
    struct Restore {
        const char* root = USB_PATCH;
        ~Restore() { USB_PATCH = root; }
    } restore;
    USB_PATCH = tmp.path.c_str();
    // Absent: the bracketing lines only, result 0.
    testing::internal::CaptureStdout();
    EXPECT_EQ(CheckAndPaseTiqaFiles(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "CheckAndPaseTiqaFiles ++\nCheckAndPaseTiqaFiles --\n");
    EXPECT_TRUE(pipe.lines().empty());

    // Present: announced on the pipe with its path, then run; a refused
    // script gives the step's result.
    ASSERT_EQ(mkdir((tmp / "tiqa_updatesh").c_str(), 0755), 0);
    const std::string bf = tmp / "tiqa_updatesh/bf_tiqa.sh";
    ASSERT_TRUE(base::WriteStringToFile("#!/bin/sh\n", bf));
    testing::internal::CaptureStdout();
    EXPECT_EQ(CheckAndPaseBFTiqaFiles(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "CheckAndPaseBFTiqaFiles ++\nCheckAndPaseBFTiqaFiles 00\n" + bf +
                      " file type err!\nCheckAndPaseBFTiqaFiles --\n");
    // The message's own newline leaves an empty line before the empty progress line.
    EXPECT_EQ(pipe.text(), "ui_print CheckAndPaseBFTiqaFiles " + bf + "\n\nui_print \n");

    // A root too long for the 456-byte path: as if the script were absent.
    std::string deep = tmp.path;
    while (deep.size() < 440) deep += "/" + std::string(100, 'd');
    ASSERT_EQ(system(("mkdir -p '" + deep + "/tiqa_updatesh'").c_str()), 0);
    ASSERT_TRUE(base::WriteStringToFile("#!/bin/sh\n", deep + "/tiqa_updatesh/tiqa.sh"));
    USB_PATCH = deep.c_str();
    testing::internal::CaptureStdout();
    EXPECT_EQ(CheckAndPaseTiqaFiles(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "CheckAndPaseTiqaFiles ++\nCheckAndPaseTiqaFiles --\n");
}

TEST(RunProgram, StatusAndSignals) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(TiqaRunProgram("/bin/sh", "-c", "exit 3", nullptr, "ignored", nullptr), 768);
    EXPECT_EQ(TiqaRunProgram("/bin/sh", "-c", "kill -9 $$", nullptr, nullptr, nullptr), 9);
    EXPECT_EQ(TiqaRunProgram("/bin/true", nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(TiqaRunProgram("/nonexistent/prog", nullptr, nullptr, nullptr, nullptr, nullptr),
              256);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("start to run program [/bin/sh]  args\n"), std::string::npos);
    EXPECT_NE(out.find("run_program: child exited with status 3\n"), std::string::npos);
    EXPECT_NE(out.find("run_program: child terminated by signal 9\n"), std::string::npos);
    EXPECT_NE(out.find("run_program: execv failed: No such file or directory\n"),
              std::string::npos);
}

TEST(Insmod, MissingModule) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(tiqainsmod("/nonexistent/x.ko"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "insmod /nonexistent/x.ko fail !\n");
}

}  // namespace
