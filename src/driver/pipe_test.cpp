/*
 * Compares the exact bytes the writers emit by pointing cmd_pipe at a memory stream, and checks
 * the wording of both message tables. The stream, the menu counter and the table pointer are
 * globals shared by the tests in this process, so the fixture sets them before a test and restores
 * them afterwards. The test without a pipe uses no fixture and sets the stream and counter itself.
 */
#include "driver/pipe.h"

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

namespace {

// Captures what the writers put into the pipe.
class PipeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The stream allocates and grows buf_ itself; buf_ and len_ are only current after a flush
        // or a close.
        cmd_pipe = open_memstream(&buf_, &len_);
        menu_index = 0;
        used_str = qmvstr_chinese;
    }
    void TearDown() override {
        // Closing comes before free, because the close may still write to the buffer and update
        // buf_. Once closed, the buffer belongs to the test.
        if (cmd_pipe) fclose(cmd_pipe);
        cmd_pipe = nullptr;
        free(buf_);
        menu_index = 0;
        used_str = qmvstr_chinese;
    }
    std::string lines() {
        // Without this flush, buf_ and len_ could lag behind what was written. The stream stays
        // open, so a test may go on writing.
        fflush(cmd_pipe);
        return std::string(buf_, len_);
    }
    char* buf_ = nullptr;
    size_t len_ = 0;
};

TEST_F(PipeTest, MenuLinesAreNumberedFromTheSecond) {
    // Called while the counter is 0, this covers a rewrite with no menu line opened; the rewrite
    // of "a" then covers a count of 1.
    changeHeader("%s", "before");
    addHeader("%s", "a");
    changeHeader("%s", "a done");
    addHeader("%s", "b");
    changeHeader("%s", "b done");
    addHeader("%s", "c");
    changeHeader("%s", "c done");
    EXPECT_EQ(lines(),
              "fmenu before\n"
              "addmenu a\nfmenu a done\n"
              "addmenu 1.b\nfmenu 1.b done\n"
              "addmenu 2.c\nfmenu 2.c done\n");
    EXPECT_EQ(menu_index, 3);
}

TEST_F(PipeTest, ProgressAndCodedLines) {
    print_msg("copy %d files", 3);
    print_linemsg("%s", "one line");
    // The code 8 and the table index 10 are independent numbers; the code must appear on both
    // output lines.
    print_qmvmsg(8, "%s", used_str[10]);
    EXPECT_EQ(lines(),
              "ui_print copy 3 files\nui_print \n"
              "ui_print one line\n"
              "zeqprint 8 失败\nzeqprint 8 \n");
}

TEST_F(PipeTest, LongTextsAreCut) {
    // Both lengths exceed their limit: 300 is cut to 255 for menus, 400 to 355 elsewhere. The
    // newline survives because it is added after the cut.
    const std::string t300(300, 'm'), t400(400, 'p');
    addHeader("%s", t300.c_str());
    changeHeader("%s", t300.c_str());
    print_linemsg("%s", t400.c_str());
    print_msg("%s", t400.c_str());
    print_qmvmsg(9, "%s", t400.c_str());
    const std::string m = t300.substr(0, 255), p = t400.substr(0, 355);
    EXPECT_EQ(lines(), "addmenu " + m + "\nfmenu " + m + "\nui_print " + p + "\nui_print " + p +
                               "\nui_print \nzeqprint 9 " + p + "\nzeqprint 9 \n");
}

TEST_F(PipeTest, TextsComeFromTheTableInUse) {
    addHeader("%s%s ...", used_str[12], used_str[26]);
    // Switching between two calls shows that the table is consulted at each lookup: the first line
    // stays Chinese, the second is English. The counter is unaffected, so the second gets number
    // 1.
    used_str = qmvstr_en;
    addHeader("%s%s ...", used_str[12], used_str[26]);
    EXPECT_EQ(lines(),
              "addmenu \xE6\x9B\xB4\xE6\x96\xB0\xE5\x8D\x95\xE7\x89\x87\xE6\x9C\xBA"
              "\xE8\xBD\xAF\xE4\xBB\xB6 ...\n"
              "addmenu 1.update mcu software ...\n");
}

// Expected texts are spelled as UTF-8 bytes, so a look-alike mark, such as a full-width "！" for an
// ASCII one, fails the comparison.
TEST(MessageTable, KeepsTheExactBytes) {
    // Full-width marks where the unit shows them, ASCII "!" in 28, and the
    // trailing blanks the steps join words with.
    EXPECT_STREQ(qmvstr_chinese[3], "\xE8\x8E\xB7\xE5\x8F\x96\xE6\x96\x87\xE4\xBB\xB6\xE5\xA4"
                                    "\xA7\xE5\xB0\x8F\xE5\xA4\xB1\xE8\xB4\xA5\xEF\xBC\x81");
    EXPECT_STREQ(qmvstr_chinese[28], "\xE5\xAE\xA2\xE6\x88\xB7\xE7\xA0\x81\xE9\x94\x99\xE8\xAF"
                                     "\xAF!");
    EXPECT_NE(std::string(qmvstr_chinese[44]).find("\xEF\xBC\x8C"), std::string::npos);
    EXPECT_STREQ(qmvstr_chinese[46], "DVD \xE5\x9B\xBA\xE4\xBB\xB6 ");
    for (int i : {12, 13, 19, 20, 21, 27}) {
        EXPECT_EQ(std::string(qmvstr_en[i]).back(), ' ') << i;
    }
    EXPECT_STREQ(qmvstr_en[17], "video and audio fils");
    EXPECT_STREQ(qmvstr_en[47], "V6911C firmware");
    for (int i = 0; i < kMessageCount; ++i) {
        ASSERT_NE(qmvstr_en[i], nullptr);
        ASSERT_NE(qmvstr_chinese[i], nullptr);
        // Only entry 28 has an ASCII mark among the Chinese texts; the
        // English ones are plain ASCII.
        const std::string zh = qmvstr_chinese[i], en = qmvstr_en[i];
        // The equality works both ways: entry 28 must contain an ASCII mark and the other entries
        // must not.
        EXPECT_EQ(zh.find_first_of("!,") != std::string::npos, i == 28) << i;
        // Bytes of a multi-byte UTF-8 character have the top bit set, so a zero result proves
        // plain ASCII.
        for (char ch : en) EXPECT_EQ(ch & 0x80, 0) << i;
    }
}

TEST(NoPipe, EveryWriterSaysSoAndNothingAdvances) {
    cmd_pipe = nullptr;
    menu_index = 0;
    testing::internal::CaptureStdout();
    addHeader("%s", "a");
    addHeader("%s", "b");
    addHeader("%s", "c");
    changeHeader("%s", "x");
    print_msg("%s", "x");
    print_linemsg("%s", "x");
    print_qmvmsg(8, "%s", "x");
    std::string out = testing::internal::GetCapturedStdout();
    std::string expected;
    for (int i = 0; i < 7; ++i) expected += "cmd_pipe was null\n";
    EXPECT_EQ(out, expected);
    // The three addHeader calls must leave the count at 0, as no menu line was written.
    EXPECT_EQ(menu_index, 0);
}

}  // namespace
