#include "firmware/dvd_program.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "firmware/dvd_testing.h"

namespace {

uint32_t le32_at(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

TEST(DvdPackages, CountAndFit) {
    const struct {
        uint32_t size, count;
        bool fits;
    } cases[] = {
        {1, 1, true},          {4089, 1, true},       {4090, 1, true},     {4091, 2, true},
        {8178, 2, true},       {8179, 2, false},      {8180, 2, true},     {8181, 3, true},
        {10001, 3, true},      {12269, 3, true},      {12270, 3, true},    {16359, 4, false},
        {16359 + 8180, 6, false}, {0x400004, 1026, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dvd_package_count(c.size), c.count) << c.size;
        EXPECT_EQ(dvd_rom_size_fits(c.size), c.fits) << c.size;
    }
}

TEST(DvdPackages, FrameLayout) {
    uint8_t frame[kDvdPackageSize];
    // One package, no padding.
    Bytes one = patterned(4090);
    EXPECT_EQ(dvd_rom_frame(one.data(), 4090, 0, frame), 4090u);
    EXPECT_EQ(frame[0], 0);
    EXPECT_EQ(frame[1], 0);
    EXPECT_EQ(Bytes(frame + 2, frame + 4092), one);

    // All 0xFF: 2045 words of 0xFFFF.
    Bytes ff(4090, 0xFF);
    dvd_rom_frame(ff.data(), 4090, 0, frame);
    EXPECT_EQ(Bytes(frame + 4092, frame + 4096), (Bytes{0x03, 0xF8, 0xFC, 0x07}));

    // 4091 bytes: the second package is one byte and three bytes 0xFF.
    Bytes rom = patterned(4091);
    rom[4090] = 0x12;
    EXPECT_EQ(dvd_rom_frame(rom.data(), 4091, 4090, frame), 4u);
    EXPECT_EQ(Bytes(frame, frame + 10), (Bytes{0x01, 0x00, 0x12, 0xFF, 0xFF, 0xFF, 0x12, 0xFF, 0x01, 0x00}));
    for (size_t i = 10; i < kDvdPackageSize; ++i) ASSERT_EQ(frame[i], 0xFF) << i;

    // The checksum is the sum of the 16-bit words of index and data.
    Bytes big = patterned(3 * 4090 + 100, 7);
    size_t n = dvd_rom_frame(big.data(), static_cast<uint32_t>(big.size()), 2 * 4090, frame);
    ASSERT_EQ(n, 4090u);
    uint32_t sum = 2;
    for (size_t i = 0; i < 4090; i += 2) sum += big[2 * 4090 + i] | big[2 * 4090 + i + 1] << 8;
    EXPECT_EQ(le32_at(frame + 4092), sum);

    // A last package that cannot hold its padding and checksum is not built.
    Bytes odd = patterned(8179);
    EXPECT_EQ(dvd_rom_frame(odd.data(), 8179, 4090, frame), 0u);
}

// The loader running and erasing: ProgramDvdFirmware from its start.
class DvdProgramTest : public DvdTest {
  protected:
    void start(FakeDvdChip& chip, const Bytes& rom) { start(port, chip, rom); }
    void start(ScriptedSerial& line, FakeDvdChip& chip, const Bytes& rom) {
        rom_ = rom;
        dvd_transfer.rom = rom_.data();
        dvd_transfer.rom_size = static_cast<int32_t>(rom_.size());
        open_booted(chip);
        uint32_t size = static_cast<uint32_t>(rom.size());
        chip.mem[0xA0000000 + kDvdRomSizeOffset] = size + (size & 3);
        chip.mode = FakeDvdChip::Mode::Erased;
        line.send_after_ms(5, {'Z'});
        line.send_after_ms(chip.erase_ms, {'G'});
    }
    int run(FakeDvdChip& chip) {
        testing::internal::CaptureStdout();
        int r = ProgramDvdFirmware();
        console = testing::internal::GetCapturedStdout();
        chip.poll_reset();
        return r;
    }
    bool pipe_has(const std::string& line) {
        for (const auto& l : pipe_lines()) {
            if (l == line) return true;
        }
        return false;
    }
    std::string console;
    Bytes rom_;
};

TEST_F(DvdProgramTest, ProgramsEveryPackage) {
    FakeDvdChip chip(port, reset_path);
    Bytes rom = patterned(10001);
    start(chip, rom);
    EXPECT_EQ(run(chip), 1);
    Bytes want = rom;
    want.push_back(0xFF);  // 10001 AND 3
    EXPECT_EQ(chip.rom(), want);
    EXPECT_TRUE(chip.bad_checksums.empty());
    EXPECT_EQ(chip.pulses_after_programming, 1);
    std::vector<std::string> want_pipe = {
        "ui_print Erasing...", "ui_print ", "ui_print Programing...", "ui_print ",
        "ui_print \b 0%", "ui_print \b 40%", "ui_print \b 81%", "ui_print \b 100%",
        "ui_print ", " Send file completed!\r", "ui_print ", "ui_print \b 100%",
        "ui_print CheckSum ok\r", "ui_print ", "ui_print Device finish programming!\r", "ui_print ",
    };
    EXPECT_EQ(pipe_lines(), want_pipe);
    EXPECT_NE(console.find("  ARM  >> Device  40% error times is 0000\r\n"), std::string::npos);
    EXPECT_NE(console.find("please wait for reboot\r\n"), std::string::npos);
    // Every frame as 85 writes of 48 bytes and one of 16.
    size_t chunks48 = 0, chunks16 = 0;
    for (const auto& w : port.writes) {
        chunks48 += w.bytes.size() == 48;
        chunks16 += w.bytes.size() == 16;
    }
    EXPECT_EQ(chunks48, 3u * 85);
    EXPECT_EQ(chunks16, 3u);
}

TEST_F(DvdProgramTest, RefusalsAndRepeats) {
    FakeDvdChip chip(port, reset_path);
    // Package 1 refused three times, package 2 asked again twice.
    chip.package_answer = [](uint16_t index, int copy) {
        if (index == 1 && copy < 3) return uint8_t{'L'};
        if (index == 2 && copy < 2) return static_cast<uint8_t>(copy == 0 ? 'N' : 'P');
        return uint8_t{'O'};
    };
    Bytes rom = patterned(4 * 4090);
    start(chip, rom);
    EXPECT_EQ(run(chip), 1);
    EXPECT_EQ(chip.rom(), rom);
    EXPECT_EQ(chip.copies[1], 4);
    EXPECT_EQ(chip.copies[2], 3);
    // The refusals count from the acknowledgement of the refused package.
    EXPECT_NE(console.find("  ARM  >> Device  00% error times is 0000\r\n"), std::string::npos);
    EXPECT_NE(console.find("  ARM  >> Device  25% error times is 0003\r\n"), std::string::npos);
    EXPECT_NE(console.find("  ARM  >> Device  50% error times is 0003\r\n"), std::string::npos);
    EXPECT_NE(console.find("  ARM  >> Device  75% error times is 0003\r\n"), std::string::npos);
}

TEST_F(DvdProgramTest, EndlessRefusalsEndTheAttempt) {
    for (uint8_t answer : {uint8_t{'X'}, uint8_t{'N'}}) {
        ScriptedSerial p;
        dvd_link.port_fd = 0;
        FakeDvdChip chip(p, reset_path);
        chip.package_answer = [&](uint16_t index, int) { return index == 1 ? answer : uint8_t{'O'}; };
        start(p, chip, patterned(3 * 4090));
        pipe.clear();
        EXPECT_EQ(run(chip), 0) << answer;
        EXPECT_EQ(chip.copies[1], 1 + kDvdMaxResends) << answer;
        EXPECT_TRUE(pipe_has("zeqprint 8 package 1 sent 101 times, not accepted")) << answer;
        EXPECT_EQ(chip.pulses_after_programming, 0);
        p.close(dvd_link.port_fd);
        dvd_link.port_fd = 0;
    }
}

TEST_F(DvdProgramTest, QuietChipNearTheEnd) {
    // 200 packages: the acknowledgement of package 198 shows 99 %, so the
    // chip's answer to the last one is polled slowly.
    Bytes rom = patterned(200 * 4090);
    {
        // A second and a half without an answer: one silent second, after
        // which the completion lines are left out; the handshake follows.
        FakeDvdChip chip(port, reset_path);
        chip.package_delay_us = [](uint16_t index, int) { return index == 199 ? 1500000 : 300; };
        start(chip, rom);
        EXPECT_EQ(run(chip), 1);
        EXPECT_EQ(chip.rom(), rom);
        EXPECT_NE(console.find("  ARM  >> Device  99% error times is 0000\r\n"), std::string::npos);
        EXPECT_NE(console.find(" ..   PC ==========>> Devicer\n"), std::string::npos);
        EXPECT_EQ(console.find("^_^"), std::string::npos);
        EXPECT_FALSE(pipe_has(" Send file completed!\r"));
        EXPECT_TRUE(pipe_has("ui_print CheckSum ok\r"));
        EXPECT_EQ(chip.pulses_after_programming, 1);
        port.close(dvd_link.port_fd);
        dvd_link.port_fd = 0;
    }
    {
        // Asked again after 35 s each time: the silent seconds add up over
        // the copies and end the transfer at 101, before any 40 s wait runs
        // out.
        ScriptedSerial p;
        FakeDvdChip chip(p, reset_path);
        chip.package_answer = [](uint16_t index, int) { return uint8_t(index == 199 ? 'N' : 'O'); };
        chip.package_delay_us = [](uint16_t index, int) { return index == 199 ? 35000000 : 300; };
        start(p, chip, rom);
        pipe.clear();
        int64_t t0 = p.now_us;
        EXPECT_EQ(run(chip), 0);
        EXPECT_EQ(chip.copies[199], 3);
        EXPECT_NE(pipe.text().find("Error--CheckSum Time Out--Error"), std::string::npos);
        EXPECT_FALSE(pipe_has("zeqprint 8 wait ACk/NACK time out"));
        EXPECT_GT(p.now_us - t0, 101 * 1000000LL);
        EXPECT_NE(console.find("-.-"), std::string::npos);
        EXPECT_EQ(chip.pulses_after_programming, 0);
        p.close(dvd_link.port_fd);
        dvd_link.port_fd = 0;
    }
}

TEST_F(DvdProgramTest, FinishAnswers) {
    const struct {
        uint8_t answer;
        int result;
        const char* line;
        int pulses;
    } cases[] = {
        {'W', 0, "zeqprint 8 CheckSum Fail!\r", 1},
        {'Q', 0, "zeqprint 8 Force to quit!\r", 1},
        {0, 0, "zeqprint 8 Finish time out\r", 0},
    };
    for (const auto& c : cases) {
        ScriptedSerial p;
        dvd_link.port_fd = 0;
        FakeDvdChip chip(p, reset_path);
        chip.finish_answer = c.answer;
        start(p, chip, patterned(5000));
        pipe.clear();
        EXPECT_EQ(run(chip), c.result) << c.line;
        EXPECT_TRUE(pipe_has(c.line)) << c.line;
        EXPECT_EQ(chip.pulses_after_programming, c.pulses) << c.line;
        p.close(dvd_link.port_fd);
        dvd_link.port_fd = 0;
    }
}

TEST_F(DvdProgramTest, TimeOuts) {
    // No 'Z'; an erase that never ends; no 'T' echo; no package answer.
    const struct {
        const char* name;
        const char* line;
        int64_t min_s, max_s;
    } cases[] = {
        {"Z", "zeqprint 8 wait 'Z' time out\r", 15, 16},
        {"G", "zeqprint 8 wait bin file time out", 80, 82},
        {"T", "zeqprint 8 wait bin file time out 1", 10, 12},
        {"O", "zeqprint 8 wait ACk/NACK time out", 40, 42},
    };
    for (const auto& c : cases) {
        ScriptedSerial p;
        dvd_link.port_fd = 0;
        FakeDvdChip chip(p, reset_path);
        std::string name = c.name;
        rom_ = patterned(5000);
        dvd_transfer.rom = rom_.data();
        dvd_transfer.rom_size = 5000;
        open_booted(chip);
        chip.mem[0xA0000000 + kDvdRomSizeOffset] = 5000;
        chip.package_answer = [](uint16_t, int) { return uint8_t{0}; };
        if (name != "Z") p.send_after_ms(5, {'Z'});
        if (name != "Z" && name != "G") p.send_after_ms(100, {'G'});
        chip.mode = name == "T" ? FakeDvdChip::Mode::Done : FakeDvdChip::Mode::Erased;
        pipe.clear();
        int64_t t0 = p.now_us;
        EXPECT_EQ(run(chip), 0) << name;
        int64_t took = (p.now_us - t0) / 1000000;
        EXPECT_GE(took, c.min_s) << name;
        EXPECT_LE(took, c.max_s) << name;
        EXPECT_TRUE(pipe_has(c.line)) << name;
        if (name == "G") {
            for (int s : {0, 10, 20, 30}) {
                EXPECT_TRUE(pipe_has("ui_print wait bin file time out " + std::to_string(s) + " s\r"))
                    << s;
            }
        }
        p.close(dvd_link.port_fd);
        dvd_link.port_fd = 0;
    }
}

}  // namespace
