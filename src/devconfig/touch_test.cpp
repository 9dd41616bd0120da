/*
 * Runs the touch steps against a scratch update root, a parameter partition image and an ordinary
 * file that takes the place of the controller's node. The fixture tests put files into the root,
 * call a step and compare its result, the lines captured from the pipe and the bytes left in the
 * image or the node. The pause hook is swapped for a counter that can also create the node, so the
 * wait for a late node is tested without sleeping. Token conversion and the checksum are called
 * directly, without the fixture.
 */
#include "devconfig/touch.h"

#include <stdint.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include <gtest/gtest.h>

#include "devconfig/step_testing.h"
#include "driver/testing.h"
#include "driver/zeqdata_testing.h"
#include "platform/clock.h"

namespace {

using Bytes = std::vector<uint8_t>;
using base::ReadFileToString;
using base::WriteStringToFile;

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A record with the given signature, its parameters from `seed` and both
// sums right.
Bytes touch_record(uint32_t sig, uint8_t seed = 7) {
    Bytes r(512);
    // Bytes 4 to 509 vary with their offset modulo 256, so a record stored at the wrong place or
    // in the wrong order shows up. With seed 7, byte 4 is 7 + 52 = 59.
    for (size_t i = 4; i < 510; ++i) r[i] = static_cast<uint8_t>(seed + i * 13);
    // Lowest byte first: 0x74636853 becomes 53 68 63 74, which reads "Shct" in the file.
    for (int i = 0; i < 4; ++i) r[i] = static_cast<uint8_t>(sig >> (8 * i));
    // One sum for the even offsets and one for the odd ones, both modulo 256 and both including
    // the signature. They must be taken after the signature is in place.
    uint8_t even = 0, odd = 0;
    for (size_t i = 0; i < 510; i += 2) {
        even += r[i];
        odd += r[i + 1];
    }
    r[510] = even;
    r[511] = odd;
    return r;
}

// The update root, the English texts, a fresh menu count and a node in a
// scratch folder; pauses are counted, not slept.
class TouchSteps : public ::testing::Test {
protected:
    // The node is only named here, not created. A test that expects a write without waiting has to
    // put an empty gt9xx_config first.
    void SetUp() override {
        node = root / "gt9xx_config";
        // This points into the string held by `node`, so `node` must not change for the rest of
        // the test.
        gt9xx_node_path = node.c_str();
        // The counters are static and would otherwise carry over from the test before.
        pauses = 0;
        appear_after = -1;
        // The hook is a plain function pointer, so the lambda can capture nothing and reaches the
        // fixture through static members.
        gt9xx_pause = [](unsigned int seconds) {
            EXPECT_EQ(seconds, 1u);
            // The count is raised before the comparison: with appear_after at 2 the node is
            // created at the end of the second pause. The value -1 never matches, as the count is
            // at least 1 here.
            if (++pauses == appear_after) {
                EXPECT_TRUE(WriteStringToFile("", current->node));
            }
        };
        current = this;
    }
    // Without this the global would keep pointing into the fixture's string after it is destroyed.
    void TearDown() override {
        gt9xx_node_path = "/proc/gt9xx_config";
        gt9xx_pause = sleep_seconds;
    }
    void put(const std::string& name, const std::string& content) {
        // A failed assertion leaves only this helper; the calling test goes on, marked as failed.
        ASSERT_TRUE(WriteStringToFile(content, root / name));
    }
    std::string node_content() {
        std::string s;
        EXPECT_TRUE(ReadFileToString(node, &s));
        return s;
    }
    // The node's wait lines 0 to n - 1.
    static std::vector<std::string> wait_lines(int n) {
        std::vector<std::string> l;
        for (int i = 0; i < n; ++i) {
            // Each wait gives three lines: the numbered message, an empty line because the message
            // ends in a line break itself, and the closing bare command.
            l.push_back("zeqprint 8 no file node(gt9xx_config) wait " + std::to_string(i) + "! ");
            l.push_back("");
            l.push_back("zeqprint 8 ");
        }
        return l;
    }

