#include "firmware/stm8.h"

#include <stdio.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/file.h"
#include <gtest/gtest.h>

#include "driver/pipe.h"
#include "driver/runstate.h"
#include "driver/testing.h"
#include "driver/zeqdata_testing.h"
#include "firmware/mcu_link.h"
#include "firmware/mcu_marker.h"
#include "firmware/mcu_step.h"
#include "firmware/serial_testing.h"
#include "firmware/stm32.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The frames as the MCU's boot loader expects them, written out here rather
// than built with the link's own code.
const Bytes kEnter = {0x88, 0x55, 0x00, 0x03, 0x01, 0xAA, 0x56, 0xFE};
const Bytes kWake1 = {0x88, 0x55, 0x00, 0x03, 0x01, 0x55, 0xEE, 0xB9};
const Bytes kWake2 = {0x88, 0x55, 0x00, 0x03, 0x01, 0x55, 0x99, 0xCE};
const Bytes kWake3 = {0x88, 0x55, 0x00, 0x03, 0x01, 0x55, 0x44, 0x13};

Bytes end_frame() {
    Bytes f = {0xDD, 0x55, 0x00, 0x02, 0x00, 0x80, 0x01};
    f.resize(134, 0x00);
    f.push_back(0x4B);
    return f;
}

uint8_t negated_sum(const Bytes& bytes) {
    unsigned sum = 0;
    for (uint8_t b : bytes) sum += b;
    return static_cast<uint8_t>(0x100 - (sum & 0xFF));
}

// DD 55, address, 0x80, the 128 bytes, sum.
Bytes block_frame(uint32_t address, const uint8_t* data, size_t count = 128) {
    Bytes f = {0xDD, 0x55, static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
               static_cast<uint8_t>(address), 0x80};
    f.resize(134, 0x00);
    std::copy(data, data + count, f.begin() + 6);
    f.push_back(negated_sum(f));
    return f;
}

// DD, kind, address, b5, b6, sum.
Bytes reply(uint8_t kind, uint32_t address, uint8_t b5, uint8_t b6) {
    Bytes r = {0xDD, kind, static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
               static_cast<uint8_t>(address), b5, b6};
    r.push_back(negated_sum(r));
    return r;
}

// A stand-in for the STM8 boot loader: answers a wake burst with an
// acknowledgement of address 0, and every block with an acknowledgement and
// an idle state reply, unless told otherwise.  It rebuilds the flash from
// the data blocks it accepts.
class FakeStm8 {
  public:
    explicit FakeStm8(ScriptedSerial& port) : port_(port) {
        port_.on_write = [this](const Bytes& w) { received(w); };
    }

    int silent_bursts = 0;         // bursts left unanswered before the handshake reply
    uint32_t handshake_address = 0;  // what the handshake reply acknowledges
    std::map<uint32_t, int> refuse;  // block address: how many sends are refused
    std::map<uint32_t, int> ignore;  // block address: how many sends get no reply
    bool idle_replies = true;

    std::vector<std::string> log;  // what arrived, one entry a frame
    Bytes flash = Bytes(0x30000, 0xFF);

    size_t count(const std::string& entry) const { return std::count(log.begin(), log.end(), entry); }
    size_t data_blocks() const {
        size_t n = 0;
        for (const auto& e : log) n += e.rfind("block ", 0) == 0 && e != "block 100" && e != "block 200";
        return n;
    }

