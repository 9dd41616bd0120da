// For tests: a scripted peer on the serial port, with a virtual clock.
// The peer's bytes are queued with their arrival times; readiness waits
// move the clock to the next arrival or by the whole window, pauses move it
// by the pause, and every write is recorded with the time it was made.
// Opening hands out the slave side of a fresh pseudo-terminal, so that the
// terminal attributes the code sets are real and can be read back.
#pragma once

#include <errno.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "firmware/serial_io.h"

// Whether a terminal here keeps the speed at all (an emulated ARM host
// translates only part of the table).
inline bool terminal_holds(speed_t speed) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
    struct termios t;
    bool held = tcgetattr(slave, &t) == 0;
    if (held) {
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
        held = tcsetattr(slave, TCSANOW, &t) == 0 && tcgetattr(slave, &t) == 0 &&
               cfgetospeed(&t) == speed && cfgetispeed(&t) == speed;
    }
    ::close(master);
    ::close(slave);
    return held;
}

class ScriptedSerial : public SerialIo {
  public:
    using Bytes = std::vector<uint8_t>;
    struct Write {
        int64_t at_us;
        Bytes bytes;
    };

    // An odd start, so that the millisecond rounding of the windows shows.
    static constexpr int64_t kStartUs = 1700000000LL * 1000000 + 999600;

    ScriptedSerial() : previous_(set_serial_io(this)) {}
    ~ScriptedSerial() override {
        set_serial_io(previous_);
        for (const auto& p : ptys_) {
            if (p.master >= 0) ::close(p.master);
            if (p.slave_open) ::close(p.slave);
        }
    }

    // Bytes that follow the last queued ones (or now) back to back, each
    // taking `byte_us`.
    void send(const Bytes& bytes) { send_after_us(0, bytes); }
    // The same after a quiet gap.
    void send_after_ms(int64_t gap_ms, const Bytes& bytes) { send_after_us(gap_ms * 1000, bytes); }
    void send_after_us(int64_t gap_us, const Bytes& bytes) {
        int64_t t = (incoming_.empty() ? now_us : std::max(now_us, incoming_.back().at_us)) + gap_us;
        for (uint8_t b : bytes) {
            t += byte_us;
            incoming_.push_back({t, b, false});
        }
    }
    // A read that fails (after the port said it was readable), next in line.
    void fail_read() { incoming_.push_back({incoming_.empty() ? now_us : incoming_.back().at_us, 0, true}); }
    size_t pending() const { return incoming_.size(); }

    // All bytes written, in order.
    Bytes written() const {
        Bytes all;
        for (const auto& w : writes) all.insert(all.end(), w.bytes.begin(), w.bytes.end());
        return all;
    }
    int64_t elapsed_ms() const { return (now_us - kStartUs) / 1000; }

    // SerialIo.
    int open(const char* path) override {
        opened.push_back(path);
        if (refuse_open) {
            errno = ENOENT;
            return -1;
        }
        Pty p;
        if (openpty(&p.master, &p.slave, nullptr, nullptr, nullptr) != 0) return -1;
        ptys_.push_back(p);
        return p.slave;
    }
    int close(int fd) override {
        closed.push_back(fd);
        for (auto& p : ptys_) {
            if (p.slave_open && p.slave == fd) {
                // Both sides go: a link that is reopened on every attempt
                // would otherwise hold hundreds of terminals.
                p.slave_open = false;
                ::close(p.master);
                p.master = -1;
                return ::close(fd);
            }
        }
        errno = EBADF;
        return -1;
    }
    int wait_readable(int, long usec) override {
        if (!incoming_.empty() && incoming_.front().at_us <= now_us + usec) {
            now_us = std::max(now_us, incoming_.front().at_us);
            return 1;
        }
        now_us += usec;
        if (on_time) on_time();
        return 0;
    }
    ssize_t read(int, void* buf, size_t count) override {
        if (incoming_.empty()) return 0;
        if (incoming_.front().fails) {
            incoming_.pop_front();
            errno = EIO;
            return -1;
        }
        now_us = std::max(now_us, incoming_.front().at_us);
        size_t n = 0;
        auto* out = static_cast<uint8_t*>(buf);
        while (n < count && !incoming_.empty() && !incoming_.front().fails &&
               incoming_.front().at_us <= now_us) {
            out[n++] = incoming_.front().byte;
            incoming_.pop_front();
        }
        return static_cast<ssize_t>(n);
    }
    ssize_t write(int, const void* buf, size_t count) override {
        const auto* in = static_cast<const uint8_t*>(buf);
        writes.push_back({now_us, Bytes(in, in + count)});
        if (on_write) on_write(writes.back().bytes);
        return static_cast<ssize_t>(count);
    }
    void now(struct timeval* tv) override {
        tv->tv_sec = static_cast<time_t>(now_us / 1000000);
        tv->tv_usec = static_cast<suseconds_t>(now_us % 1000000);
    }
    void pause_us(long usec) override {
        now_us += usec;
        if (on_time) on_time();
    }

    int64_t now_us = kStartUs;
    int64_t byte_us = 87;  // one byte at 115200 bits per second
    bool refuse_open = false;
    std::vector<std::string> opened;
    std::vector<int> closed;
    std::vector<Write> writes;
    // Called after each write, for peers that answer what they receive.
    std::function<void(const Bytes&)> on_write;
    // Called after each pause and each readiness wait that found nothing,
    // for peers that watch something besides the port.
    std::function<void()> on_time;

  private:
    struct Incoming {
        int64_t at_us;
        uint8_t byte;
        bool fails;
    };
    struct Pty {
        int master = -1, slave = -1;
        bool slave_open = true;
    };
    SerialIo* previous_;
    std::deque<Incoming> incoming_;
    std::vector<Pty> ptys_;
};
