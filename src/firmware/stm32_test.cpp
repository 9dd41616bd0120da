#include "firmware/stm32.h"

#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "firmware/mcu_marker.h"
#include "firmware/stm32_testing.h"

namespace {

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A message reaches the pipe as its text and then an empty print, so a text with its own newline
// leaves a blank line between the two.
std::string msg(const std::string& s) { return "ui_print " + s + "\nui_print \n"; }
std::string line(const std::string& s) { return "ui_print " + s + "\n"; }
std::string coded(int code, const std::string& s) {
    return "zeqprint " + std::to_string(code) + " " + s + "\nzeqprint " + std::to_string(code) +
           " \n";
}
// The image date and the reference are the same second here, which is 1601301600 only because the
// fixture sets local time to UTC. Equal times pass, as only older images are refused.
const std::string kDateLines = msg("2020-09-28 14-00-00\n") + msg("2020-09-28 14-00-00\n") +
                               msg("utc bin: 1601301600 mcu:1601301600\n");

// The last byte of each frame is the XOR of the bytes from index 2 on: 0x00 ^ 0x03 ^ 0xEB ^ 0x00 ^
// 0x00 gives 0xE8 here.
const Bytes kLeave = {0x88, 0x55, 0x00, 0x03, 0xEB, 0x00, 0x00, 0xE8};
const Bytes kEnter = {0x88, 0x55, 0x00, 0x03, 0x01, 0xAA, 0x56, 0xFE};
const Bytes kStart = {0x88, 0x55, 0x00, 0x03, 0xEB, 0x00, 0x01, 0xE9};

class Stm32Flow : public McuFlowTest {
  protected:
    std::vector<Bytes> writes() const {
        std::vector<Bytes> w;
        for (const auto& x : port.writes) w.push_back(x.bytes);
        return w;
    }
    bool ends_with(const std::string& text, const std::string& tail) {
        // The size test comes first because the subtraction is unsigned: with a tail longer than
        // the text it would wrap, and compare would throw.
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    }
};

// 0x1001 bytes are 16 full pages of 256 and one byte more, so page 16 carries that byte and 255
// bytes of padding, up to 0x1100.
TEST_F(Stm32Flow, PagesToSuccessPaddingTheLastPage) {
    FakeStm32 mcu(port);
    mcu.pages = 17;
    Bytes buffer = stm32_image(0x1001, kGoodVersion, 0x3000);
    const Bytes original = buffer;
    testing::internal::CaptureStdout();
    EXPECT_EQ(UpdateMCU_STM32_System(0x1001, buffer.data(), buffer.size()), 1);
    std::string console = testing::internal::GetCapturedStdout();

    // The flash holds the image, its last page padded with 0xFF; the
    // buffer's own byte 0x1000 (the check byte) is kept.
    Bytes want(original.begin(), original.begin() + 0x1001);
    want.resize(0x1100, 0xFF);
    EXPECT_EQ(mcu.image(), want);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 0x1100), want);
    EXPECT_EQ(Bytes(buffer.begin() + 0x1100, buffer.end()),
              Bytes(original.begin() + 0x1100, original.end()));
    EXPECT_TRUE(mcu.bad_frames.empty());
    std::vector<uint16_t> order;
    for (uint16_t p = 0; p < 17; ++p) order.push_back(p);
    EXPECT_EQ(mcu.served, order);
    EXPECT_EQ(mcu.enters, 1);
    EXPECT_EQ(mcu.starts, 1);
    EXPECT_EQ(mcu.leaves, 0);

    std::string want_pipe = kDateLines + msg("Start update STM32!\n") +
                            msg("STM32UD checksum Successful!\n") + msg(std::string("\t") + kGoodVersion) +
                            msg("\n") + line("0%");
    // Page p shows p * 100 / 17 rounded down: page 1 gives 5, page 9 gives 52, page 16 gives 94.
    // Page 0 adds no line, since its 0 equals the last percentage the fixture set.
    for (int p : {5, 11, 17, 23, 29, 35, 41, 47, 52, 58, 64, 70, 76, 82, 88, 94}) {
        want_pipe += line("\b" + std::to_string(p) + "%");
    }
    want_pipe += line("\b100%\n") + msg("\n STM32UD update Successful\n");
    EXPECT_EQ(pipe.text(), want_pipe);
    EXPECT_NE(console.find("begain data !\n "), std::string::npos);
    EXPECT_NE(console.find(".++.Index=0x0.\r\n "), std::string::npos);

    EXPECT_EQ(props()["sys.zeq.updatemcu"], "1");
    EXPECT_EQ(IsMcuUpated(), 1);
    EXPECT_EQ(mcu_updated, 1);
    EXPECT_EQ(sleeps(), (std::vector<unsigned>{1, 2}));
    EXPECT_EQ(port.closed.size(), 1u);
    EXPECT_EQ(mcu_link.mcu_fd, 0);
}