  private:
    void received(const Bytes& w) {
        const std::pair<const Bytes*, const char*> commands[] = {
            {&kEnter, "enter"}, {&kWake1, "wake1"}, {&kWake2, "wake2"}, {&kWake3, "wake3"}};
        for (const auto& c : commands) {
            if (w == *c.first) {
                log.push_back(c.second);
                if (w == kWake3 && silent_bursts-- <= 0) answer(reply(0x55, handshake_address, 1, 1));
                return;
            }
        }
        if (w.size() != 135 || w[0] != 0xDD || w[1] != 0x55 || w[5] != 0x80 ||
            negated_sum(Bytes(w.begin(), w.end() - 1)) != w.back()) {
            log.push_back("bad frame");
            return;
        }
        uint32_t address = uint32_t{w[2]} << 16 | uint32_t{w[3]} << 8 | w[4];
        char entry[32];
        snprintf(entry, sizeof(entry), "block %x", address);
        log.push_back(entry);
        if (ignore[address] > 0) {
            --ignore[address];
            return;
        }
        if (refuse[address] > 0) {
            --refuse[address];
            answer(reply(0x55, address, 1, 0));
            return;
        }
        if (address >= 0x8000 && address + 128 <= flash.size()) {
            std::copy(w.begin() + 6, w.begin() + 134, flash.begin() + address);
        }
        answer(reply(0x55, address, 1, 1));
        if (idle_replies) answer(reply(0x44, 0, 1, 0));
    }
    void answer(const Bytes& r) { port_.send_after_us(300, r); }

    ScriptedSerial& port_;
};

// Layouts written out: checksum, customer block, first data block.
struct Layout {
    uint32_t checksum, customer, data;
};
constexpr Layout kStm8ud = {0x27FA0, 0x9410, 0x9480};
constexpr Layout kStmk08 = {0x9FF0, 0x86B0, 0x8700};
constexpr uint8_t kPastFile = 0x5A;  // what the step's buffer holds past the file

// Stores the image checksum: the 24-bit sum from 0x8000 up to it.
void seal(Bytes& buf, const Layout& l) {
    uint32_t sum = 0;
    for (uint32_t i = 0x8000; i < l.checksum; ++i) sum += buf[i];
    buf[l.checksum] = static_cast<uint8_t>(sum >> 16);
    buf[l.checksum + 1] = static_cast<uint8_t>(sum >> 8);
    buf[l.checksum + 2] = static_cast<uint8_t>(sum);
}

