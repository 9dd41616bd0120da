#include "firmware/dvd_link.h"

#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "firmware/dvd_testing.h"

namespace {

std::string read_text(const std::string& path) {
    std::string s;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return "<missing>";
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

TEST(DvdFrames, WordCommands) {
    const uint8_t value[4] = {0x11, 0x22, 0x33, 0x44};
    uint8_t w[kDvdWriteFrameSize], r[kDvdReadFrameSize], n[kDvdNextFrameSize];
    dvd_write_frame(0xBFFE8130, value, w);
    dvd_read_frame(0xA8000000, r);
    dvd_next_frame(value, n);
    EXPECT_EQ(Bytes(w, w + 9), (Bytes{'W', 0x30, 0x81, 0xFE, 0xBF, 0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(Bytes(r, r + 5), (Bytes{'R', 0x00, 0x00, 0x00, 0xA8}));
    EXPECT_EQ(Bytes(n, n + 5), (Bytes{'w', 0x11, 0x22, 0x33, 0x44}));
}

TEST(DvdClock, SerialClockIsMonotonic) {
    SerialIo* saved = set_serial_io(nullptr);
    struct timeval tv;
    serial_io().now(&tv);
    struct timespec mono;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    set_serial_io(saved);
    EXPECT_LE(std::llabs(static_cast<long long>(tv.tv_sec) - mono.tv_sec), 1);
}

TEST_F(DvdTest, UartInitRawAtSpeedClosingTheOldPort) {
    int first = UartInit(B115200);
    ASSERT_GT(first, 0);
    struct termios t;
    ASSERT_EQ(tcgetattr(first, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), B115200);
    EXPECT_EQ(cfgetispeed(&t), B115200);
    EXPECT_EQ(t.c_cflag & (CSIZE | CSTOPB | PARENB | CREAD | CLOCAL), tcflag_t(CS8 | CREAD | CLOCAL));
    EXPECT_EQ(t.c_lflag & (ISIG | ICANON | ECHO | ECHOE), 0u);
    EXPECT_EQ(t.c_iflag & (INPCK | INLCR | ICRNL | IXON | IXANY | IXOFF), 0u);
    EXPECT_EQ(t.c_oflag & (OPOST | ONLCR | OCRNL), 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    int second = UartInit(B921600);
    ASSERT_GT(second, 0);
    EXPECT_EQ(port.closed, std::vector<int>{first});
    ASSERT_EQ(tcgetattr(second, &t), 0);
    const bool held = terminal_holds(B921600);
    if (held) {
        EXPECT_EQ(cfgetospeed(&t), B921600);
    }
    EXPECT_EQ(port.opened, (std::vector<std::string>{"/dev/ttyS1", "/dev/ttyS1"}));

    port.refuse_open = true;
    EXPECT_EQ(UartInit(B115200), -1);
    EXPECT_EQ(dvd_link.port_fd, 0);
    EXPECT_EQ(pipe_lines(), (std::vector<std::string>{"zeqprint 8 open /dev/ttyS1 fail! ", "zeqprint 8 "}));
    if (!held) GTEST_SKIP() << "this host's terminals cannot hold 921600; that speed was not checked";
}

TEST_F(DvdTest, WriteWordEchoedReopensEveryAttempt) {
    FakeDvdChip chip(port, reset_path);
    open_booted(chip);
    int drops = 2;
    chip.tamper = [&](const FakeDvdChip::Op&, Bytes&, int64_t&) { return drops-- <= 0; };
    port.opened.clear();
    EXPECT_EQ(WriteDWORD2DevAddr(0xBFFE8044, 0x40B5), 1);
    EXPECT_EQ(port.opened.size(), 3u);  // two unanswered attempts, then the echo
    ASSERT_EQ(chip.ops.size(), 3u);
    EXPECT_EQ(chip.ops[2].address, 0xBFFE8044u);
    EXPECT_EQ(chip.ops[2].value, 0x40B5u);
    struct termios t;
    ASSERT_EQ(tcgetattr(dvd_link.port_fd, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), B115200);
}

TEST_F(DvdTest, WordCommandsFailAfterTwoSeconds) {
    FakeDvdChip chip(port, reset_path);
    open_booted(chip);
    const struct {
        const char* name;
        std::function<bool(const FakeDvdChip::Op&, Bytes&, int64_t&)> tamper;
        const char* write_line;
        const char* read_line;
    } cases[] = {
        {"silent", [](const FakeDvdChip::Op&, Bytes&, int64_t&) { return false; },
         "WD-ERR: 0 \r\n", "RD-ERR1: 0 \r\n"},
        {"wrong echo",
         [](const FakeDvdChip::Op&, Bytes& a, int64_t&) {
             a[0] = 'X';
             return true;
         },
         "WD-ERR: 58 \r\n", "RD-ERR1: 58 \r\n"},
    };
    for (const auto& c : cases) {
        chip.tamper = c.tamper;
        int64_t t0 = port.now_us;
        testing::internal::CaptureStdout();
        EXPECT_EQ(WriteDWORD2DevAddr(0xA0000000, 1), 0) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.write_line) << c.name;
        EXPECT_GE(port.now_us - t0, 2000000) << c.name;
        EXPECT_LT(port.now_us - t0, 2100000) << c.name;
        uint32_t v = 0xDEAD;
        testing::internal::CaptureStdout();
        EXPECT_EQ(ReadDWORDFromDevAddr(0xA0000000, &v), 0) << c.name;
        EXPECT_EQ(v, 0xDEADu);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.read_line) << c.name;
    }
}

TEST_F(DvdTest, EchoAfterTheWindowFails) {
    // The only echo comes just after 2 s: the command has given up.
    FakeDvdChip chip(port, reset_path);
    open_booted(chip);
    int64_t start = 0;
    chip.tamper = [&](const FakeDvdChip::Op&, Bytes&, int64_t& d) {
        if (start == 0) start = port.now_us;
        d = start + 2000100 - port.now_us;
        return d > 1900;
    };
    testing::internal::CaptureStdout();
    EXPECT_EQ(WriteDWORD2DevAddr(0xA0000000, 1), 0);
    testing::internal::GetCapturedStdout();
}

TEST_F(DvdTest, ReadWordNeedsAllFiveBytes) {
    FakeDvdChip chip(port, reset_path);
    open_booted(chip);
    chip.mem[0xBFFE8070] = 0x12345678;
    const struct {
        const char* name;
        Bytes first;  // the first attempt's answer; later attempts get the true one
    } cases[] = {
        {"R and two value bytes", {'R', 0x78, 0x56}},
        {"stray byte ahead", {'a', 'R', 0x78, 0x56, 0x34}},
        {"R alone", {'R'}},
    };
    for (const auto& c : cases) {
        bool first = true;
        chip.tamper = [&](const FakeDvdChip::Op&, Bytes& a, int64_t&) {
            if (first) a = c.first;
            first = false;
            return true;
        };
        size_t before = chip.ops.size();
        uint32_t v = 0;
        EXPECT_EQ(ReadDWORDFromDevAddr(0xBFFE8070, &v), 1) << c.name;
        EXPECT_EQ(v, 0x12345678u) << c.name;
        EXPECT_EQ(chip.ops.size() - before, 2u) << c.name;  // retried once
    }
    // Only ever part of an answer: no value.
    chip.tamper = [](const FakeDvdChip::Op&, Bytes& a, int64_t&) {
        a.resize(3);
        return true;
    };
    uint32_t v = 7;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ReadDWORDFromDevAddr(0xBFFE8070, &v), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "RD-ERR1: 52 \r\n");
    EXPECT_EQ(v, 7u);
}

TEST_F(DvdTest, StaleEchoNeverConfirmsAWrite) {
    FakeDvdChip chip(port, reset_path);
    open_booted(chip);
    const uint8_t value[4] = {0, 0, 0, 0};
    // The first write is taken; its frames' echoes come late, after the
    // command returned.  The chip ignores the second write.
    int n = 0;
    chip.tamper = [&](const FakeDvdChip::Op&, Bytes&, int64_t& d) {
        ++n;
        if (n == 2) d = 1500;
        return n <= 2;
    };
    EXPECT_EQ(WriteData2DevAddr(0xA0018FFC, value), 1);
    EXPECT_EQ(chip.ops.size(), 2u);  // sent twice
    testing::internal::CaptureStdout();
    EXPECT_EQ(WriteData2DevAddr(0xA0018FF8, value), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "WS-ERR: 0 \r\n");
    // Not reopened: it keeps the speed the link runs at.
    EXPECT_EQ(port.opened.size(), 1u);
}

TEST_F(DvdTest, FlushWaitsForIdle) {
    FakeDvdChip chip(port, reset_path);
    open_booted(chip);
    EXPECT_EQ(flush_lbc_buffer(), 1);
    auto writes = chip.ops_of('W');
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].address, 0xBFFE8130u);
    EXPECT_EQ(writes[0].value, 3u);
    EXPECT_EQ(chip.ops_of('R').size(), 1u);

    chip.ops.clear();
    chip.flush_stuck = true;
    int64_t t0 = port.now_us;
    EXPECT_EQ(flush_lbc_buffer(), 0);
    EXPECT_GT(port.now_us - t0, 3000000);
    EXPECT_LT(port.now_us - t0, 3100000);

    // Silent after the first write: the first cycle (a failed write and a
    // failed read) already ends the poll.
    chip.flush_stuck = false;
    int answered = 0;
    chip.tamper = [&](const FakeDvdChip::Op&, Bytes&, int64_t&) { return answered++ == 0; };
    t0 = port.now_us;
    testing::internal::CaptureStdout();
    EXPECT_EQ(flush_lbc_buffer(), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_GT(port.now_us - t0, 4000000);
    EXPECT_LT(port.now_us - t0, 4200000);
}

TEST_F(DvdTest, ResetDevSequence) {
    FakeDvdChip chip(port, reset_path);
    open_booted(chip);
    chip.mem[0xA8000000] = 0xCAFE;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ResetDev(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "A8000000 = cafe\r\n\n");
    std::vector<std::pair<char, uint32_t>> got;
    for (const auto& o : chip.ops) {
        if ((o.address & 0xFFFFFF00) == 0xBFFE8100) continue;  // the flush
        got.push_back({o.kind, o.address});
    }
    std::vector<std::pair<char, uint32_t>> want;
    for (uint32_t off = 0xD54; off <= 0xD7C; off += 4) want.push_back({'W', 0xBFFE8000 + off});
    want.push_back({'R', 0xA8000000});
    want.push_back({'W', 0xA0000000});
    want.push_back({'W', 0xA0000004});
    want.push_back({'W', 0xA0000008});
    EXPECT_EQ(got, want);
    EXPECT_EQ(chip.sdram(0), 0x08006400u);
    EXPECT_EQ(chip.loader_starts, 1);
    Bytes tail = port.writes.back().bytes;
    EXPECT_EQ(tail, Bytes{'X'});
    EXPECT_EQ(port.writes[port.writes.size() - 2].bytes, Bytes{'T'});
    EXPECT_GE(port.writes.back().at_us - port.writes[port.writes.size() - 2].at_us, 10000);

    // Each failure names its step.
    const struct {
        size_t silent_op;  // the word command left unanswered, counted from 0
        const char* line;
    } cases[] = {
        {11, "<ResetDev>read first 2 byte fail!\r\n"},
        {12, "<ResetDev>write sdram 0 fail!\r\n"},
        {14, "<ResetDev>write sdram 8 fail!\r\n"},
        {15, "<ResetDev>flush_lbc_buffer fail!\r\n"},
    };
    for (const auto& c : cases) {
        chip.mode = FakeDvdChip::Mode::Boot;
        size_t first = chip.ops.size();
        chip.tamper = [&](const FakeDvdChip::Op&, Bytes&, int64_t&) {
            return chip.ops.size() - 1 - first < c.silent_op;
        };
        testing::internal::CaptureStdout();
        EXPECT_EQ(ResetDev(), 0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
}

TEST_F(DvdTest, ResetLine) {
    SetResetLine("setio0");
    EXPECT_EQ(read_text(reset_path), "setio0");
    SetResetLine("setio1");
    EXPECT_EQ(read_text(reset_path), "setio1");
    std::string missing = root / "none";
    dvd_reset_line_path = missing.c_str();
    SetResetLine("setio0");
    EXPECT_EQ(read_text(missing), "<missing>");
    dvd_reset_line_path = reset_path.c_str();
}

TEST_F(DvdTest, FilesFromTheUpdateRoot) {
    Bytes rom = patterned(5000);
    write_file("pcdvdrom.bin", rom);
    Bytes buf(8196, 0xEE);
    EXPECT_EQ(FindFileFromUpdateDevice("pcdvdrom.bin", buf.data(), buf.size()), 5000);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 5000), rom);
    std::string path = root / "pcdvdrom.bin";
    EXPECT_EQ(pipe_lines(), (std::vector<std::string>{"ui_print " + path, "ui_print "}));

    // Too large for the buffer, empty: 0.
    EXPECT_EQ(FindFileFromUpdateDevice("pcdvdrom.bin", buf.data(), 4999), 0);
    write_file("pcdvdrom.bin", {});
    EXPECT_EQ(FindFileFromUpdateDevice("pcdvdrom.bin", buf.data(), buf.size()), 0);

    // Missing, or a link (never followed): no file.
    const struct {
        const char* setup;
    } kinds[] = {{"missing"}, {"link"}, {"fifo"}};
    for (const auto& k : kinds) {
        unlink(path.c_str());
        write_file("elsewhere.bin", rom);
        if (std::string(k.setup) == "link") {
            ASSERT_EQ(symlink((root / "elsewhere.bin").c_str(), path.c_str()), 0);
        }
        if (std::string(k.setup) == "fifo") {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        }
        pipe.clear();
        testing::internal::CaptureStdout();
        EXPECT_EQ(FindFileFromUpdateDevice("pcdvdrom.bin", buf.data(), buf.size()), 0) << k.setup;
        testing::internal::GetCapturedStdout();
        auto lines = pipe_lines();
        ASSERT_GE(lines.size(), 2u) << k.setup;
        EXPECT_EQ(lines[lines.size() - 2], "zeqprint 8 no pcdvdrom.bin file! ") << k.setup;
    }
}

TEST_F(DvdTest, MissingLoaderFallsBackToTheBuiltInCopy) {
    Bytes builtin = patterned(700, 9);
    write_to(res / "DVDBOOT_7731.bin", builtin);
    write_file("elsewhere.bin", patterned(300, 4));
    const std::string path = root / "DVDBOOT_7731.bin";
    const struct {
        const char* setup;
    } cases[] = {{"missing"}, {"link"}, {"directory"}};
    for (const auto& c : cases) {
        std::string setup = c.setup;
        if (setup == "link") {
            ASSERT_EQ(symlink((root / "elsewhere.bin").c_str(), path.c_str()), 0);
        }
        if (setup == "directory") {
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        }
        Bytes buf(8196, 0xEE);
        pipe.clear();
        testing::internal::CaptureStdout();
        EXPECT_EQ(FindFileFromUpdateDevice("DVDBOOT_7731.bin", buf.data(), buf.size()), 700) << setup;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 700), builtin) << setup;
        EXPECT_EQ(pipe_lines(), (std::vector<std::string>{"ui_print " + path, "ui_print ",
                                                          "ui_print use internal DVDBOOT ", "ui_print "}))
            << setup;
        unlink(path.c_str());
        rmdir(path.c_str());
    }