TEST_F(Stm32Flow, WholePagesAreNotPadded) {
    FakeStm32 mcu(port);
    mcu.pages = 16;
    mcu.percent = false;
    // 0x1000 is exactly 16 pages, so no padding may appear, though the buffer has room for another
    // page.
    Bytes buffer = stm32_image(0x1000, kGoodVersion, 0x1100);
    const Bytes original = buffer;
    EXPECT_EQ(UpdateMCU_STM32_System(0x1000, buffer.data(), buffer.size()), 1);
    EXPECT_EQ(buffer, original);
    EXPECT_EQ(mcu.image(), Bytes(original.begin(), original.begin() + 0x1000));
    // No 0xF006: no percentage lines before the closing one.
    const std::string text = pipe.text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '%'), 1);
    EXPECT_NE(text.find(line("\b100%\n")), std::string::npos);
}

// The two passes depend on each other: the first starts from the fixture's 0 and adds no line for
// page 0, the second starts from what the first left and does.
TEST_F(Stm32Flow, LastPercentageKeptAcrossRuns) {
    const std::string rest = line("\b33%") + line("\b66%") + line("\b100%\n");
    // Page 0 shows 0 % only when the last value shown differs.
    for (const std::string& want : {line("0%") + rest, line("0%") + line("\b0%") + rest}) {
        FakeStm32 mcu(port);
        mcu.pages = 3;
        Bytes buffer = stm32_image(0x300, kGoodVersion, 0x1000);
        pipe.clear();
        EXPECT_EQ(UpdateMCU_STM32_System(0x300, buffer.data(), buffer.size()), 1);
        std::string text = pipe.text();
        size_t from = text.find(line("0%"));
        ASSERT_NE(from, std::string::npos);
        EXPECT_EQ(text.substr(from, want.size()), want);
    }
}

TEST_F(Stm32Flow, FailuresReportedByTheMcu) {
    // The masked case works out as 0xF014 & 0xF00F = 0xF004, so the text names 0xf004 although the
    // MCU sent another code.
    const struct {
        uint16_t code;
        const char* text;
    } cases[] = {
        {0xF004, "Update Other Error! code: 0xf004\n"},
        {0xF014, "Update Other Error! code: 0xf004\n"},  // masked with 0xF00F
        {0xF002, "File Too Large Error!\n"},
        {0xF001, "Custom Type Error!\n"},
    };
    for (const auto& c : cases) {
        // Each case ends with the marker at 1, so without this reset the check below could pass on
        // the mark of the case before.
        zeqdata.store();  // the marker cleared again
        FakeStm32 mcu(port);
        mcu.pages = 4;
        mcu.fail_after_page = 1;
        mcu.fail_code = c.code;
        sleeps().clear();
        pipe.clear();
        port.closed.clear();
        Bytes buffer = stm32_image(0x400, kGoodVersion, 0x1000);
        EXPECT_EQ(UpdateMCU_STM32_System(0x400, buffer.data(), buffer.size()), 0) << c.code;
        EXPECT_TRUE(ends_with(pipe.text(), coded(8, c.text) + coded(8, "Upgrade mcu error\n"))) << c.code;
        EXPECT_EQ(mcu.served, (std::vector<uint16_t>{0, 1}));
        // The marker is set although the update failed, while mcu_updated and the property stay
        // unset, so the marker alone does not tell success.
        EXPECT_EQ(IsMcuUpated(), 1);
        EXPECT_EQ(sleeps(), (std::vector<unsigned>{1, 4}));
        EXPECT_EQ(port.writes.back().bytes, kLeave);
        EXPECT_EQ(mcu.leaves, 1);
        EXPECT_EQ(port.closed.size(), 1u);
        EXPECT_EQ(mcu_updated, 0);
        EXPECT_EQ(props().count("sys.zeq.updatemcu"), 0u);
    }
}

