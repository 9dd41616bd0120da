#include "firmware/dvd_update.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "firmware/dvd_program.h"
#include "firmware/dvd_testing.h"

namespace {

constexpr uint32_t SD = 0xA0000000;

class DvdUpdateTest : public DvdTest {
  protected:
    int run_step() {
        testing::internal::CaptureStdout();
        int r = CheckAndUpdateDVD();
        console = testing::internal::GetCapturedStdout();
        return r;
    }
    int count_lines(const std::string& line) {
        int n = 0;
        for (const auto& l : pipe_lines()) n += l == line;
        return n;
    }
    std::vector<std::string> pipe_texts() {
        std::vector<std::string> r;
        for (const auto& l : pipe.lines()) {
            if (l != "ui_print " && l != "zeqprint 8 " && !l.empty()) r.push_back(l);
        }
        return r;
    }
    std::string console;
};

TEST_F(DvdUpdateTest, FullUpdate) {
    FakeDvdChip chip(port, reset_path);
    Bytes loader = patterned(4097, 3);  // 1025 words, the last one short
    Bytes rom = patterned(10002, 5);
    write_file("DVDBOOT_7731.bin", loader);
    write_file("pcdvdrom.bin", rom);
    EXPECT_EQ(run_step(), 0);
    chip.poll_reset();

    // The parameter block, first field first, then the loader.
    std::vector<std::pair<uint32_t, uint32_t>> params;
    for (const auto& o : chip.ops_of('W')) {
        if (o.address >= SD + 0x18FE8 && o.address <= SD + 0x18FFC) params.push_back({o.address, o.value});
    }
    std::vector<std::pair<uint32_t, uint32_t>> want_params;
    for (uint32_t off : {0x18FFCu, 0x18FF8u, 0x18FF4u, 0x18FF0u, 0x18FECu, 0x18FE8u}) {
        uint32_t v = off == 0x18FE8 ? 115200 : 0;
        want_params.push_back({SD + off, v});
        want_params.push_back({SD + off, v});  // each frame goes out twice
    }
    EXPECT_EQ(params, want_params);
    for (uint32_t o = 0; o < 4100; o += 4) {
        uint32_t want = 0;
        for (int i = 0; i < 4; ++i) want |= uint32_t{o + i < loader.size() ? loader[o + i] : uint8_t{0}} << (8 * i);
        ASSERT_EQ(chip.sdram(0x19000 + o), want) << o;
    }
    EXPECT_EQ(chip.ops_of('w').size(), 1024u);
    EXPECT_EQ(chip.sdram(0x257FC), 10002u + 2);
    Bytes want_rom = rom;
    want_rom.insert(want_rom.end(), 2, 0xFF);
    EXPECT_EQ(chip.rom(), want_rom);
    EXPECT_EQ(chip.loader_starts, 1);
    EXPECT_EQ(chip.pulses_after_programming, 1);
    EXPECT_EQ(dvd_link.port_fd, 0);
    EXPECT_EQ(chip.mem[0xBFFE8000 + 0x34C], 0x1AB9u);

    std::vector<std::string> texts = pipe_texts();
    std::vector<std::string> head(texts.begin(), texts.begin() + 12);
    EXPECT_EQ(head, (std::vector<std::string>{
                        "addmenu " + std::string(used_str[12]) + used_str[46] + " ...",
                        "ui_print UpdateDVD_System ... ",
                        "ui_print UpdateDVD_System ... DVDBOOT_7731.bin",
                        "ui_print " + (root / "DVDBOOT_7731.bin"),
                        "ui_print file DVDBOOT_7731.bin opened size is 4097! ",
                        "ui_print " + (root / "pcdvdrom.bin"),
                        "ui_print file pcdvdrom.bin opened size is 10002! ",
                        "ui_print UpdateDVD_System Dvdbootfilesize=0x1001 DvdRomfilesize=0x2712\r",
                        "ui_print start DVD update ...... !",
                        "ui_print Turn On The Power...",
                        "ui_print number A success",
                        "ui_print Cfg SDRAM...Succeed 0",
                    }));
    EXPECT_EQ(texts.back(), "ui_print update dvd firmware ok!");
    EXPECT_EQ(texts[texts.size() - 2],
              "fmenu " + std::string(used_str[12]) + used_str[46] + "(" + used_str[9] + ")");
    EXPECT_EQ(texts[texts.size() - 3], "ui_print Update DVD OK.");
    EXPECT_EQ(count_lines("ui_print success set baudrate at 921600\r"), 1);
    EXPECT_NE(console.find("Rom file size: 10002 bytes\r\nsize 9 K  \r\n: package 12288\r\n"),
              std::string::npos);
}

TEST_F(DvdUpdateTest, SmallLoader) {
    // 9 bytes: the first word confirmed, two streamed.
    FakeDvdChip chip(port, reset_path);
    write_file("DVDBOOT_7731.bin", {1, 2, 3, 4, 5, 6, 7, 8, 9});
    write_file("pcdvdrom.bin", patterned(100));
    EXPECT_EQ(run_step(), 0);
    auto next = chip.ops_of('w');
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(chip.sdram(0x19000), 0x04030201u);
    EXPECT_EQ(next[0].address, SD + 0x19004);
    EXPECT_EQ(next[0].value, 0x08070605u);
    EXPECT_EQ(next[1].value, 0x00000009u);
}

TEST_F(DvdUpdateTest, SilentChip) {
    write_file("DVDBOOT_7731.bin", patterned(64));
    write_file("pcdvdrom.bin", patterned(5000));
    FakeDvdChip chip(port, reset_path);
    chip.answers_sync = false;
    int64_t t0 = port.now_us;
    EXPECT_EQ(run_step(), 1);
    int64_t took_s = (port.now_us - t0) / 1000000;
    // 22 reset cycles of about 3 s in each of four attempts.
    EXPECT_GE(took_s, 4 * 22 * 2.9);
    EXPECT_LE(took_s, 4 * 22 * 3.1);
    EXPECT_EQ(count_lines("ui_print Turn On The Power..."), 4 * 6);
    EXPECT_EQ(count_lines("zeqprint 8 \tUpdate DVD Error"), 4);
    EXPECT_EQ(count_lines("zeqprint 8 update dvd firmware fail!"), 1);
    EXPECT_TRUE(chip.ops.empty());
    size_t resets = 0;
    for (const auto& l : chip.reset_log) resets += l == "setio0";
    EXPECT_EQ(resets, 4u * 22);
}

TEST_F(DvdUpdateTest, RefusedFilesCauseNoTraffic) {
    const struct {
        const char* name;
        size_t rom_size;
        const char* line;
    } cases[] = {
        {"empty ROM", 0, "ui_print file pcdvdrom.bin get size error! "},
        {"ROM too large", kDvdRomBufferSize + 1, "ui_print file pcdvdrom.bin get size error! "},
        {"last package overflows", 8179,
         "zeqprint 8 file pcdvdrom.bin size 8179: the last package cannot hold it! "},
        {"last package overflows", 8179 + 8180,
         "zeqprint 8 file pcdvdrom.bin size 16359: the last package cannot hold it! "},
    };
    write_file("DVDBOOT_7731.bin", patterned(64));
    for (const auto& c : cases) {
        write_file("pcdvdrom.bin", Bytes(c.rom_size, 0x5A));
        pipe.clear();
        port.writes.clear();
        port.opened.clear();
        testing::internal::CaptureStdout();
        EXPECT_EQ(UpdateDVD_System(), 2) << c.name;
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(port.writes.empty()) << c.name;
        EXPECT_TRUE(port.opened.empty()) << c.name;
        EXPECT_EQ(count_lines(c.line), 1) << c.name;
    }
    // A missing loader comes from the built-in copy; missing there too, 2.
    unlink((root / "DVDBOOT_7731.bin").c_str());
    write_file("pcdvdrom.bin", patterned(100));
    pipe.clear();
    testing::internal::CaptureStdout();
    EXPECT_EQ(UpdateDVD_System(), 2);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_lines("ui_print use internal DVDBOOT "), 1);
    EXPECT_EQ(count_lines("ui_print file DVDBOOT_7731.bin get size error! "), 1);
    EXPECT_TRUE(port.opened.empty());
}

