// For tests: a fake DVD controller chip on the scripted port.  It watches
// the reset line (a scratch file), plays the boot ROM (sync, word commands
// with their echoes, registers, the flush register, the SDRAM with the
// aliasing the geometry register gives it), starts the downloaded loader on
// 'T' 'X', and plays the loader: speed switch, erase, packages, finish.  A
// hook may change or drop any answer.  Also the fixture the DVD tests share.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/runstate.h"
#include "driver/testing.h"
#include "firmware/dvd_link.h"
#include "firmware/dvd_sdram.h"
#include "firmware/dvd_update.h"
#include "firmware/serial_testing.h"

using Bytes = std::vector<uint8_t>;

class FakeDvdChip {
  public:
    struct Op {
        char kind;  // 'W', 'R' or 'w'
        uint32_t address;
        uint32_t value;  // written, or read back
    };
    // What the chip is doing.
    enum class Mode { Held, Boot, Loader, Erased, Packages, Done };

    FakeDvdChip(ScriptedSerial& port, const std::string& reset_path) : port_(port) {
        reset_fd_ = ::open(reset_path.c_str(), O_RDONLY);
        port.on_write = [this](const Bytes& b) {
            poll_reset();
            for (uint8_t c : b) receive(c);
        };
        port.on_time = [this] { poll_reset(); };
    }
    ~FakeDvdChip() {
        port_.on_write = nullptr;
        port_.on_time = nullptr;
        if (reset_fd_ >= 0) ::close(reset_fd_);
    }
    FakeDvdChip(const FakeDvdChip&) = delete;
    FakeDvdChip& operator=(const FakeDvdChip&) = delete;

    // Behaviour.
    bool answers_sync = true;
    int64_t answer_us = 300;             // word-command answers, after the command
    int probe1_code = 9, probe2_code = 11;  // 0: never aliases
    bool third_alias = false;
    bool flush_stuck = false;
    uint32_t register_default = 0x0100;
    int64_t erase_ms = 1500;
    uint8_t finish_answer = 'E';
    // The answer to copy `copy` (from 0) of package `index`; 0 says nothing.
    std::function<uint8_t(uint16_t index, int copy)> package_answer = [](uint16_t, int) {
        return uint8_t{'O'};
    };
    // How long after copy `copy` of package `index` the answer comes.
    std::function<int64_t(uint16_t index, int copy)> package_delay_us = [](uint16_t, int) {
        return int64_t{300};
    };
    // Speed requests ('A' at 921600) that go unanswered before one is taken.
    int ignored_speed_requests = 0;
    // May change a word command's answer or its delay; false drops it.
    std::function<bool(const Op&, Bytes& answer, int64_t& delay_us)> tamper;

    // What it saw.
    Mode mode = Mode::Held;
    std::vector<Op> ops;
    std::map<uint32_t, uint32_t> mem;  // by address as decoded
    std::map<uint16_t, Bytes> packages;
    std::map<uint16_t, int> copies;
    std::vector<uint16_t> bad_checksums;
    std::vector<std::string> reset_log;  // each change of the line
    int loader_starts = 0;
    int pulses_after_programming = 0;

    // The SDRAM word at offset `off` as last written.
    uint32_t sdram(uint32_t off) const {
        auto it = mem.find(0xA0000000 + off);
        return it == mem.end() ? 0 : it->second;
    }
    // The ROM as the packages rebuild it.
    Bytes rom() const {
        Bytes all;
        for (const auto& p : packages) all.insert(all.end(), p.second.begin(), p.second.end());
        return all;
    }
    std::vector<Op> ops_of(char kind) const {
        std::vector<Op> r;
        for (const auto& o : ops) {
            if (o.kind == kind) r.push_back(o);
        }
        return r;
    }

    void poll_reset() {
        if (reset_fd_ < 0) return;
        char buf[16] = {};
        ssize_t n = pread(reset_fd_, buf, sizeof(buf) - 1, 0);
        std::string line(buf, n > 0 ? static_cast<size_t>(n) : 0);
        if (line == line_) return;
        line_ = line;
        reset_log.push_back(line);
        if (line == "setio0") {
            if (mode == Mode::Done) held_after_done_ = true;
            mode = Mode::Held;
            cmd_.clear();
        } else if (line == "setio1" && mode == Mode::Held) {
            if (held_after_done_) ++pulses_after_programming;
            held_after_done_ = false;
            mode = Mode::Boot;
            port_.byte_us = 87;
            t_seen_ = false;
        }
    }

