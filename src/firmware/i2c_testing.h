// For tests: a scripted I2C bus.  Every write and combined transfer is
// recorded as one line of text, "w RR VV..." for a write (the register and
// the data, in hex) and "r RR N" for the combined read of N bytes from
// register RR; "sleep S" for a wait and "open PATH" for an open.  Reads are
// answered by `on_read`, writes passed on to `on_write`; chosen transactions
// fail with ENXIO.
#pragma once

#include <errno.h>
#include <stdio.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "firmware/hdmi_i2c.h"
#include "firmware/i2c_io.h"

class ScriptedI2c : public I2cIo {
  public:
    static constexpr int kFd = 7;

    ScriptedI2c() : previous_(set_i2c_io(this)) { hdmi_i2c_fd = 0; }
    ~ScriptedI2c() override {
        set_i2c_io(previous_);
        hdmi_i2c_fd = 0;
    }

    // Bus transactions (writes and combined transfers) so far.
    size_t transactions() const { return transactions_; }
    // The log without the opens: what went over the bus, and the waits.
    std::vector<std::string> bus() const {
        std::vector<std::string> out;
        for (const auto& l : log) {
            if (l.compare(0, 5, "open ") != 0) out.push_back(l);
        }
        return out;
    }
    // The flash address last written to registers 5B, 5C and 5D.
    uint32_t flash_address() const { return regs_[0x5B] << 16 | regs_[0x5C] << 8 | regs_[0x5D]; }

    // I2cIo.
    int open(const char* path) override {
        log.push_back(std::string("open ") + path);
        if (!open_results.empty()) {
            int fd = open_results.front();
            open_results.erase(open_results.begin());
            if (fd < 0) errno = ENOENT;
            return fd;
        }
        return kFd;
    }
    int slave_force(int fd, unsigned long address) override {
        if (refuse_select) {
            errno = EINVAL;
            return -1;
        }
        if (fd == kFd) selected_ = address;
        return 0;
    }
    ssize_t write(int fd, const void* buf, size_t count) override {
        const auto* b = static_cast<const uint8_t*>(buf);
        std::string line = "w";
        for (size_t i = 0; i < count; ++i) line += " " + hex(b[i]);
        if (!begin(fd, line)) return -1;
        if (count == 2) regs_[b[0]] = b[1];
        if (on_write) on_write(b, count);
        return static_cast<ssize_t>(count);
    }
    int rdwr(int fd, struct i2c_rdwr_ioctl_data* data) override {
        // The one shape the bridge's reads have: the register, then the read.
        const struct i2c_msg* m = data->msgs;
        bool shape = data->nmsgs == 2 && m[0].addr == kHdmiSlaveAddress && m[0].flags == 0 &&
                     m[0].len == 1 && m[1].addr == kHdmiSlaveAddress && m[1].flags == I2C_M_RD;
        std::string line = shape ? "r " + hex(m[0].buf[0]) + " " + std::to_string(m[1].len)
                                 : "bad transfer";
        if (!begin(fd, line) || !shape) return -1;
        if (on_read) on_read(m[0].buf[0], m[1].buf, m[1].len);
        return 2;
    }
    void sleep_seconds(unsigned seconds) override {
        log.push_back("sleep " + std::to_string(seconds));
        if (on_sleep) on_sleep(seconds);
    }

    std::vector<std::string> log;
    std::vector<int> open_results;  // what the next opens return (then kFd)
    bool refuse_select = false;
    std::set<size_t> failing;  // transaction numbers (from 0) that fail
    // Fails the `nth` (from 1) transaction whose line starts with `prefix`.
    void fail_nth(const std::string& prefix, int nth) { fail_lines_.push_back({prefix, nth}); }
    bool absent = false;       // no slave answers at all
    // Fills a read's buffer (left as the caller had it otherwise).
    std::function<void(uint8_t reg, uint8_t* out, size_t n)> on_read;
    std::function<void(const uint8_t* bytes, size_t n)> on_write;
    std::function<void(unsigned seconds)> on_sleep;
    // Transactions not preceded by their own selection of the bridge.
    int unselected = 0;

  private:
    static std::string hex(uint8_t v) {
        char s[3];
        snprintf(s, sizeof(s), "%02X", v);
        return s;
    }
    // Records a transaction; false when it fails.
    bool begin(int fd, const std::string& line) {
        log.push_back(line);
        if (fd != kFd || selected_ != kHdmiSlaveAddress) ++unselected;
        selected_ = 0;
        size_t n = transactions_++;
        bool fails = absent || failing.count(n) != 0;
        for (auto& f : fail_lines_) {
            if (line.compare(0, f.prefix.size(), f.prefix) == 0 && --f.left == 0) fails = true;
        }
        if (fails) {
            errno = ENXIO;
            return false;
        }
        return true;
    }

    struct FailLine {
        std::string prefix;
        int left;
    };
    std::vector<FailLine> fail_lines_;
    I2cIo* previous_;
    unsigned long selected_ = 0;
    size_t transactions_ = 0;
    uint32_t regs_[256] = {};
};