TEST_F(Stm32Flow, PortThatDoesNotOpen) {
    port.refuse_open = true;
    Bytes buffer = stm32_image(0x400, kGoodVersion, 0x1000);
    testing::internal::CaptureStdout();
    EXPECT_EQ(UpdateMCU_STM32_System(0x400, buffer.data(), buffer.size()), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("serial port open err!\n"), std::string::npos);
    EXPECT_EQ(pipe.text(), coded(8, "update STM32 open serial err!\n"));
    EXPECT_TRUE(port.writes.empty());
}

TEST_F(Stm32Flow, FileCheckFailures) {
    Bytes bad_sum = stm32_image(0x400, kGoodVersion, 0x1000);
    // One flipped bit in the check byte breaks the sum while the other bytes stay as built. The
    // second case uses a well-formed buffer, so its length of 0 alone must cause the failure.
    bad_sum[0x3FF] ^= 0x01;
    Bytes empty = stm32_image(0x400, kGoodVersion, 0x1000);
    const struct {
        const char* name;
        Bytes* buffer;
        uint32_t length;
    } cases[] = {{"bad sum", &bad_sum, 0x400}, {"empty", &empty, 0}};
    for (const auto& c : cases) {
        port.writes.clear();
        pipe.clear();
        EXPECT_EQ(UpdateMCU_STM32_System(c.length, c.buffer->data(), c.buffer->size()), 0) << c.name;
        EXPECT_TRUE(ends_with(pipe.text(), msg("Start update STM32!\n") + coded(8, "STM32 checksum error!\n")))
            << c.name;
        ASSERT_EQ(writes(), (std::vector<Bytes>{kEnter, kLeave})) << c.name;
        EXPECT_GE(port.writes[1].at_us - port.writes[0].at_us, 5000) << c.name;
        EXPECT_TRUE(port.closed.empty()) << c.name;  // the port stays open
    }
    EXPECT_EQ(IsMcuUpated(), 0);
}

TEST_F(Stm32Flow, StartPhaseGivesUpAfterThirtyWindows) {
    // 0xF003 is read again without a new start frame; silence brings one.
    for (bool busy_first : {false, true}) {
        port.writes.clear();
        // Queued before the call, as nothing answers during it. The busy frame uses up one of the
        // thirty rounds without a start frame, hence 29 of them in that run.
        if (busy_first) port.send(status_frame(0xF003));
        int64_t from = port.elapsed_ms();
        Bytes buffer = stm32_image(0x400, kGoodVersion, 0x1000);
        testing::internal::CaptureStdout();
        EXPECT_EQ(UpdateMCU_STM32_System(0x400, buffer.data(), buffer.size()), 0);
        std::string console = testing::internal::GetCapturedStdout();
        std::vector<Bytes> want = {kEnter};
        want.insert(want.end(), busy_first ? 29 : 30, kStart);
        EXPECT_EQ(writes(), want);
        EXPECT_NE(console.find("mcu update exit !\n "), std::string::npos);
        EXPECT_NE(console.find(".++.Index=0xffff.\r\n "), std::string::npos);
        EXPECT_GE(port.elapsed_ms() - from, 58000);
        EXPECT_TRUE(port.closed.empty());
    }
}