  private:
    static uint32_t le(const uint8_t* p) {
        return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    }
    static void put(Bytes& b, uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    uint32_t decode(uint32_t address) const {
        if (address < 0xA0000000 || address >= 0xA1000000) return address;
        uint32_t off = address - 0xA0000000;
        auto g = mem.find(0xBFFE8000 + kDvdGeometryRegister);
        uint32_t geometry = g == mem.end() ? 0 : g->second;
        if (geometry == 0x1ADD && probe1_code) off &= (1u << (probe1_code + 3)) - 1;
        if (geometry == 0x1AF5 && probe2_code) off &= (1u << (probe2_code + 9)) - 1;
        if (geometry == 0x1A15 && third_alias && off == 0x400) off = 0;
        return 0xA0000000 + off;
    }
    uint32_t read_word(uint32_t address) const {
        if (address == 0xBFFE8000 + kDvdFlushRegister) return flush_stuck ? 1 : 0;
        auto it = mem.find(decode(address));
        if (it != mem.end()) return it->second;
        return address >= 0xBF000000 ? register_default : 0;
    }
    void answer(const Op& op, Bytes bytes) {
        int64_t delay = answer_us;
        if (tamper && !tamper(op, bytes, delay)) return;
        port_.send_after_us(delay, bytes);
    }
    // The loader listens at 921600 only.  Where terminals cannot hold that
    // speed (an emulated host reads it back as 0), any speed but the boot
    // ROM's passes.
    bool at_loader_speed() const {
        static const bool held = terminal_holds(B921600);
        struct termios t;
        if (dvd_link.port_fd <= 0 || tcgetattr(dvd_link.port_fd, &t) != 0) return false;
        speed_t s = cfgetospeed(&t);
        return s == B921600 || (!held && s != B115200);
    }

    void receive(uint8_t c) {
        switch (mode) {
        case Mode::Held:
        case Mode::Done: return;
        case Mode::Boot: return boot(c);
        case Mode::Loader:
            if (c == 'A' && at_loader_speed() && ignored_speed_requests-- <= 0) {
                port_.send_after_us(200, {'K'});
            }
            if (c == 'K') {
                port_.send_after_ms(5, {'Z'});
                port_.send_after_ms(erase_ms, {'G'});
                mode = Mode::Erased;
            }
            return;
        case Mode::Erased:
            if (c == 'T') {
                port_.send_after_us(200, {'T'});
                mode = Mode::Packages;
                frame_.clear();
            }
            return;
        case Mode::Packages: return package_byte(c);
        }
    }

    void boot(uint8_t c) {
        if (cmd_.empty()) {
            if (c == 'W' || c == 'R' || c == 'w') {
                cmd_.push_back(c);
            } else if (c == 'a') {
                if (answers_sync) port_.send_after_us(100, {'a'});
            } else if (c == 'T') {
                t_seen_ = true;
            } else if (c == 'X' && t_seen_) {
                ++loader_starts;
                mode = Mode::Loader;
                port_.byte_us = 11;
                port_.send_after_ms(1, {'X'});
                port_.send_after_ms(40, {'Y'});
            }
            return;
        }
        cmd_.push_back(c);
        size_t need = cmd_[0] == 'W' ? kDvdWriteFrameSize : kDvdReadFrameSize;
        if (cmd_.size() < need) return;
        Bytes cmd = cmd_;
        cmd_.clear();
        if (cmd[0] == 'W') {
            Op op{'W', le(&cmd[1]), le(&cmd[5])};
            ops.push_back(op);
            mem[decode(op.address)] = op.value;
            next_ = op.address + 4;
            answer(op, {'W'});
        } else if (cmd[0] == 'R') {
            Op op{'R', le(&cmd[1]), 0};
            op.value = read_word(op.address);
            ops.push_back(op);
            Bytes a = {'R'};
            put(a, op.value);
            answer(op, a);
        } else {
            Op op{'w', next_, le(&cmd[1])};
            ops.push_back(op);
            mem[decode(op.address)] = op.value;
            next_ += 4;
            answer(op, {'w'});
        }
    }

    void package_byte(uint8_t c) {
        frame_.push_back(c);
        if (frame_.size() < 4096) return;
        uint32_t padded = sdram(kDvdRomSizeOffset);
        uint32_t count = (padded + 4089) / 4090;
        uint16_t index = static_cast<uint16_t>(frame_[0] | frame_[1] << 8);
        uint32_t n = index + 1u < count ? 4090 : padded - index * 4090u;
        uint32_t sum = 0;
        for (size_t i = 0; i < n + 2 && i + 1 < frame_.size(); i += 2) sum += frame_[i] | frame_[i + 1] << 8;
        bool good = n + 6 <= 4096 && le(&frame_[2 + n]) == sum;
        int copy = copies[index]++;
        uint8_t a = good ? package_answer(index, copy) : 'L';
        if (!good) bad_checksums.push_back(index);
        if (a == 'O') packages[index] = Bytes(frame_.begin() + 2, frame_.begin() + 2 + n);
        frame_.clear();
        if (a != 0) port_.send_after_us(package_delay_us(index, copy), {a});
        if (a == 'O' && index + 1u == count) {
            port_.send_after_ms(1500, {finish_answer});
            mode = Mode::Done;
        }
    }

    ScriptedSerial& port_;
    int reset_fd_ = -1;
    std::string line_;
    Bytes cmd_;
    Bytes frame_;
    uint32_t next_ = 0;
    bool t_seen_ = false;
    bool held_after_done_ = false;
};

// The DVD module state fresh, the update root and the reset line in a
// scratch folder, the pipe captured.
class DvdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dvd_link = DvdLinkState{};
        dvd_transfer = DvdTransfer{};
        RGST_OFFSET = 0xBFFE8000;
        dvd_link.sdram_base = 0xA0000000;
        saved_root_ = USB_PATCH;
        USB_PATCH = root.path.c_str();
        saved_reset_ = dvd_reset_line_path;
        // The line is rewritten (truncated) on every sync burst; on ext4
        // each truncation of a written file flushes it, so a silent chip's
        // thousands of bursts would take half a minute.  tmpfs has no such
        // cost.
        char shm[] = "/dev/shm/dvd_test.XXXXXX";
        if (mkdtemp(shm) != nullptr) shm_dir_ = shm;
        reset_path = (shm_dir_.empty() ? root.path : shm_dir_) + "/reset8288";
        FILE* f = fopen(reset_path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
        dvd_reset_line_path = reset_path.c_str();
        saved_res_ = dvd_resource_dir;
        dvd_resource_dir = res.path.c_str();
    }
    void TearDown() override {
        if (dvd_link.port_fd > 0) port.close(dvd_link.port_fd);
        dvd_link = DvdLinkState{};
        dvd_transfer = DvdTransfer{};
        USB_PATCH = saved_root_;
        dvd_reset_line_path = saved_reset_;
        dvd_resource_dir = saved_res_;
        if (!shm_dir_.empty()) {
            unlink(reset_path.c_str());
            rmdir(shm_dir_.c_str());
        }
    }
    void write_file(const std::string& name, const Bytes& content) { write_to(root / name, content); }
    void write_to(const std::string& path, const Bytes& content) {
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (!content.empty()) fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }
    // The port open at 115200 and the chip out of reset, in its boot ROM.
    void open_booted(FakeDvdChip& chip) {
        ASSERT_GT(UartInit(B115200), 0);
        SetResetLine("setio0");
        chip.poll_reset();
        SetResetLine("setio1");
        chip.poll_reset();
    }

    // The pipe's lines without the empty ones that texts ending in a
    // newline leave.
    std::vector<std::string> pipe_lines() {
        std::vector<std::string> r;
        for (auto& l : pipe.lines()) {
            if (!l.empty()) r.push_back(l);
        }
        return r;
    }

    TempDir root;
    TempDir res;  // the unit's built-in resources
    std::string reset_path;
    PipeCapture pipe;
    ScriptedSerial port;

  private:
    const char* saved_root_ = nullptr;
    const char* saved_reset_ = nullptr;
    const char* saved_res_ = nullptr;
    std::string shm_dir_;
};

inline Bytes patterned(size_t size, uint8_t seed = 1) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 8));
    return b;
}