// A buffer as the MCU step hands it over: the file at its start, valid
// checksum and customer block.
Bytes make_image(const Layout& l, uint32_t length) {
    Bytes buf(2 * 1024 * 1024, kPastFile);
    for (uint32_t i = 0; i < length; ++i) buf[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    const uint8_t customer[16] = {0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04,
                                  0x00, 0x05, 0x00, 0x06, 0x00, 0x07, 0xFF, 0xE4};
    std::copy(customer, customer + 16, buf.begin() + l.customer);
    seal(buf, l);
    return buf;
}

std::string msg(const std::string& s) { return "ui_print " + s + "\nui_print \n"; }
std::string line(const std::string& s) { return "ui_print " + s + "\n"; }
std::string qmv(const std::string& s) { return "zeqprint 8 " + s + "\nzeqprint 8 \n"; }

class Stm8Test;
Stm8Test* active = nullptr;

class Stm8Test : public ::testing::Test {
  protected:
    void SetUp() override {
        mcu_link = McuLinkState{};
        mcu_updated = 0;
        saved_str_ = used_str;
        used_str = qmvstr_en;
        active = this;
        saved_services_ = mcu_flow_services;
        mcu_flow_services.sleep = [](unsigned int s) {
            active->pauses.push_back(s);
            active->port.pause_us(1000000L * s);
        };
    }
    void TearDown() override {
        mcu_flow_services = saved_services_;
        active = nullptr;
        used_str = saved_str_;
        mcu_link = McuLinkState{};
        mcu_updated = 0;
    }

    int run(int kind, const Bytes& buf, uint32_t length, size_t capacity = 0) {
        testing::internal::CaptureStdout();
        int r = UpdateMCU_System(kind, length, buf.data(), capacity ? capacity : buf.size());
        out = testing::internal::GetCapturedStdout();
        return r;
    }

    // The pipe text of a run up to and including the customer check.
    static std::string pipe_to_customer() {
        return msg("Start Update MCU...\n") + msg("mcu bin checksum ok!\n ") +
               msg("Arm And Mcu communication ok !\n") + msg("check : CUSTOMER ID... !\n");
    }

    ZeqdataImage zeqdata;
    PipeCapture pipe;
    ScriptedSerial port;
    FakeStm8 peer{port};
    std::vector<unsigned> pauses;
    std::string out;
    const char* const* saved_str_ = nullptr;
    McuFlowServices saved_services_{};
};

TEST_F(Stm8Test, Stmk08ExactTraffic) {
    const uint32_t length = 0xA000;  // 50 blocks, the last one ending at the file's end
    Bytes buf = make_image(kStmk08, length);
    ASSERT_EQ(run(1, buf, length), 0);

    Bytes want = kEnter;
    for (const Bytes* f : {&kWake1, &kWake2, &kWake3, &kEnter, &kEnter}) want.insert(want.end(), f->begin(), f->end());
    Bytes customer = block_frame(0x100, buf.data() + 0x86B0, 16);
    want.insert(want.end(), customer.begin(), customer.end());
    for (uint32_t a = 0x8700; a < length; a += 128) {
        Bytes f = block_frame(a, buf.data() + a);
        want.insert(want.end(), f.begin(), f.end());
    }
    for (int i = 0; i < 3; ++i) {  // sent, sent again in the wait, and once more at the end
        Bytes f = end_frame();
        want.insert(want.end(), f.begin(), f.end());
    }
    EXPECT_EQ(port.written(), want);
    EXPECT_TRUE(std::equal(buf.begin() + 0x8700, buf.begin() + length, peer.flash.begin() + 0x8700));

    std::string text = pipe_to_customer() + msg("start update ... !\n") + line("    0%");
    for (int p = 2; p < 100; p += 2) text += line("\b    " + std::to_string(p) + "%");
    text += line("\b    100%\n") + line("\n") + msg("mcu update ok\n");
    EXPECT_EQ(pipe.text(), text);

    std::string console = "Start Update MCU u8McuType=1...\r\n +...+\r\n start update ...... !\r\n0%";
    console += "MCU Customer Code Check OK.\r\n";
    for (int b = 1; b <= 50; ++b) console += "-0+" + std::to_string(b) + "-+\n";
    console += "mcu update ok\n";
    EXPECT_EQ(out, console);

    EXPECT_EQ(pauses, (std::vector<unsigned>{1, 2, 2}));
    EXPECT_EQ(port.opened, std::vector<std::string>{"/dev/ttyS0"});
    EXPECT_TRUE(port.closed.empty());  // left open
    struct termios tio;
    ASSERT_EQ(tcgetattr(mcu_link.mcu_fd, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), B38400);
    EXPECT_EQ(mcu_updated, 1);
    EXPECT_EQ(IsMcuUpated(), 1);
}

TEST_F(Stm8Test, Stm8udStopsAt0x28000) {
    const uint32_t length = 0x28100;  // longer than the flash: 983 blocks only
    Bytes buf = make_image(kStm8ud, length);
    ASSERT_EQ(run(0, buf, length), 0);
    std::vector<std::string> want = {"enter", "wake1", "wake2", "wake3", "enter", "enter", "block 100"};
    for (uint32_t a = 0x9480; a < 0x28000; a += 128) {
        char e[32];
        snprintf(e, sizeof(e), "block %x", a);
        want.push_back(e);
    }
    want.insert(want.end(), 3, "block 200");
    EXPECT_EQ(peer.log, want);
    EXPECT_EQ(want.size() - 10, 983u);
    EXPECT_TRUE(std::equal(buf.begin() + 0x9480, buf.begin() + 0x28000, peer.flash.begin() + 0x9480));
    EXPECT_NE(out.find("-0+983-+\nmcu update ok\n"), std::string::npos);
    EXPECT_EQ(out.find("Start Update MCU u8McuType=0...\r\n "), 0u);
    EXPECT_EQ(mcu_updated, 1);
    EXPECT_EQ(IsMcuUpated(), 1);
}

// The last block takes 128 bytes even where the file ends inside it; the
// bytes past the file come from the step's buffer, 0xFF past the buffer.
TEST_F(Stm8Test, BlockCountByLength) {
    const struct {
        uint32_t length;
        size_t blocks;
        size_t capacity;  // 0: the whole 2 MiB
        uint8_t past_file;
    } cases[] = {{0xA000, 50, 0, kPastFile},      {0xA001, 51, 0, kPastFile},
                 {0xA080, 51, 0, kPastFile},      {0xA081, 52, 0, kPastFile},
                 {0xA001, 51, 0xA001, 0xFF},
                 {0xA081, 51, 0xA080, kPastFile}};  // a length past the buffer is cut to it
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        SCOPED_TRACE(c.capacity);
        peer.log.clear();
        port.writes.clear();
        Bytes buf = make_image(kStmk08, c.length);
        ASSERT_EQ(run(1, buf, c.length, c.capacity), 0);
        const size_t blocks = peer.data_blocks();
        EXPECT_EQ(blocks, c.blocks);
        const uint32_t last = 0x8700 + 128 * static_cast<uint32_t>(c.blocks - 1);
        const Bytes& frame = port.writes[port.writes.size() - 4].bytes;  // before the three end blocks
        Bytes data(buf.begin() + last, buf.begin() + last + 128);
        const size_t in_buffer = c.capacity ? c.capacity - last : 128;
        std::fill(data.begin() + std::min<size_t>(in_buffer, 128), data.end(), 0xFF);
        EXPECT_EQ(frame, block_frame(last, data.data()));
        const size_t file_end = c.capacity ? std::min<size_t>(c.length, c.capacity) : c.length;
        if (file_end % 128 != 0) {
            EXPECT_EQ(frame[133], c.past_file);
        }
    }
}