    // An update root too long for the path: the file there cannot be
    // named, so the built-in copy serves.
    std::string long_root(250, 'r');
    const char* saved = USB_PATCH;
    USB_PATCH = long_root.c_str();
    Bytes buf(8196);
    pipe.clear();
    testing::internal::CaptureStdout();
    EXPECT_EQ(FindFileFromUpdateDevice("DVDBOOT_7731.bin", buf.data(), buf.size()), 700);
    EXPECT_EQ(FindFileFromUpdateDevice("pcdvdrom.bin", buf.data(), buf.size()), 0);
    testing::internal::GetCapturedStdout();
    USB_PATCH = saved;
    EXPECT_EQ(pipe_lines(), (std::vector<std::string>{"ui_print use internal DVDBOOT ", "ui_print ",
                                                      "zeqprint 8 no pcdvdrom.bin file! ", "zeqprint 8 "}));

    // No built-in copy either.
    unlink((res / "DVDBOOT_7731.bin").c_str());
    pipe.clear();
    testing::internal::CaptureStdout();
    EXPECT_EQ(FindFileFromUpdateDevice("DVDBOOT_7731.bin", buf.data(), buf.size()), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(pipe_lines(), (std::vector<std::string>{
                                "ui_print " + path, "ui_print ", "ui_print use internal DVDBOOT ",
                                "ui_print ", "zeqprint 8 file DVDBOOT_7731.bin open fail! ", "zeqprint 8 ",
                                "zeqprint 8 no DVDBOOT_7731.bin file! ", "zeqprint 8 "}));
}

}  // namespace