TEST_F(Stm32Flow, PageLoopGivesUpWhenNoPageIsAskedFor) {
    FakeStm32 mcu(port);
    mcu.stall = true;
    Bytes buffer = stm32_image(0x400, kGoodVersion, 0x1000);
    int64_t from = port.elapsed_ms();
    EXPECT_EQ(UpdateMCU_STM32_System(0x400, buffer.data(), buffer.size()), 0);
    EXPECT_GE(port.elapsed_ms() - from, 60000);
    // The upper bound shows that a single limit of 60 s ends the loop. The whole-second waits do
    // not count here, as the fixture only records them.
    EXPECT_LT(port.elapsed_ms() - from, 64000);
    EXPECT_TRUE(ends_with(pipe.text(), coded(8, "Upgrade mcu error\n")));
    EXPECT_EQ(mcu.leaves, 1);
    EXPECT_EQ(port.closed.size(), 1u);
}

TEST_F(Stm32Flow, DateCheckByPlatform) {
    const std::string old_date = "2020.09.28 13:59:59 NOR_93_932_S32P32F32_V1.00";
    const struct {
        const char* platform;
        std::string version, ext_version;
        bool force947;
        bool refused;
    } cases[] = {
        {"935", old_date, "", false, true},
        {"935", kGoodVersion, "", false, false},
        {"926x", "NOR_93_932_S32P32F32_V1.00", "", false, true},  // no date: far before 1901
        {"960", old_date, "", false, false},                       // no date check there
        {"947", old_date, "", false, false},                       // nor on extended ones
        {"932", kGoodVersion, old_date, true, true},               // force947: the text at 0x2D00
        {"932", old_date, kGoodVersion, true, false},
    };
    for (const auto& c : cases) {
        FakeStm32 mcu(port);
        props()["ro.zeq.platform"] = c.platform;
        if (c.force947) {
            ASSERT_TRUE(base::WriteStringToFile("", root / "force947"));
        } else {
            unlink((root / "force947").c_str());
        }
        port.writes.clear();
        port.closed.clear();
        sleeps().clear();
        pipe.clear();
        Bytes buffer = stm32_image(0x3000, c.version, 0x3000, c.ext_version);
        EXPECT_EQ(UpdateMCU_STM32_System(0x3000, buffer.data(), buffer.size()), 1) << c.platform;
        if (c.refused) {
            EXPECT_TRUE(port.writes.empty()) << c.platform;
            EXPECT_EQ(sleeps(), std::vector<unsigned>{5});
            EXPECT_TRUE(ends_with(pipe.text(), coded(8, "Please Check McuBin file !\n") +
                                                   coded(8, "Cannot update bin befor 20200928140000 !\n")));
            EXPECT_TRUE(port.closed.empty());
        } else {
            EXPECT_EQ(mcu.enters, 1) << c.platform;
            EXPECT_EQ(mcu.served.size(), 1u) << c.platform;
        }
    }
}

TEST_F(Stm32Flow, VersionLineOfExtendedPlatforms) {
    props()["ro.zeq.platform"] = "947";
    const std::string long_text(130, 'A');  // fills the 126 characters shown
    for (const auto& ext : {std::string("EXT_S32P32F32_V2"), long_text}) {
        FakeStm32 mcu(port);
        pipe.clear();
        Bytes buffer = stm32_image(0x3000, kGoodVersion, 0x3000, ext);
        EXPECT_EQ(UpdateMCU_STM32_System(0x3000, buffer.data(), buffer.size()), 1);
        // The 130-character text is expected cut to 126 with a newline after it, the short one as
        // it stands. Neither holds a date, which extended platforms do not check.
        std::string shown = ext.size() > 126 ? std::string(126, 'A') + "\n" : ext;
        EXPECT_NE(pipe.text().find(msg("\t" + shown) + msg("\n")), std::string::npos) << ext;
    }
}

