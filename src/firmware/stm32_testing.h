// For tests: a fake STM32 MCU on the scripted port.  It answers what the
// host writes: the version query with its version text (or a status frame,
// or nothing), the start frame with a page request, and each page frame
// with the next request until it reports completion, keeping the pages it
// received.  Also a builder of STM32 images and the fixture the flow's
// tests share (stand-in waits and properties, marker partition, pipe).
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/runstate.h"
#include "driver/testing.h"
#include "driver/zeqdata_testing.h"
#include "firmware/mcu_link.h"
#include "firmware/serial_testing.h"
#include "firmware/stm32.h"

using Bytes = std::vector<uint8_t>;

inline Bytes status_frame(uint16_t code) {
    uint8_t s1 = static_cast<uint8_t>(code >> 8), s2 = static_cast<uint8_t>(code);
    return {0x88, 0x55, 0x00, 0x03, 0xEA, s1, s2, static_cast<uint8_t>(0x03 ^ 0xEA ^ s1 ^ s2)};
}

inline Bytes version_frame(const std::string& text) {
    Bytes f = {0x88, 0x55, 0x00, static_cast<uint8_t>(text.size() + 1), 0xE0};
    f.insert(f.end(), text.begin(), text.end());
    f.push_back(0x5A);  // check byte: the reader drops it unseen
    return f;
}

// An image of `length` bytes (at least 2) with `version` at 0x280 (and
// `ext_version` at 0x2D00 when given), its last byte the one's complement
// of the sum, inside a buffer of `capacity` bytes filled with `fill`.
inline Bytes stm32_image(size_t length, const std::string& version, size_t capacity,
                         const std::string& ext_version = "", uint8_t fill = 0x3C) {
    Bytes b(capacity, fill);
    for (size_t i = 0; i < length; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    auto put = [&](size_t at, const std::string& s) {
        for (size_t i = 0; i <= s.size() && at + i < length; ++i) b[at + i] = i < s.size() ? s[i] : 0;
    };
    put(kStm32VersionOffset, version);
    if (!ext_version.empty()) put(kStm32VersionOffsetExt, ext_version);
    uint8_t sum = 0;
    for (size_t i = 0; i + 1 < length; ++i) sum = static_cast<uint8_t>(sum + b[i]);
    b[length - 1] = static_cast<uint8_t>(~sum);
    return b;
}

constexpr const char* kGoodVersion = "2020.09.28 14:00:00 NOR_93_932_S32P32F32_V1.00";

class FakeStm32 {
  public:
    enum class Version { Text, Status, Silent };

    explicit FakeStm32(ScriptedSerial& port) : port_(port) {
        port.on_write = [this](const Bytes& b) { receive(b); };
    }
    ~FakeStm32() { port_.on_write = nullptr; }
    FakeStm32(const FakeStm32&) = delete;
    FakeStm32& operator=(const FakeStm32&) = delete;

    // Replies to the version query.
    Version version_mode = Version::Silent;
    std::string version = kGoodVersion;
    // Pages it asks for; the page after which it reports `fail_code`
    // instead (-1: none); whether it switches percentages on.
    uint32_t pages = 1;
    int fail_after_page = -1;
    uint16_t fail_code = 0;
    bool percent = true;
    // Silent after the start phase (no page is ever asked for).
    bool stall = false;

    int enters = 0, starts = 0, leaves = 0, version_requests = 0;
    std::map<uint16_t, Bytes> flash;  // page number -> the 256 bytes received
    std::vector<uint16_t> served;     // page numbers in the order received
    std::vector<Bytes> bad_frames;    // page frames whose check or counts are wrong

    // The flash as the pages rebuild it.
    Bytes image() const {
        Bytes all;
        for (const auto& p : flash) all.insert(all.end(), p.second.begin(), p.second.end());
        return all;
    }

  private:
    void receive(const Bytes& b) {
        if (b.size() == kMcuCommandFrameSize) return command(b[4], b[5], b[6]);
        if (b.size() == kMcuPageFrameSize && b[4] == 0xEC) return page(b);
    }
    void command(uint8_t cmd, uint8_t a1, uint8_t a2) {
        if (cmd == 0x01 && a1 == 0xAA && a2 == 0x56) ++enters;
        if (cmd == 0xEB && a1 == 0x00 && a2 == 0x00) ++leaves;
        if (cmd == 0x01 && a1 == 0x00 && a2 == 0x00) {
            ++version_requests;
            if (version_mode == Version::Text) {
                port_.send_after_ms(3, version_frame(version));
                port_.send({0x00});
            } else if (version_mode == Version::Status) {
                port_.send_after_ms(3, status_frame(0xF003));
            }
        }
        if (cmd == 0xEB && a1 == 0x00 && a2 == 0x01) {
            ++starts;
            // The request that ends the start phase is not answered: it is
            // asked again.
            port_.send_after_ms(2, status_frame(0x0000));
            if (stall) return;
            if (percent) port_.send_after_ms(1, status_frame(0xF006));
            port_.send_after_ms(1, status_frame(0x0000));
        }
    }
    void page(const Bytes& b) {
        uint16_t number = static_cast<uint16_t>(b[5] << 8 | b[6]);
        uint16_t count = static_cast<uint16_t>(b[7] << 8 | b[8]);
        uint8_t check = 0;
        for (size_t i = 2; i < 265; ++i) check ^= b[i];
        if (check != b[265] || b[2] != 0x01 || b[3] != 0x05 || count != pages) bad_frames.push_back(b);
        flash[number] = Bytes(b.begin() + 9, b.begin() + 265);
        served.push_back(number);
        if (static_cast<int>(number) == fail_after_page) {
            port_.send_after_ms(1, status_frame(fail_code));
        } else if (number + 1u < pages) {
            port_.send_after_ms(1, status_frame(static_cast<uint16_t>(number + 1)));
        } else {
            port_.send_after_ms(1, status_frame(0xF005));
        }
    }
    ScriptedSerial& port_;
};

// Stand-in waits and properties, a marker partition, the pipe captured,
// the update root in a scratch folder, local time in UTC.
class McuFlowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mcu_link = McuLinkState{};
        stm32_last_percent = 0;
        recoveryversion = 101;
        is_spiusbblk = 0;
        mcu_updated = 0;
        mcu_fw_type = 0;
        saved_root_ = USB_PATCH;
        USB_PATCH = root.path.c_str();
        props().clear();
        sleeps().clear();
        saved_services_ = mcu_flow_services;
        mcu_flow_services = {fake_get, fake_set, fake_sleep};
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        mcu_flow_services = saved_services_;
        USB_PATCH = saved_root_;
        mcu_link = McuLinkState{};
    }

    static std::map<std::string, std::string>& props() {
        static std::map<std::string, std::string> p;
        return p;
    }
    static std::vector<unsigned>& sleeps() {
        static std::vector<unsigned> s;
        return s;
    }
    static int fake_get(const char* key, char* value, const char* def) {
        auto it = props().find(key);
        snprintf(value, 92, "%s", it != props().end() ? it->second.c_str() : def);
        return 0;
    }
    static int fake_set(const char* key, const char* value) {
        props()[key] = value;
        return 0;
    }
    static void fake_sleep(unsigned s) { sleeps().push_back(s); }

    TempDir root;
    ZeqdataImage zeqdata;
    PipeCapture pipe;
    ScriptedSerial port;

  private:
    McuFlowServices saved_services_{};
    const char* saved_root_ = nullptr;
};
