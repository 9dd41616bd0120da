#include "driver/cmdwords.h"

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "base/file.h"
#include <gtest/gtest.h>

namespace {

uint32_t parse(const std::string& content) {
    char tmpl[] = "/tmp/updatecfg.XXXXXX";
    int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(base::WriteStringToFd(content, fd));
    close(fd);
    update_cmd_flags = 0;
    EXPECT_EQ(parseUpateConfig(tmpl), 0);
    unlink(tmpl);
    return update_cmd_flags;
}

TEST(CmdWords, TableMatchesBits) {
    // Each word alone sets exactly its own bit.
    for (int i = 1; i < 16; ++i) {
        EXPECT_EQ(parse(std::string(configcmd[i]) + "\n"), 1u << i) << configcmd[i];
    }
    EXPECT_STREQ(configcmd[0], "null0");
    EXPECT_EQ(parse("null0\n"), 0u);
}

TEST(CmdWords, Lines) {
    struct {
        const char* content;
        uint32_t want;
    } cases[] = {
        {"test\ntwipe_all\n", CMD_TEST | CMD_TWIPE_ALL},
        {"test\r\ntwipe_all\r\n", CMD_TEST | CMD_TWIPE_ALL},
        {"\r\rtest\rtwipe_all", CMD_TEST},  // a carriage return alone ends the word's line
        {"testing\n", CMD_TEST},
        {"test twipe_all\n", CMD_TEST},
        {"TEST\n test\n\ttest\n", 0},
        {"", 0},
        {"\n\n\r\n", 0},
        {"net\nonlyapp", CMD_NET | CMD_ONLYAPP},
        {"formatdata", CMD_FORMATDATA},
        {"tes\nmake_update\n", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.content), c.want) << c.content;
}

TEST(CmdWords, ReadsAtMost200Pieces) {
    std::string lines;
    for (int i = 0; i < 199; ++i) lines += "x\n";
    // Here test is read number 200, the last one allowed; one more line in front makes it number
    // 201.
    EXPECT_EQ(parse(lines + "test\n"), CMD_TEST);
    EXPECT_EQ(parse(lines + "x\ntest\n"), 0u);
    // A line longer than 1023 characters counts once per piece.
    std::string one_long(1023 * 2, 'y');
    std::string few;
    for (int i = 0; i < 197; ++i) few += "x\n";
    // The 2046 characters fill two pieces and their newline makes a third; with the 197 short
    // lines that is 200 reads, so test is not reached.
    EXPECT_EQ(parse(few + one_long + "\ntest\n"), 0u);
    // The second piece of a long line is a line of its own.
    EXPECT_EQ(parse(std::string(1023, 'y') + "wipeoem\n"), CMD_WIPEOEM);
}

TEST(CmdWords, MissingFileChangesNothing) {
    // Bit 0 is one the parser does not set itself, so finding it afterwards shows that the flags
    // were neither cleared nor added to.
    update_cmd_flags = CMD_CFGFILE;
    EXPECT_EQ(parseUpateConfig("/nonexistent/updatecfg.txt"), 0);
    EXPECT_EQ(update_cmd_flags, CMD_CFGFILE);
}

}  // namespace