// The endless leave loop; the stand-in wait ends the child process once it
// has seen the loop turn.
ScriptedSerial* loop_port = nullptr;
// A plain function pointer cannot capture the fixture, so the port comes through loop_port. Waits
// other than one second, and those before the first leave frame, such as the flow's opening wait,
// are not counted.
void leave_loop_sleep(unsigned s) {
    static int turns = 0;
    if (s != 1 || loop_port == nullptr) return;
    int leaves = 0;
    for (const auto& w : loop_port->writes) leaves += w.bytes == kLeave;
    // One leave frame per wait gives 3 frames at the third turn and exit code 7; another number
    // gives 8. The count starts at 0 in each child, since the parent never runs this function.
    if (leaves > 0 && ++turns == 3) _exit(leaves == 3 ? 7 : 8);
}

TEST_F(Stm32Flow, SuccessWaitsForeverOnOldRecoveryOrSpiUsb) {
    // Either condition is enough: 100 is below 101, the second case has only the flag, and in the
    // third -1 counts as a large unsigned version, so the flag decides.
    const struct {
        int recovery;
        unsigned char spiusb;
    } cases[] = {{100, 0}, {101, 1}, {-1, 1}};
    for (const auto& c : cases) {
        // The statement runs in a child process, so the globals and the wait it sets do not reach
        // the parent. Exit code 9 would mean that the flow returned.
        EXPECT_EXIT(
            {
                recoveryversion = c.recovery;
                is_spiusbblk = c.spiusb;
                loop_port = &port;
                mcu_flow_services.sleep = leave_loop_sleep;
                FakeStm32 mcu(port);
                Bytes buffer = stm32_image(0x300, kGoodVersion, 0x1000);
                UpdateMCU_STM32_System(0x300, buffer.data(), buffer.size());
                _exit(9);
            },
            testing::ExitedWithCode(7), "")
            << c.recovery;
    }
    // A negative recovery version is a large unsigned one: it returns.
    recoveryversion = -1;
    FakeStm32 mcu(port);
    Bytes buffer = stm32_image(0x300, kGoodVersion, 0x1000);
    EXPECT_EQ(UpdateMCU_STM32_System(0x300, buffer.data(), buffer.size()), 1);
    EXPECT_EQ(mcu.leaves, 0);
}

TEST_F(Stm32Flow, VersionReplyReader) {
    // The length byte 0x05 counts 0xE0 and the four characters. The closing 0x77 stands where the
    // check byte goes and is not verified; the text counts as received only once a further byte
    // follows it.
    const Bytes text_reply = {0x88, 0x55, 0x00, 0x05, 0xE0, 'V', '1', '.', '2', 0x77};
    const Bytes status = status_frame(0xF005);
    Bytes bad_status = status;
    bad_status[7] ^= 1;
    const struct {
        const char* name;
        Bytes bytes;
        size_t size;
        int result;
        std::string text;
    } cases[] = {
        {"text and one more byte", text_reply + Bytes{0x00}, 128, 1, "V1.2"},
        {"text then silence", text_reply, 128, 0, "V1.2"},  // kept, but not taken
        {"status frame", status, 128, 0x88, ""},
        {"status frame, wrong check", bad_status, 128, 0, ""},
        {"one-character text", {0x88, 0x55, 0x00, 0x02, 0xE0, 'V', 0x11, 0x00, 0x00, 0x00}, 128, 0, ""},
        {"0x55 as first sync, after noise", Bytes{0x12, 0x55, 0x55} + Bytes(text_reply.begin() + 2, text_reply.end()) + Bytes{0x01},
         128, 1, "V1.2"},
        {"cut to the buffer", text_reply + Bytes{0x00}, 4, 1, "V1."},
    };
    for (const auto& c : cases) {
        port.send(c.bytes);
        // Filled with a non-zero byte, so an empty text in the results proves that the reader
        // wrote the terminator itself.
        std::vector<char> buf(c.size, 'x');
        int64_t from = port.elapsed_ms();
        EXPECT_EQ(WaitReadMcuVersion(9, buf.data(), buf.size(), 5200), c.result) << c.name;
        EXPECT_EQ(std::string(buf.data()), c.text) << c.name;
        if (c.result == 0) {
            EXPECT_GE(port.elapsed_ms() - from, 5200) << c.name;
        }
        while (port.pending() > 0) dvd_read_one(9);
    }
}

