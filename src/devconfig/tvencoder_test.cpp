/*
 * Checks the settings compiler on its own and then the whole step on a partition image. The text
 * tests feed strings through an in-memory stream and compare the list and version. The step tests
 * write ch7026config.txt into a scratch root, run UpdateCh7026Parama and compare the entire
 * partition with an expected copy, so a stray write outside the record is caught too. The captured
 * pipe lines are compared as well.
 */
#include "devconfig/tvencoder.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include <string>
#include <vector>

#include "base/file.h"
#include <gtest/gtest.h>

#include "devconfig/step_testing.h"
#include "driver/testing.h"
#include "driver/zeqdata_testing.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Parsed {
    Bytes list;
    std::string version;
};

Parsed parse(const std::string& text) {
    Ch7026Settings s;
    // The stream reads straight from the string's buffer, so `text` must outlive it. The cast is
    // harmless with mode "r".
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    EXPECT_NE(f, nullptr);
    ParseCh7026Config(f, &s);
    fclose(f);
    EXPECT_FALSE(s.read_error);
    return {Bytes(s.list, s.list + s.count), s.version};
}

std::string lines(int n, const char* line) {
    std::string s;
    for (int i = 0; i < n; ++i) s += line;
    return s;
}

// A line that is neither empty, a comment nor an info line gives exactly two bytes, with 0 for
// what is absent: "0x4" becomes 0x40 and 0x00, and a line of blanks becomes two zeros. The version
// is looked for only after "info:", so "ver:1 info:" sets none.
TEST(Ch7026Text, Lines) {
    const std::string v40(40, 'v');
    struct Case {
        const char* what;
        std::string text;
        Bytes list;
        std::string version;
    } cases[] = {
        {"comments and empty lines", "# one\n\n// two\r\n\r\n#three", {}, ""},
        {"a line of blanks is a pair", "   \n", {0, 0}, ""},
        {"version and two pairs", "info: ver:V2.3\n0x40 0x1A\n0x1F,0x00\n",
         {0x40, 0x1A, 0x1F, 0x00}, "V2.3"},
        {"version ends at CR", "board info: chip ver:A7\r\n", {}, "A7"},
        {"version of 40 characters", "info:ver:" + v40 + "\n", {}, v40.substr(0, 31)},
        {"a later version wins", "info: ver:1\ninfo: ver:2\n", {}, "2"},
        {"info without ver", "info: none\n", {}, ""},
        {"ver before info", "ver:1 info:\n", {}, ""},
        {"separators", "\t, 0x01\t,\t0x02\r\n", {0x01, 0x02}, ""},
        {"one token", "0x1F\n", {0x1F, 0x00}, ""},
        {"mixed case and bad digits", "0XaB 0xg7\n", {0xAB, 0x07}, ""},
        {"no token", "xyz 0x12\n", {0x00, 0x12}, ""},
        {"cut short by the line's end", "0x4\n0x12 0x\n", {0x40, 0x00, 0x12, 0x00}, ""},
        {"a comment after the pair is ignored", "0x01 0x02 // note\n", {0x01, 0x02}, ""},
        {"last line without a line end", "0x05 0x06", {0x05, 0x06}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Parsed p = parse(c.text);
        EXPECT_EQ(p.list, c.list);
        EXPECT_EQ(p.version, c.version);
    }
}

TEST(Ch7026Text, PairLimit) {
    // 512 pairs fill the list exactly; the 1026 bytes below exceed the limit and are how the step
    // recognises a list that is too long.
    EXPECT_EQ(parse(lines(512, "0x01 0x02\n")).list.size(), 1024u);
    // One pair past the limit is still collected, then reading stops.
    EXPECT_EQ(parse(lines(600, "0x01 0x02\n")).list.size(), 1026u);
}

class Ch7026Step : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        // A record already there, with other flag bits set and bit 0 clear.
        for (size_t i = 0x8000; i < 0x8000 + 0x184 + 1100; ++i) image.bytes[i] = static_cast<uint8_t>(i);
        put32(image.bytes, 0x8000, 0x11223344);
        // Bit 0 is the valid flag. The other bits must survive both storing and clearing.
        put32(image.bytes, 0x8004, 0xF0);
        image.store();
    }
    static void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    void write_config(const std::string& text, time_t mtime = 1700000000) {
        const std::string p = root / "ch7026config.txt";
        ASSERT_TRUE(base::WriteStringToFile(text, p));
        struct utimbuf t = {mtime, mtime};
        // Set after the writing, which would itself change the file's time. The default is Tue Nov
        // 14 22:13:20 2023 in UTC.
        ASSERT_EQ(utime(p.c_str(), &t), 0);
    }
    // The partition's content after the step, against the content before.
    void expect_partition(const std::vector<uint8_t>& want) {
        std::string now;
        ASSERT_TRUE(base::ReadFileToString(image.path, &now));
        ASSERT_EQ(now.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            // Stops at the first difference instead of reporting every byte that follows.
            ASSERT_EQ(static_cast<uint8_t>(now[i]), want[i]) << "at offset 0x" << std::hex << i;
        }
    }
    // The stored form of a record: the header fields and `list`.
    std::vector<uint8_t> stored(const Bytes& list, const std::string& version) {
        // Starts from the old content, so whatever is not set here is expected unchanged,
        // including old list bytes behind a shorter new list.
        std::vector<uint8_t> b = image.bytes;
        put32(b, 0x8000, 0x65787443);
        // The old 0xF0 with the valid bit added.
        put32(b, 0x8004, 0xF1);
        put32(b, 0x8008, 0x37303236);
        // All 32 bytes are expected zeroed before the text, 0x800C to 0x802B; the bytes from there
        // up to 0x804C keep their old values.
        std::fill(b.begin() + 0x800C, b.begin() + 0x802C, 0);
        std::copy(version.begin(), version.end(), b.begin() + 0x800C);
        put32(b, 0x804C, 0x184);
        put32(b, 0x8050, static_cast<uint32_t>(list.size()));
        std::copy(list.begin(), list.end(), b.begin() + 0x8184);
        return b;
    }

    // Declared before `setting`, whose constructor takes its path.
    TempDir root;
    StepSetting setting{root.path};
    ZeqdataImage image;
    PipeCapture pipe;
};

