#include "devconfig/ddrtest.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "base/file.h"
#include <gtest/gtest.h>

#include "driver/pass_services.h"
#include "driver/runstate.h"
#include "driver/testing.h"

namespace {

using Strings = std::vector<std::string>;

// At file scope because the hooks are plain functions that cannot reach the fixture; SetUp clears
// it so that one test's entries do not leak into the next.
Strings effects;
void record_sleep(unsigned s) { effects.push_back("sleep:" + std::to_string(s)); }
int record_shell(const char* c) {
    effects.push_back(std::string("sh:") + c);
    return 0;
}

class DdrTest : public ::testing::Test {
protected:
    void SetUp() override {
        effects.clear();
        menu_index = 0;
        pass_services.sleep = record_sleep;
        pass_services.shell = record_shell;
        USB_PATCH = dir.path.c_str();
    }
    void TearDown() override {
        pass_services = default_pass_services();
        USB_PATCH = "/storage/sdcard1";
    }
    TempDir dir;
    PipeCapture pipe;
};

TEST_F(DdrTest, WithoutTheFileOnlyPauses) {
    EXPECT_EQ(ParseDDRtest(), 0);
    EXPECT_EQ(effects, Strings{"sleep:2"});
    EXPECT_EQ(pipe.text(), "");
}

TEST_F(DdrTest, FileThatDoesNotOpen) {
    EXPECT_EQ(tst_fork_memtest(), 1);
    EXPECT_EQ(effects, Strings{"sleep:5"});
    EXPECT_EQ(pipe.lines(), (Strings{"ui_print " + dir.path + "/usememtest.txt: open  fail! ", "",
                                     "ui_print "}));
}

// This host has no stress program: the child's exec fails, which is a
// failed test, never a pass.
TEST_F(DdrTest, ProgramThatDoesNotRunFails) {
    if (access(kStressProgram, F_OK) == 0) GTEST_SKIP() << kStressProgram << " exists here";
    ASSERT_TRUE(base::WriteStringToFile("", dir / "usememtest.txt"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(tst_fork_memtest(), 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("E:Can't run ") + kStressProgram + " (No such file or directory)\n");

    Strings lines = pipe.lines();
    const Strings head = {"ui_print test time : 300 ", "ui_print ", "ui_print testsize: 400 ",
                          "ui_print ", "ui_print  test ddr 1"};
    const Strings tail = {"zeqprint 8 DDR TEST : FAIL", "", "zeqprint 8 "};
    ASSERT_GE(lines.size(), head.size() + 1 + tail.size());
    EXPECT_EQ(Strings(lines.begin(), lines.begin() + head.size()), head);
    EXPECT_EQ(Strings(lines.end() - tail.size(), lines.end()), tail);
    // One counter line a second, counting on from 2, the last one after the
    // child was seen to end.
    const size_t counters = lines.size() - head.size() - tail.size();
    for (size_t i = 0; i < counters; ++i)
        EXPECT_EQ(lines[head.size() + i], "ui_print \b test ddr " + std::to_string(i + 2));
    EXPECT_EQ(effects, Strings(counters, "sleep:1"));  // no clean-up of the log
}

}  // namespace