TEST_F(DvdUpdateTest, BuiltInLoaderDownloaded) {
    FakeDvdChip chip(port, reset_path);
    Bytes builtin = patterned(1000, 8);
    write_to(res / "DVDBOOT_7731.bin", builtin);
    write_file("pcdvdrom.bin", patterned(4091));
    EXPECT_EQ(run_step(), 0);
    for (uint32_t o = 0; o < 1000; o += 4) {
        uint32_t want = 0;
        for (int i = 0; i < 4; ++i) want |= uint32_t{builtin[o + i]} << (8 * i);
        ASSERT_EQ(chip.sdram(0x19000 + o), want) << o;
    }
    EXPECT_EQ(count_lines("ui_print use internal DVDBOOT "), 1);
    EXPECT_EQ(count_lines("ui_print file DVDBOOT_7731.bin opened size is 1000! "), 1);
}

TEST_F(DvdUpdateTest, SdramRetries) {
    // The first three configurations fail at step 1 (each call begins with
    // the read of step 0): "Again" before calls 2 and 4, success on the
    // fourth.
    FakeDvdChip chip(port, reset_path);
    write_file("DVDBOOT_7731.bin", patterned(64));
    write_file("pcdvdrom.bin", patterned(100));
    int calls = 0;
    chip.tamper = [&](const FakeDvdChip::Op& op, Bytes&, int64_t&) {
        if (op.address != 0xBFFE94C0) return true;
        if (op.kind == 'R') ++calls;
        return op.kind == 'R' || calls > 3;
    };
    EXPECT_EQ(run_step(), 0);
    EXPECT_EQ(count_lines("zeqprint 8 Cfg SDRAM Again"), 2);
    EXPECT_EQ(count_lines("zeqprint 8 SDRAM error 1"), 3);
    EXPECT_EQ(count_lines("ui_print Cfg SDRAM...Succeed 1"), 1);
}