    // Must stay ahead of `setting`, which is built from its path; members are constructed in the
    // order of declaration.
    TempDir root;
    StepSetting setting{root.path};
    ZeqdataImage image;
    PipeCapture pipe;
    std::string node;
    static int pauses;
    static int appear_after;  // the pause after which the node appears
    static TouchSteps* current;
};
int TouchSteps::pauses = 0;
int TouchSteps::appear_after = -1;
TouchSteps* TouchSteps::current = nullptr;

// Two lines rather than three, as this message carries no line break of its own.
const std::vector<std::string> kReadFail = {"zeqprint 8 Read file fail!", "zeqprint 8 "};

TEST_F(TouchSteps, RecordFilesStoredOrRefused) {
    // One above the accepted 0x7463684E. The sums are computed with this signature and are right,
    // so the signature alone causes the refusal.
    Bytes bad_sig = touch_record(0x7463684F);
    Bytes bad_even = touch_record(0x6663616C);
    // The stored sum is changed, not the data, which leaves the signature and the other sum right.
    bad_even[510] ^= 1;
    Bytes bad_odd = touch_record(0x74636853);
    bad_odd[511] += 1;
    // The record is complete in its first 512 bytes; the 0x5A bytes after it must not reach the
    // partition.
    Bytes long_file = touch_record(0x7463684E, 99);
    long_file.resize(600, 0x5A);
    Bytes cut = touch_record(0x6663616C);
    cut.pop_back();
    struct Case {
        const char* what;
        Bytes file;
        int result;
        const char* console;
    } cases[] = {
        {"signature lfcf", touch_record(0x6663616C), 0, ""},
        {"signature Shct", touch_record(0x74636853, 1), 0, ""},
        {"signature Nhct", touch_record(0x7463684E, 2), 0, ""},
        {"600 bytes: the first 512", long_file, 0, ""},
        {"other signature", bad_sig, 2, "checkconfigdatas signature  error!"},
        {"even sum", bad_even, 2, "checkconfigdatas odd&even check error!"},
        {"odd sum", bad_odd, 2, "checkconfigdatas odd&even check error!"},
        {"511 bytes", cut, 2, "checkconfigdatas length error!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Refilled for each case, so that bytes stored by an earlier one cannot count as changes
        // of this one.
        image.store();
        pipe.clear();
        put("gtqmv_config", str(c.file));
        // The reason for a refusal goes to standard output, while the pipe gets the same general
        // failure for each of them. Both are compared.
        testing::internal::CaptureStdout();
        EXPECT_EQ(UpdateGtqmv((root / "gtqmv_config").c_str()), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console);
        ZeqdataImage::Changes want;
        if (c.result == 0) {
            for (size_t i = 0; i < 512; ++i) {
                // A record byte equal to the sentinel leaves the image as it was and cannot appear
                // among the changes.
                if (c.file[i] != ZeqdataImage::kSentinel) want.push_back({0x600 + i, c.file[i]});
            }
            EXPECT_EQ(pipe.lines(), std::vector<std::string>{});
        } else {
            EXPECT_EQ(pipe.lines(), kReadFail);
        }
        // For a refused file `want` is still empty, so this also checks that nothing was written.
        EXPECT_EQ(image.changes(), want);
    }
}

TEST_F(TouchSteps, RecordFileMissingOrNoPartition) {
    EXPECT_EQ(UpdateGtqmv((root / "none").c_str()), 2);
    EXPECT_EQ(pipe.lines(), kReadFail);
    pipe.clear();
    // The record is valid, so the only thing left to fail is the mapping of the partition.
    put("gtfixed_config", str(touch_record(0x6663616C)));
    zeqdata_path = "/nonexistent/zeqdata";
    EXPECT_EQ(UpdateGtqmv((root / "gtfixed_config").c_str()), 2);
    EXPECT_EQ(pipe.lines(), (std::vector<std::string>{"zeqprint 8 map device fail!", "",
                                                       "zeqprint 8 "}));
}

TEST_F(TouchSteps, RecordStepLines) {
    put("gtfixed_config", str(touch_record(0x6663616C)));
    EXPECT_EQ(CheckAndUpdateGtfixConfig(), 0);
    EXPECT_EQ(pipe.lines(), (std::vector<std::string>{
                                "addmenu update touch config ...",
                                "ui_print start update touch config gtfixed_config !", "",
                                "ui_print ", "fmenu update touch config(OK)",
                                "ui_print update touch config done!", "", "ui_print "}));
    pipe.clear();
    // Five bytes cannot hold a record. The menu count is not reset after the first step, which is
    // why this one's menu lines carry the prefix "1.".
    put("gtqmv_config", "short");
    EXPECT_EQ(CheckAndUpdateGtqmvConfig(), 1);
    EXPECT_EQ(pipe.lines(), (std::vector<std::string>{
                                "addmenu 1.update touch config ...",
                                "ui_print start update touch config gtqmv_config !", "",
                                "ui_print ", "zeqprint 8 Read file fail!", "zeqprint 8 ",
                                "fmenu 1.update touch config(fail)",
                                "zeqprint 8 update touch config fail!", "", "zeqprint 8 "}));
}

// A token takes four characters whatever they are. In "0x12,0x34\r\n" the tokens start at 0 and 5,
// and the two characters left at 9 make one more token without "0x", hence the single 0. In
// ",,0x12" one comma is skipped, ",0x1" is read as a token and gives 0, and the "2" left over
// gives another. A bad or absent digit counts as 0: "0xG1" is 0x01 and "0x1" is 0x10.
TEST(TouchTokens, Conversion) {
    struct Case {
        const char* text;
        Bytes want;
    } cases[] = {
        {"0x12,0x34 0x56", {0x12, 0x34, 0x56}},
        {"0X1a", {0x1A}},
        {"0xG1", {0x01}},
        {"0xfF,0XAb", {0xFF, 0xAB}},
        {"0x12,0x34\n", {0x12, 0x34, 0x00}},
        {"0x12,0x34\r\n", {0x12, 0x34, 0x00}},
        {"1x12", {0x00}},
        {",,0x12", {0x00, 0x00}},  // one separator a token: the rest is out of step
        {"0x1", {0x10}},           // cut short by the end
        {",0x", {0x00}},
        {"0x12,", {0x12, 0x00}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Exactly the text's bytes on the heap, so a read past them is seen.
        const size_t len = strlen(c.text);
        std::unique_ptr<char[]> text(new char[len]);
        memcpy(text.get(), c.text, len);
        EXPECT_EQ(convert_touch_tokens(text.get(), len), c.want);
    }
}

TEST(TouchTokens, Checksum) {
    Bytes b(32, 0);
    b[0] = 0xF0;  // bytes 0 to 29 sum to 0x1F0
    // 0xF0 + 0x01 + 0xFF = 0x1F0, whose low byte 0xF0 has the two's complement 0x10.
    b[29] = 0xFF;
    b[5] = 0x01;
    // The old values of the last two bytes must stay out of the sum. Byte 30 is then overwritten
    // and byte 31 kept.
    b[30] = 0x77;
    b[31] = 0x99;
    set_touch_checksum(&b);
    EXPECT_EQ(b[30], 0x10);
    EXPECT_EQ(b[31], 0x99);
    Bytes zero(40, 0);
    zero[38] = 5;
    set_touch_checksum(&zero);
    EXPECT_EQ(zero[38], 0);  // (256 - 0) mod 256
}

TEST_F(TouchSteps, BinaryBlockSizes) {
    // With the node present at the first probe there is no pause, which the count further down
    // confirms.
    put("gt9xx_config", "");
    std::string full(1024, '\0');
    // The pattern contains zero bytes and line breaks, so a copy that treated the block as text
    // would be cut or altered.
    for (size_t i = 0; i < full.size(); ++i) full[i] = static_cast<char>(i * 7);
    put("touchconfig.bin", full);
    testing::internal::CaptureStdout();
    EXPECT_EQ(CheckAndUpdateGt9xxConfig(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "open " + node + " ......................\n ");
    EXPECT_EQ(node_content(), full);
    EXPECT_EQ(pauses, 0);
    EXPECT_EQ(pipe.lines(), (std::vector<std::string>{
                                "addmenu update touch parama ...",
                                "ui_print start update touch parama touchconfig.bin !", "",
                                "ui_print ", "fmenu update touch parama(OK)",
                                "ui_print update touch parama done!", "", "ui_print "}));

    // Emptied again, so that a write by the refused file would be seen.
    put("gt9xx_config", "");
    pipe.clear();
    // 1025 bytes, one more than kTouchBinMax.
    put("touchconfig.bin", full + "x");
    EXPECT_EQ(Update9xxConfig((root / "touchconfig.bin").c_str()), 2);
    EXPECT_EQ(pipe.text(), "zeqprint 8 file  is too big!n\nzeqprint 8 \n");
    EXPECT_EQ(node_content(), "");
    pipe.clear();
    // The step reports 1 for a file that Update9xxConfig itself answers with 2.
    EXPECT_EQ(CheckAndUpdateGt9xxConfig(), 1);
    EXPECT_EQ(pipe.lines().back(), "zeqprint 8 ");
    EXPECT_EQ(pipe.lines()[pipe.lines().size() - 3], "zeqprint 8 update touch parama fail!");

    // An empty file: a write of nothing, and success.
    put("touchconfig.bin", "");
    testing::internal::CaptureStdout();
    EXPECT_EQ(Update9xxConfig((root / "touchconfig.bin").c_str()), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("open "), std::string::npos);

    EXPECT_EQ(Update9xxConfig((root / "none.bin").c_str()), 2);
}

TEST_F(TouchSteps, NodeWait) {
    // No node is put, so the first probe already fails.
    put("touchconfig.bin", "abc");
    // Absent throughout: seven waits, then the failure.
    pipe.clear();
    EXPECT_EQ(Update9xxConfig((root / "touchconfig.bin").c_str()), 1);
    EXPECT_EQ(pauses, 7);
    std::vector<std::string> want = wait_lines(7);
    want.insert(want.end(), {"zeqprint 8 no file node(gt9xx_config)! ", "", "zeqprint 8 "});
    EXPECT_EQ(pipe.lines(), want);

    // Appearing after the second pause: two waits, then the write.
    pipe.clear();
    // The count still stands at 7 from the first half; appear_after is compared with it and needs
    // it to start from 0.
    pauses = 0;
    appear_after = 2;
    EXPECT_EQ(Update9xxConfig((root / "touchconfig.bin").c_str()), 0);
    EXPECT_EQ(pauses, 2);
    // The probe after the second pause finds the node, so neither a third wait nor the final
    // failure is printed.
    EXPECT_EQ(pipe.lines(), wait_lines(2));
    EXPECT_EQ(node_content(), "abc");
}

// A data file of `n` tokens 0x00, 0x01, ... joined by `sep`.
std::string tokens(int n, const std::string& sep = ",") {
    std::string s;
    char t[8];
    for (int i = 0; i < n; ++i) {
        snprintf(t, sizeof(t), "0x%02x", i & 0xFF);
        s += (i ? sep : "") + t;
    }
    return s;
}

// The block that tokens(n) must convert to.
Bytes counting(int n) {
    Bytes b;
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(i));
    return b;
}

// The first line of touchconfig.txt names the data file, with blanks around the name dropped; the
// second may switch the checksum on. In the last case 60 tokens and the final line break convert
// to 61 bytes, the extra one being 0.
TEST_F(TouchSteps, TextBlockWritten) {
    Bytes summed = counting(64);
    // Bytes 0 to 61 add up to 1891, which is 99 modulo 256, so byte 62 becomes 157 (0x9D) and byte
    // 63 stays as it is.
    uint8_t s = 0;
    for (int i = 0; i < 62; ++i) s += summed[i];
    summed[62] = static_cast<uint8_t>(256 - s);
    struct Case {
        const char* what;
        std::string cfg;
        std::string data;
        Bytes block;
    } cases[] = {
        {"plain", "data.txt\n", tokens(64), counting(64)},
        {"name with blanks and CR LF", "\r  data.txt \t\r\nother\n", tokens(64), counting(64)},
        {"nochecksum switches the checksum on", "data.txt\r\nnochecksum\r\n", tokens(64), summed},
        {"another second line", "data.txt\nchecksum\n", tokens(64), counting(64)},
        {"blanks between tokens, a final line break", "data.txt", tokens(60, " ") + "\n",
         [] { Bytes b = counting(60); b.push_back(0); return b; }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put("gt9xx_config", "");
        put("touchconfig.txt", c.cfg);
        put("data.txt", c.data);
        pipe.clear();
        // Back to 0, so that the menu lines of later cases get no number in front.
        menu_index = 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(CheckAndUpdateGt9xxNotransConfig(), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(node_content(), str(c.block));
        // Success adds no closing menu line after the header.
        EXPECT_EQ(pipe.lines(), std::vector<std::string>{"addmenu update touch .cfg data ..."});
        // The flag in the dump's heading tells whether the checksum was set. Only one case expects
        // `summed`, so the comparison identifies it.
        const bool sum = c.block == summed;
        std::string dump = std::string("cfg data ") + (sum ? "1" : "0") + ": \n";
        char t[8];
        for (size_t i = 0; i < c.block.size(); ++i) {
            snprintf(t, sizeof(t), "0x%02x ", c.block[i]);
            dump += t;
            // Eight bytes a row. A block of 64 ends with this break and the one after the loop; a
            // block of 61 ends with the latter alone.
            if (i % 8 == 7) dump += "\n";
        }
        dump += "\n";
        // Only the start is compared; output after the dump is left open.
        EXPECT_EQ(out.substr(0, dump.size()), dump);
    }
}

// Each case fails at a different check, and each must leave the node empty. The file sizes 255 and
// 16641 lie one byte outside the accepted range; 513 tokens make a file of acceptable size whose
// block is one byte too long.
TEST_F(TouchSteps, TextBlockRefused) {
    const std::string data = root / "data.txt";
    struct Case {
        const char* what;
        const char* cfg;  // null: no touchconfig.txt
        std::string data;
        std::string line;
    } cases[] = {
        {"no touchconfig.txt", nullptr, tokens(64),
         root / "touchconfig.txt" + " open fail!\n"},
        {"empty touchconfig.txt", "", tokens(64), "cannot get cfg file name \n"},
        {"empty first line", "\n", tokens(64), "cfg file get name err! \n"},
        {"blank first line", "  \t \n", tokens(64), "cfg file get name err! \n"},
        {"missing data file", "gone.txt\n", tokens(64), "cfg file not found! " + root / "gone.txt" + " \n"},
        {"255 bytes", "data.txt\n", std::string(255, ','), "cfg file lenght err 255 ! \n"},
        {"16641 bytes", "data.txt\n", std::string(16641, ','), "cfg file lenght err 16641 ! \n"},
        {"513 bytes of block", "data.txt\n", tokens(513), "covert cfg error !\n"},
        {"directory", ".\n", "", "cfg file open fail! \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removed first, so that a case with a null `cfg` does not find the file of the case
        // before.
        unlink((root / "touchconfig.txt").c_str());
        if (c.cfg != nullptr) put("touchconfig.txt", c.cfg);
        put("data.txt", c.data);
        put("gt9xx_config", "");
        pipe.clear();
        menu_index = 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(CheckAndUpdateGt9xxNotransConfig(), -1);
        testing::internal::GetCapturedStdout();
        // The message in `line` ends in its own line break, so the one added here yields the empty
        // line before the closing command.
        EXPECT_EQ(pipe.text(), "addmenu update touch .cfg data ...\nzeqprint 8 " + c.line +
                                   "\nzeqprint 8 \nfmenu update touch .cfg data(fail)\n");
        EXPECT_EQ(node_content(), "");
    }
    // 512 bytes of block are taken; no node: the wait, then the failure.
    put("touchconfig.txt", "data.txt\n");
    put("data.txt", tokens(512));
    // The largest accepted block passes the size checks, so the missing node is what makes this
    // run fail.
    unlink(node.c_str());
    pipe.clear();
    menu_index = 0;
    EXPECT_EQ(CheckAndUpdateGt9xxNotransConfig(), -1);
    std::vector<std::string> want = {"addmenu update touch .cfg data ..."};
    for (const std::string& l : wait_lines(7)) want.push_back(l);
    want.insert(want.end(), {"zeqprint 8 no file node(gt9xx_config)! ", "", "zeqprint 8 ",
                             "fmenu update touch .cfg data(fail)"});
    EXPECT_EQ(pipe.lines(), want);
}

}  // namespace