TEST_F(Ch7026Step, StoresListAndVersion) {
    // Four list bytes. The size line prints bytes 30 to 33, which lie behind them and are
    // therefore zero.
    write_config("// TV out\ninfo: ver:V2.3\n0x40 0x1A\n0x1F,0x00\n");
    EXPECT_EQ(UpdateCh7026Parama(), 0);
    expect_partition(stored({0x40, 0x1A, 0x1F, 0x00}, "V2.3"));
    EXPECT_EQ(pipe.lines(), (std::vector<std::string>{
                                "addmenu update video out paramas ...",
                                "ui_print size was 4 00 00 00 00", "ui_print ",
                                "ui_print ch7026 parama ver V2.3", "", "ui_print ",
                                "fmenu update video out paramas(OK)"}));
}

TEST_F(Ch7026Step, FileTimeStandsInForTheVersion) {
    // A file without pairs is still stored as a valid record with length 0. It differs from an
    // empty file, which clears the record.
    write_config("# only comments\n\n");
    EXPECT_EQ(UpdateCh7026Parama(), 0);
    expect_partition(stored({}, "Tue Nov 14 22:13:20 2023."));
    EXPECT_EQ(pipe.lines()[3], "ui_print ch7026 24p ver: Tue Nov 14 22:13:20 2023. ");
}

TEST_F(Ch7026Step, FullListAndTooManyPairs) {
    // Short lines, so that 512 of them fit the 4096 bytes.
    write_config(lines(512, "0x21\n"));
    EXPECT_EQ(UpdateCh7026Parama(), 0);
    Bytes list;
    // The absent second token of each line is stored as 0.
    for (int i = 0; i < 512; ++i) list.insert(list.end(), {0x21, 0x00});
    std::vector<uint8_t> full = stored(list, "Tue Nov 14 22:13:20 2023.");
    expect_partition(full);
    EXPECT_EQ(pipe.lines()[1], "ui_print size was 1024 21 00 21 00");

    // 513 pairs: refused, the record stays as it was.
    image.bytes = full;
    image.store();
    pipe.clear();
    menu_index = 0;
    write_config(lines(513, "0x01\n"));
    EXPECT_EQ(UpdateCh7026Parama(), 1);
    expect_partition(full);
    EXPECT_EQ(pipe.lines(), (std::vector<std::string>{
                                "addmenu update video out paramas ...",
                                "ui_print size was 1026 01 00 01 00", "ui_print ",
                                "zeqprint 8 size was 1026 ", "zeqprint 8 ",
                                "fmenu update video out paramas(fail)"}));
}

TEST_F(Ch7026Step, EmptyOrLargeFileClears) {
    // The lengths just outside the accepted range of 1 to 4096 bytes.
    for (const std::string& text : {std::string(), std::string(4097, 'x')}) {
        SCOPED_TRACE(text.size());
        image.store();
        pipe.clear();
        menu_index = 0;
        write_config(text);
        EXPECT_EQ(UpdateCh7026Parama(), 0);
        std::vector<uint8_t> want = image.bytes;
        put32(want, 0x8000, 0x65787443);
        put32(want, 0x8004, 0xF0);
        // From the chip tag at 0x8008 up to 0x8054. The old list at 0x8184 is expected to stay.
        std::fill(want.begin() + 0x8008, want.begin() + 0x8054, 0);
        expect_partition(want);
        EXPECT_EQ(pipe.lines(), (std::vector<std::string>{
                                    "addmenu update video out paramas ...",
                                    "ui_print Clear ch7026 parama!", "", "ui_print ",
                                    "fmenu update video out paramas(OK)"}));
    }
    // 4096 bytes are still compiled.
    write_config(std::string(4095, ' ') + "\n");
    pipe.clear();
    EXPECT_EQ(UpdateCh7026Parama(), 0);
    EXPECT_EQ(pipe.lines()[1], "ui_print size was 2 00 00 00 00");
}

TEST_F(Ch7026Step, NothingChangedOnFailure) {
    write_config("0x01 0x02\n");
    zeqdata_path = "/nonexistent/zeqdata";
    EXPECT_EQ(UpdateCh7026Parama(), 2);
    // Put back so that the second half of the test fails on the directory and not on the
    // partition.
    zeqdata_path = image.path.c_str();
    EXPECT_EQ(pipe.lines()[3], "zeqprint 8 map device fail!");
    EXPECT_EQ(pipe.lines().back(), "fmenu update video out paramas(fail)");
    expect_partition(image.bytes);

    // A directory of that name opens as a stream; it is no settings file.
    unlink((root / "ch7026config.txt").c_str());
    ASSERT_EQ(mkdir((root / "ch7026config.txt").c_str(), 0755), 0);
    pipe.clear();
    menu_index = 0;
    // The result is 0 although the menu line says fail: nothing was opened, so nothing was stored
    // or cleared.
    EXPECT_EQ(UpdateCh7026Parama(), 0);
    expect_partition(image.bytes);
    EXPECT_EQ(pipe.lines(), (std::vector<std::string>{"addmenu update video out paramas ...",
                                                       "fmenu update video out paramas(fail)"}));
}

}  // namespace
