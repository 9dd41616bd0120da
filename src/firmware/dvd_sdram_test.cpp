#include "firmware/dvd_sdram.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "firmware/dvd_testing.h"

namespace {

constexpr uint32_t R1 = 0xBFFE8000, R2 = 0xBFFE0000, SD = 0xA0000000;

struct Word {
    char kind;
    uint32_t address, value;
    bool operator==(const Word& o) const {
        return kind == o.kind && address == o.address && (kind == 'R' || value == o.value);
    }
};
std::ostream& operator<<(std::ostream& os, const Word& w) {
    return os << w.kind << std::hex << " 0x" << w.address << " 0x" << w.value;
}

// The chip's view without the flushes' own traffic.
std::vector<Word> without_flushes(const FakeDvdChip& chip) {
    std::vector<Word> r;
    for (const auto& o : chip.ops) {
        if (o.address != R1 + 0x130) r.push_back({o.kind, o.address, o.value});
    }
    return r;
}

// The controller's register sequence, written out once by hand.
std::vector<Word> controller_sequence(uint32_t reg_default) {
    const uint32_t v = reg_default | 0x40;
    return {
        {'R', R1 + 0x14C0, 0}, {'W', R1 + 0x14C0, v},     {'R', R1 + 0x980, 0},
        {'W', R1 + 0x980, v},  {'R', R1 + 0x9A0, 0},      {'W', R1 + 0x9A0, v},
        {'R', R1 + 0x9C0, 0},  {'W', R1 + 0x9C0, v},      {'W', R1 + 0x70, 0x587F},
        {'R', R1 + 0x70, 0},   {'W', R1 + 0x44, 0x40B5},  {'W', R1 + 0x48, 0x0100},
        {'W', R1 + 0x1880, 0xFFFF}, {'W', R1 + 0x1884, 1}, {'W', R1 + 0x1888, 0},
        {'W', R1 + 0x188C, 0xFFC0}, {'W', R1 + 0x18A0, 0xFFFF}, {'W', R1 + 0x18A4, 0x1007},
        {'W', R1 + 0x70, 0x587F}, {'R', R1 + 0x70, 0},    {'W', R1 + 0x34C, 0x1AB7},
        {'W', R2 + 0x2F80, 0x2408}, {'W', R1 + 0x64, 0x1000}, {'W', R1 + 0x378, 8},
        {'W', R1 + 0x37C, 0x5420}, {'W', R1 + 0x14, 0x10}, {'W', R1 + 0x18, 0x28},
        {'W', R1 + 0x1C, 0x39},  {'W', R1 + 0x300, 0x013D}, {'W', R1 + 0x304, 0x11A7},
        {'W', R1 + 0x308, 0x33}, {'W', R1 + 0x310, 1},    {'W', R1 + 0x330, 0x34C3},
        {'W', R1 + 0x374, 0},    {'W', R1 + 0x314, 0x0500}, {'W', R1 + 0x30C, 0},
        {'R', R1 + 0x44, 0},     {'W', R1 + 0x300, 0x013D}, {'W', R1 + 0x304, 0x19A7},
        {'W', R1 + 0x308, 0x33}, {'W', R1 + 0x310, 1},    {'W', R1 + 0x330, 0x34C3},
        {'W', R1 + 0x314, 0x0541}, {'W', R1 + 0x30C, 1},
    };
}

TEST_F(DvdTest, SdramRegisterSequence) {
    FakeDvdChip chip(port, reset_path);
    chip.register_default = 0x1234;
    chip.probe1_code = 9;
    chip.probe2_code = 11;
    open_booted(chip);
    EXPECT_EQ(ConfigDevSDRAM(), 1);

    std::vector<Word> want = controller_sequence(0x1234);
    want.push_back({'W', R1 + 0x34C, 0x1ADD});
    want.push_back({'W', SD, 0});
    for (uint32_t off = 0x200; off <= 0x1000; off <<= 1) {  // n = 6 to 9
        want.push_back({'W', SD + off, 0x01234567});
        want.push_back({'R', SD, 0});
    }
    want.push_back({'W', R1 + 0x34C, 0x1AF5});
    want.push_back({'W', SD, 0});
    for (uint32_t off = 0x8000; off <= 0x100000; off <<= 1) {  // m = 6 to 11
        want.push_back({'W', SD + off, 0x01234567});
        want.push_back({'R', SD, 0});
    }
    want.push_back({'W', R1 + 0x34C, 0x1A15});
    want.push_back({'W', SD, 0});
    want.push_back({'W', SD + 0x400, 0x01234567});
    want.push_back({'R', SD, 0});
    want.push_back({'W', R1 + 0x34C, 0x1AB9});
    std::vector<Word> got = without_flushes(chip);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "command " << i;
    // A flush after every probe write: 4 + 6 + 1.
    size_t flush_writes = 0;
    for (const auto& o : chip.ops) flush_writes += o.kind == 'W' && o.address == R1 + 0x130;
    EXPECT_EQ(flush_writes, 2u * 11);
}

TEST_F(DvdTest, SdramGeometry) {
    const struct {
        int n, m;
        bool third_alias;
        int result;
        uint32_t geometry;  // written last
    } cases[] = {
        {6, 6, false, 1, 0x1A66},  {14, 14, false, 1, 0x1AEE}, {9, 11, false, 1, 0x1AB9},
        {9, 11, true, 1, 0x0AB9},  {0, 11, false, 0, 0x1ADD},  {9, 0, false, 0, 0x1AF5},
    };
    for (const auto& c : cases) {
        ScriptedSerial p;  // a fresh line for each chip
        dvd_link.port_fd = 0;
        FakeDvdChip chip(p, reset_path);
        chip.probe1_code = c.n;
        chip.probe2_code = c.m;
        chip.third_alias = c.third_alias;
        open_booted(chip);
        pipe.clear();
        EXPECT_EQ(ConfigDevSDRAM(), c.result) << c.n << " " << c.m;
        EXPECT_EQ(chip.mem[R1 + 0x34C], c.geometry) << c.n << " " << c.m;
        if (c.result == 0) {
            EXPECT_EQ(pipe.text(), "") << "no alias says nothing";
        }
        p.close(dvd_link.port_fd);
        dvd_link.port_fd = 0;
    }
}

TEST_F(DvdTest, SdramProbeSkipsOtherValues) {
    // A base that reads back something else than the pattern or 0 is no
    // alias: the probe goes on.
    FakeDvdChip chip(port, reset_path);
    chip.probe1_code = 8;
    int base_reads = 0;
    chip.tamper = [&](const FakeDvdChip::Op& op, Bytes& a, int64_t&) {
        if (op.kind == 'R' && op.address == SD && ++base_reads == 1) a = {'R', 1, 2, 3, 4};
        return true;
    };
    open_booted(chip);
    EXPECT_EQ(ConfigDevSDRAM(), 1);
    EXPECT_EQ(chip.mem[R1 + 0x34C] & 0xF, 8u);
}

TEST_F(DvdTest, SdramStepFailures) {
    const struct {
        uint32_t address;  // the first command there goes unanswered
        char kind;
        int skip;  // commands of that kind there to let through first
        const char* pipe_text;
        const char* console;
    } cases[] = {
        {R1 + 0x14C0, 'R', 0, "zeqprint 8 SDRAM error 0", "SDRAM error 0\r\n"},
        {R1 + 0x9A0, 'W', 0, "zeqprint 8 SDRAM error 5", "SDRAM error 5\r\n"},
        {R1 + 0x48, 'W', 0, "zeqprint 8 SDRAM error 11", "SDRAM error 12\r\n"},
        {R1 + 0x1880, 'W', 0, "zeqprint 8 SDRAM error 13", "SDRAM error 13\r\n"},
        {R1 + 0x314, 'W', 1, "zeqprint 8 SDRAM error 45", "SDRAM error 45\r\n"},
        {R1 + 0x30C, 'W', 1, "zeqprint 8 SDRAM error 47", "SDRAM error 47\r\n"},
        {SD + 0x200, 'W', 0, "zeqprint 8 SDRAM error 50", "SDRAM error 50\r\n"},
        {SD, 'R', 0, "zeqprint 8 SDRAM error 52", "SDRAM error 52\r\n"},
        {SD + 0x8000, 'W', 0, "zeqprint 8 SDRAM error 55", "SDRAM error 55\r\n"},
        {R1 + 0x34C, 'W', 4, "zeqprint 8 SDRAM error 62", "SDRAM error 62\r\n"},
    };
    for (const auto& c : cases) {
        ScriptedSerial p;
        dvd_link.port_fd = 0;
        FakeDvdChip chip(p, reset_path);
        int seen = 0;
        bool failing = false;
        chip.tamper = [&](const FakeDvdChip::Op& op, Bytes&, int64_t&) {
            if (op.address == c.address && op.kind == c.kind && seen++ >= c.skip) failing = true;
            return !failing;
        };
        open_booted(chip);
        pipe.clear();
        testing::internal::CaptureStdout();
        EXPECT_EQ(ConfigDevSDRAM(), 0) << c.pipe_text;
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(pipe_lines(), (std::vector<std::string>{c.pipe_text, "zeqprint 8 "}));
        EXPECT_NE(out.find(c.console), std::string::npos) << out;
        p.close(dvd_link.port_fd);
        dvd_link.port_fd = 0;
    }
}

}  // namespace