TEST_F(DvdUpdateTest, LoaderWordsAreConfirmed) {
    const struct {
        uint32_t address;
        const char* line;
    } cases[] = {
        {SD + 0x18FFC, "ui_print EraseMethod Fail"},
        {SD + 0x18FF8, "ui_print StartProgramPoint Fail"},
        {SD + 0x18FF4, "zeqprint 8 ProtectedSectors Fail"},
        {SD + 0x18FE8, "zeqprint 8 BaudNew Fail"},
        {SD + 0x19000, "zeqprint 8 DVDBOOT write Fail"},
        {SD + 0x257FC, "zeqprint 8 Write error-1"},
    };
    write_file("DVDBOOT_7731.bin", patterned(64));
    write_file("pcdvdrom.bin", patterned(100));
    for (const auto& c : cases) {
        ScriptedSerial p;
        dvd_link.port_fd = 0;
        FakeDvdChip chip(p, reset_path);
        chip.tamper = [&](const FakeDvdChip::Op& op, Bytes&, int64_t&) { return op.address != c.address; };
        pipe.clear();
        testing::internal::CaptureStdout();
        EXPECT_EQ(UpdateDVD_System(), 4) << c.line;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(count_lines(c.line), 1) << c.line;
        EXPECT_EQ(chip.loader_starts, 0) << c.line;
        p.close(dvd_link.port_fd);
        dvd_link.port_fd = 0;
    }
}

TEST_F(DvdUpdateTest, SpeedSwitchTakesThreeHundredAttempts) {
    write_file("DVDBOOT_7731.bin", patterned(64));
    write_file("pcdvdrom.bin", patterned(100));
    const struct {
        int ignored;
        int result;
    } cases[] = {{299, 0}, {300, 4}};
    for (const auto& c : cases) {
        ScriptedSerial p;
        dvd_link.port_fd = 0;
        FakeDvdChip chip(p, reset_path);
        chip.ignored_speed_requests = c.ignored;
        pipe.clear();
        testing::internal::CaptureStdout();
        EXPECT_EQ(UpdateDVD_System(), c.result) << c.ignored;
        std::string out = testing::internal::GetCapturedStdout();
        size_t requests = 0;
        for (const auto& w : p.writes) requests += w.bytes == Bytes{'A'};
        EXPECT_EQ(requests, 300u) << c.ignored;
        if (c.result == 0) {
            EXPECT_EQ(count_lines("ui_print success set baudrate at 921600\r"), 1);
        } else {
            EXPECT_EQ(count_lines("zeqprint 8 fail to set baudrate"), 1);
            EXPECT_NE(out.find("fail to set baudrate at 921600\r\n"), std::string::npos);
            EXPECT_EQ(chip.mode, FakeDvdChip::Mode::Loader);  // no erase began
        }
        if (dvd_link.port_fd > 0) p.close(dvd_link.port_fd);
        dvd_link.port_fd = 0;
    }
}

TEST_F(DvdUpdateTest, LoaderStartTimeOuts) {
    write_file("DVDBOOT_7731.bin", patterned(64));
    write_file("pcdvdrom.bin", patterned(100));
    FakeDvdChip chip(port, reset_path);
    chip.tamper = [](const FakeDvdChip::Op& op, Bytes&, int64_t&) { return op.address != 0xA8000000; };
    testing::internal::CaptureStdout();
    EXPECT_EQ(UpdateDVD_System(), 4);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_lines("zeqprint 8 device reset error"), 1);
    EXPECT_NE(out.find("<ResetDev>read first 2 byte fail!\r\n"), std::string::npos);
}

}  // namespace