TEST_F(Stm8Test, PortDoesNotOpen) {
    port.refuse_open = true;
    Bytes buf = make_image(kStmk08, 0xA000);
    EXPECT_EQ(run(1, buf, 0xA000), 2);
    EXPECT_EQ(out, "/dev/ttyS0 open fail!\nserial port open err!\n");
    EXPECT_EQ(pipe.text(), qmv("update open serial error!\n"));
    EXPECT_TRUE(port.writes.empty());
    EXPECT_TRUE(port.closed.empty());
    EXPECT_EQ(IsMcuUpated(), 0);
}

// Refusals after the port opened: message, wait, port closed, result; the
// marker stays absent.
TEST_F(Stm8Test, Refusals) {
    const Layout layouts[] = {kStmk08, kStm8ud};
    struct Case {
        const char* name;
        int kind;
        uint32_t length;
        void (*spoil)(Bytes& buf, const Layout& l);
        int result;
        std::string pipe;
        std::vector<unsigned> pauses;
    };
    const std::string start = msg("Start Update MCU...\n");
    const Case cases[] = {
        {"checksum", 1, 0xA000, [](Bytes& b, const Layout& l) { b[l.checksum + 2] ^= 1; }, 2,
         start + qmv("File checksum error!"), {1, 2, 5}},
        {"data byte", 0, 0x28000, [](Bytes& b, const Layout&) { b[0x8000] += 1; }, 2,
         start + qmv("File checksum error!"), {1, 2, 5}},
        // The buffer holds the right checksum past the file's end: still refused.
        {"file ends inside its checksum", 1, 0x9FF2, [](Bytes&, const Layout&) {}, 2,
         start + qmv("File checksum error!"), {1, 2, 5}},
        {"customer check word", 1, 0xA000,
         [](Bytes& b, const Layout& l) {
             b[l.customer + 15] ^= 1;
             seal(b, l);
         },
         3,
         pipe_to_customer() + qmv("customer id error!"), {1, 2, 5}},
        {"customer words sum to 0", 0, 0x28000,
         [](Bytes& b, const Layout& l) {
             std::fill(b.begin() + l.customer, b.begin() + l.customer + 16, 0);
             seal(b, l);
         },
         3,
         pipe_to_customer() + qmv("customer id error!"), {1, 2, 5}},
        // Last: it succeeds and sets the marker.
        {"bytes below 0x8000 are not summed", 1, 0xA000, [](Bytes& b, const Layout&) { b[0x7FFF] += 1; }, 0,
         "", {1, 2, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pipe.clear();
        pauses.clear();
        port.closed.clear();
        peer.log.clear();
        const Layout& l = layouts[c.kind == 1 ? 0 : 1];
        Bytes buf = make_image(l, c.length);
        c.spoil(buf, l);
        EXPECT_EQ(run(c.kind, buf, c.length), c.result);
        EXPECT_EQ(pauses, c.pauses);
        if (c.result == 0) {
            EXPECT_TRUE(port.closed.empty());
            continue;
        }
        EXPECT_EQ(pipe.text(), c.pipe);
        EXPECT_EQ(port.closed.size(), 1u);
        EXPECT_EQ(mcu_link.mcu_fd, 0);  // nothing more goes to the closed descriptor
        EXPECT_EQ(peer.count("block 100"), 0u);
        EXPECT_EQ(IsMcuUpated(), 0);
        EXPECT_EQ(mcu_updated, 0);
    }
}

TEST_F(Stm8Test, HandshakeTimesOut) {
    const struct {
        const char* name;
        int silent;
        uint32_t address;
    } cases[] = {{"silent", 1000, 0}, {"acknowledges 0x000100", 0, 0x100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pipe.clear();
        port.closed.clear();
        peer.log.clear();
        peer.silent_bursts = c.silent;
        peer.handshake_address = c.address;
        Bytes buf = make_image(kStmk08, 0xA000);
        int64_t start = port.elapsed_ms();
        EXPECT_EQ(run(1, buf, 0xA000), 2);
        int64_t spent = port.elapsed_ms() - start - 3000;  // less the enter-update waits
        EXPECT_GE(spent, 10000);
        EXPECT_LT(spent, 10600);
        EXPECT_EQ(pipe.text(), msg("Start Update MCU...\n") + msg("mcu bin checksum ok!\n ") +
                                   qmv("serial comunication fail"));
        // A burst and a 500 ms window each; a wrong reply ends the window early.
        EXPECT_GE(peer.count("wake3"), 20u);
        if (c.silent) {
            EXPECT_EQ(peer.count("wake3"), 20u);
        }
        EXPECT_EQ(peer.count("block 100"), 0u);
        EXPECT_EQ(port.closed.size(), 1u);
        EXPECT_EQ(IsMcuUpated(), 0);
    }
}

TEST_F(Stm8Test, HandshakeAfterSilentBursts) {
    peer.silent_bursts = 3;
    Bytes buf = make_image(kStmk08, 0xA000);
    EXPECT_EQ(run(1, buf, 0xA000), 0);
    EXPECT_EQ(peer.count("wake1"), 4u);
    EXPECT_EQ(peer.count("enter"), 3u);
    EXPECT_EQ(mcu_updated, 1);
}

// A refused or unanswered block is sent again after its 40 windows; the
// update then goes on to success.
TEST_F(Stm8Test, BlockRetries) {
    const struct {
        const char* name;
        bool refuse;
        int times;
        int64_t min_ms;  // what the retries add at least
    } cases[] = {{"refused once", true, 1, 350}, {"refused 3 times", true, 3, 3 * 350},
                 {"unanswered once", false, 1, 360}};
    int64_t base_ms;
    {
        Bytes buf = make_image(kStmk08, 0xA000);
        int64_t t = port.elapsed_ms();
        ASSERT_EQ(run(1, buf, 0xA000), 0);
        base_ms = port.elapsed_ms() - t;
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer.log.clear();
        pipe.clear();
        (c.refuse ? peer.refuse : peer.ignore)[0x8780] = c.times;
        Bytes buf = make_image(kStmk08, 0xA000);
        int64_t t = port.elapsed_ms();
        EXPECT_EQ(run(1, buf, 0xA000), 0);
        EXPECT_GE(port.elapsed_ms() - t - base_ms, c.min_ms);
        EXPECT_EQ(peer.count("block 8780"), static_cast<size_t>(c.times + 1));
        EXPECT_EQ(peer.count("block 8700"), 1u);
        EXPECT_EQ(peer.count("block 8800"), 1u);
        // The percentage line is not repeated for the retries.
        EXPECT_EQ(pipe.text().find(line("\b    2%")), pipe.text().rfind(line("\b    2%")));
        EXPECT_TRUE(std::equal(buf.begin() + 0x8700, buf.begin() + 0xA000, peer.flash.begin() + 0x8700));
    }
}

// A block never acknowledged ends the update after 40 s of retries.
TEST_F(Stm8Test, BlockNeverAcknowledged) {
    peer.ignore[0x8800] = 1 << 30;
    Bytes buf = make_image(kStmk08, 0xA000);
    EXPECT_EQ(run(1, buf, 0xA000), 2);
    EXPECT_EQ(peer.count("block 8800"), 100u);  // 400 ms a send
    EXPECT_EQ(peer.count("block 8880"), 0u);
    EXPECT_EQ(peer.count("block 200"), 0u);
    EXPECT_NE(out.find("-0+2-+\nblock 0x008800 not acknowledged\n"), std::string::npos);
    const std::string text = pipe.text();
    EXPECT_EQ(text.substr(text.size() - qmv("serial comunication fail").size()), qmv("serial comunication fail"));
    EXPECT_EQ(port.closed.size(), 1u);
    EXPECT_EQ(IsMcuUpated(), 0);
    EXPECT_EQ(mcu_updated, 0);
}

// The customer block and the end block only wait; the update goes on.
TEST_F(Stm8Test, CustomerAndEndTimeOuts) {
    peer.ignore[0x100] = 1 << 30;
    peer.ignore[0x200] = 1 << 30;
    Bytes buf = make_image(kStmk08, 0xA000);
    EXPECT_EQ(run(1, buf, 0xA000), 0);
    // 500 ms windows, a 1 ms pause and a send each, for 40 s.
    EXPECT_EQ(peer.count("block 100"), 81u);
    // An immediate second send and one a 200 ms window for 20 s, and the last.
    EXPECT_EQ(peer.count("block 200"), 102u);
    const std::string text = pipe.text();
    EXPECT_NE(text.find(pipe_to_customer() + msg("MCU Customer Code TimeOut.\n") + msg("start update ... !\n")),
              std::string::npos);
    EXPECT_NE(text.find(line("\b    98%") + qmv("0x0200 Timer Out\n") + line("\b    100%\n")), std::string::npos);
    EXPECT_EQ(peer.count("block 9f80"), 1u);
    EXPECT_TRUE(port.closed.empty());
    EXPECT_EQ(mcu_updated, 1);
    EXPECT_EQ(IsMcuUpated(), 1);
}

// Without idle replies each block waits its five busy windows, no more.
TEST_F(Stm8Test, BusyWaitIsBounded) {
    peer.idle_replies = false;
    Bytes buf = make_image(kStmk08, 0xA000);
    ASSERT_EQ(run(1, buf, 0xA000), 0);
    std::vector<int64_t> gaps;
    const ScriptedSerial::Write* previous = nullptr;
    for (const auto& w : port.writes) {
        bool data = w.bytes.size() == 135 && w.bytes[2] == 0 && w.bytes[3] >= 0x87;
        if (data && previous != nullptr) gaps.push_back((w.at_us - previous->at_us) / 1000);
        previous = data ? &w : nullptr;
    }
    ASSERT_EQ(gaps.size(), 49u);
    for (int64_t g : gaps) {
        EXPECT_GE(g, 45);
        EXPECT_LE(g, 56);
    }
    EXPECT_EQ(mcu_updated, 1);
}

// The MCU step reads the file of its type and runs this flow with the
// file's layout; the flow's result is the step's.
TEST_F(Stm8Test, StepRunsTheFlow) {
    TempDir root;
    const char* saved_root = USB_PATCH;
    USB_PATCH = root.path.c_str();
    const struct {
        int type;
        const char* file;
        Layout layout;
        uint32_t length;
        bool spoil;
        int result;
        size_t blocks;
    } cases[] = {
        // First: the refusal leaves the marker absent.
        {3, "STMK08.bin", kStmk08, 0xA000, true, 2, 0},
        {3, "STMK08.bin", kStmk08, 0xA000, false, 0, 50},
        {2, "STM8UD.BIN", kStm8ud, 0x28000, false, 0, 983},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        peer.log.clear();
        mcu_updated = 0;
        Bytes buf = make_image(c.layout, c.length);
        if (c.spoil) buf[0x9000] ^= 0x10;
        ASSERT_TRUE(base::WriteStringToFile(std::string(buf.begin(), buf.begin() + c.length),
                                                     root / c.file));
        mcu_fw_type = c.type;
        testing::internal::CaptureStdout();
        EXPECT_EQ(UpdateMcuSoftware(c.type), c.result);
        testing::internal::GetCapturedStdout();
        const size_t blocks = peer.data_blocks();
        EXPECT_EQ(blocks, c.blocks);
        EXPECT_EQ(IsMcuUpated(), c.result == 0 ? 1 : 0);
        EXPECT_EQ(mcu_updated, c.result == 0 ? 1 : 0);
        if (c.result == 0) {
            EXPECT_TRUE(std::equal(buf.begin() + c.layout.data, buf.begin() + c.length,
                                   peer.flash.begin() + c.layout.data));
        }
        unlink((root / c.file).c_str());
    }
    mcu_fw_type = 0;
    USB_PATCH = saved_root;
}

TEST(Stm8Image, CustomerBlock) {
    const struct {
        Bytes block;
        bool valid;
    } cases[] = {
        {{0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0xFF, 0xF9}, true},     // seven 1s, 65536 - 7
        {{0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0xFF, 0xF8}, false},
        {Bytes(16, 0), false},                                              // sum 0: never valid
        {{0xFF, 0xFF, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},    // 0x10000 wraps to 0
        {{0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true},     // 0xFFFF, check 1
        {{0x80, 0, 0x80, 0, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0xED, 0xCC}, true},  // sum past 16 bits
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        EXPECT_EQ(stm8_customer_valid(cases[i].block.data()), cases[i].valid) << i;
    }
}

TEST(Stm8Image, ChecksumAndLayouts) {
    // 0x1FFA0 bytes of 0xFF sum past 24 bits: only the low 24 count.
    Bytes buf(0x28000, 0xFF);
    const uint32_t sum = 0x1FFA0u * 0xFF;
    ASSERT_GT(sum, 0xFFFFFFu);
    buf[0x27FA0] = static_cast<uint8_t>(sum >> 16);
    buf[0x27FA1] = static_cast<uint8_t>(sum >> 8);
    buf[0x27FA2] = static_cast<uint8_t>(sum);
    Stm8Layout l = stm8_layout(0);
    EXPECT_TRUE(stm8_image_checksum_ok(l, 0x28000, buf.data()));
    EXPECT_TRUE(stm8_image_checksum_ok(l, 0x27FA3, buf.data()));
    EXPECT_FALSE(stm8_image_checksum_ok(l, 0x27FA2, buf.data()));
    buf[0x27FA0] ^= 0x01;
    EXPECT_FALSE(stm8_image_checksum_ok(l, 0x28000, buf.data()));

    const struct {
        int kind;
        Layout want;
    } cases[] = {{0, kStm8ud}, {1, kStmk08}, {2, kStm8ud}, {-1, kStm8ud}};
    for (const auto& c : cases) {
        Stm8Layout got = stm8_layout(c.kind);
        EXPECT_EQ(got.checksum_offset, c.want.checksum) << c.kind;
        EXPECT_EQ(got.customer_offset, c.want.customer) << c.kind;
        EXPECT_EQ(got.data_offset, c.want.data) << c.kind;
    }
}

}  // namespace