TEST_F(Stm32Flow, VersionQueryResults) {
    const struct {
        FakeStm32::Version mode;
        int result;
        int requests;
        std::string pipe_tail;
    } cases[] = {
        {FakeStm32::Version::Text, 0, 1, msg(std::string("current mcu: ") + kGoodVersion + " \n")},
        {FakeStm32::Version::Status, 1, 1, msg("get mcu in update mode \n")},
        {FakeStm32::Version::Silent, 2, 7, msg("get mcu version fail! continue update\n")},
    };
    for (const auto& c : cases) {
        FakeStm32 mcu(port);
        mcu.version_mode = c.mode;
        pipe.clear();
        port.closed.clear();
        int64_t from = port.elapsed_ms();
        char text[kMcuVersionTextSize];
        EXPECT_EQ(AllMcuGetMcuVersion(text), c.result);
        EXPECT_EQ(mcu.version_requests, c.requests);
        EXPECT_TRUE(ends_with(pipe.text(), c.pipe_tail)) << pipe.text();
        if (c.result == 0) {
            // The buffer is not initialised, so it is read only when the query reports a text.
            EXPECT_STREQ(text, kGoodVersion);
        }
        if (c.result == 2) {
            // Seven unanswered requests of 5200 ms each come to 36400 ms.
            EXPECT_GE(port.elapsed_ms() - from, 7 * 5200);
        }
        EXPECT_EQ(port.closed.size(), 1u);
        EXPECT_EQ(mcu_link.mcu_fd, 0);
    }
    port.refuse_open = true;
    pipe.clear();
    char text[kMcuVersionTextSize];
    EXPECT_EQ(AllMcuGetMcuVersion(text), -2);
    EXPECT_EQ(pipe.text(), coded(8, "AllMcuGetMcuVersion  open serial err!\n"));
}

TEST_F(Stm32Flow, TimeConversion) {
    time_t t = 0;
    EXPECT_EQ(GetCurrentMcuTime(nullptr, &t), -1);
    EXPECT_EQ(GetCurrentMcuTime("2020.09.28 14:00:00 and more", &t), 0);
    EXPECT_EQ(t, 1601301600);
    EXPECT_EQ(GetCurrentMcuTime("2020.09.28 13:59:59", &t), 0);
    EXPECT_EQ(t, 1601301599);
    // Fields that do not read keep the current time's: day, hour and so on.
    time_t now = time(nullptr);
    struct tm today;
    localtime_r(&now, &today);
    // Year and month are read and the day is not. March has 31 days, so whatever today's day is,
    // it fits and cannot carry the result into April.
    EXPECT_EQ(GetCurrentMcuTime("2021.03-x", &t), 0);
    struct tm got;
    localtime_r(&t, &got);
    EXPECT_EQ(got.tm_year, 121);
    EXPECT_EQ(got.tm_mon, 2);
    EXPECT_EQ(got.tm_mday, today.tm_mday);
    // No date at all: the year field keeps years since 1900, which then
    // lies far before the reference.
    EXPECT_EQ(GetCurrentMcuTime("NOR_93", &t), 0);
    EXPECT_LT(t, 1601301600);
}

}  // namespace
