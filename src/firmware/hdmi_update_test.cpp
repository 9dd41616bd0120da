#include "firmware/hdmi_update.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <android-base/file.h>
#include <gtest/gtest.h>

#include "driver/pipe.h"
#include "driver/runstate.h"
#include "driver/testing.h"
#include "firmware/hdmi_i2c.h"
#include "firmware/i2c_testing.h"

namespace {

using Lines = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

constexpr size_t kFlashSize = 1024 * 1024;

// The bridge as these tests picture it: the chip id, bank 0x90's register
// 02, and a NOR flash (the erase sets every byte to 0xFF, programming ANDs
// the 16 bytes given to register 59 in at the address of registers 5B to
// 5D) read through register 5F.
struct TestBridge {
    ScriptedI2c bus;
    Bytes flash = Bytes(kFlashSize, 0xFF);
    uint8_t id_high = 0x16, id_low = 0x05, reg02 = 0x25;
    int flip_at = -1;  // a byte that reads back wrong
    // How many seconds of waits an erase keeps the flash busy; programming
    // meanwhile is lost.  A healthy erase is over at once.
    unsigned erase_seconds = 0;
    unsigned busy = 0;

    TestBridge() {
        bus.on_sleep = [this](unsigned s) { busy = busy > s ? busy - s : 0; };
        bus.on_write = [this](const uint8_t* b, size_t n) {
            if (n == 17 && b[0] == 0x59) std::copy(b + 1, b + 17, pending);
            if (n == 2 && b[0] == 0x5A && b[1] == 0x83) {
                std::fill(flash.begin(), flash.end(), 0xFF);
                busy = erase_seconds;
            }
            if (n == 2 && b[0] == 0x5E && b[1] == 0xE0 && busy == 0) {
                for (size_t i = 0; i < 16; ++i) {
                    size_t at = bus.flash_address() + i;
                    if (at < flash.size()) flash[at] &= pending[i];
                }
            }
        };
        bus.on_read = [this](uint8_t reg, uint8_t* out, size_t n) {
            if (reg == 0x00) out[0] = id_high;
            if (reg == 0x01) out[0] = id_low;
            if (reg == 0x02) out[0] = reg02;
            if (reg != 0x5F) return;
            for (size_t i = 0; i < n; ++i) {
                size_t at = bus.flash_address() + i;
                out[i] = at < flash.size() ? flash[at] : 0xFF;
                if (static_cast<int>(at) == flip_at) out[i] ^= 0x01;
            }
        };
    }
    uint8_t pending[16] = {};
};

std::string hex(uint8_t v) {
    char s[3];
    snprintf(s, sizeof(s), "%02X", v);
    return s;
}
std::string w(uint8_t reg, uint8_t value) { return "w " + hex(reg) + " " + hex(value); }
// What the pipe helpers write for a message and a coded message.
std::string ui(const std::string& s) { return "ui_print " + s + "\nui_print \n"; }
std::string zq(const std::string& s) { return "zeqprint 8 " + s + "\nzeqprint 8 \n"; }
const std::string kFailEnd =
        "fmenu update V6911C firmware(fail)\n" + zq("update 6911c  firmware fail!\n");

void add(Lines* to, const Lines& more) { to->insert(to->end(), more.begin(), more.end()); }

// The sequences, register by register.
Lines prologue(uint8_t reg02) {
    return {w(0xFF, 0x80), w(0xEE, 0x01), w(0xFF, 0x90), "r 02 1", w(0x02, reg02 & 0xDF),
            w(0x02, reg02 | 0x20), w(0xFF, 0x80), w(0x5A, 0x86), w(0x5A, 0x82)};
}
Lines address(uint32_t a) { return {w(0x5B, a >> 16), w(0x5C, (a >> 8) & 0xFF), w(0x5D, a & 0xFF)}; }
Lines read_chunk(uint32_t a, int n) {
    Lines l = {w(0x5E, 0x6F), w(0x5A, 0xA2), w(0x5A, 0x82)};
    add(&l, address(a));
    add(&l, {w(0x5A, 0x92), w(0x5A, 0x82), w(0x58, 0x01), "r 5F " + std::to_string(n)});
    return l;
}
Lines write_chunk(uint32_t a, const Bytes& data) {
    Lines l = {w(0x5A, 0x86), w(0x5A, 0x82), w(0x5E, 0xEF), w(0x5A, 0xA2), w(0x5A, 0x82), w(0x58, 0x01)};
    std::string d = "w 59";
    for (uint8_t b : data) d += " " + hex(b);
    l.push_back(d);
    add(&l, address(a));
    add(&l, {w(0x5E, 0xE0), w(0x5A, 0x92), w(0x5A, 0x82)});
    return l;
}
const Lines kWriteEnd = {w(0x5A, 0x8A), w(0x5A, 0x82)};
const Lines kChipId = {w(0xFF, 0x80), w(0xEE, 0x01), w(0xFF, 0xA0), "r 00 1", "r 01 1"};
const Lines kConfig = {w(0xFF, 0x80), w(0xEE, 0x01), w(0x5A, 0x82), w(0x5E, 0xC0),
                       w(0x58, 0x00), w(0x59, 0x51), w(0x5A, 0x92), w(0x5A, 0x82)};
const Lines kErase = {w(0xFF, 0x80), w(0xEE, 0x01), w(0x5A, 0x82), w(0x5A, 0x86), w(0x5A, 0x82),
                      w(0x5B, 0x00), w(0x5C, 0x00), w(0x5D, 0x00), w(0x5A, 0x83), w(0x5A, 0x82),
                      "sleep 1"};

Bytes key_pattern() {
    Bytes key(kHdmiKeyLength);
    for (int i = 0; i < kHdmiKeyLength; ++i) key[i] = static_cast<uint8_t>(0x30 + i * 5);
    return key;
}
// File bytes that are never 0xFF, so that any 0xFF on the bus is padding.
Bytes firmware(size_t length) {
    Bytes f(length);
    for (size_t i = 0; i < length; ++i) f[i] = static_cast<uint8_t>((i * 7 + i / 251) % 0xFF);
    return f;
}

class HdmiUpdate : public testing::Test {
  public:
    void SetUp() override {
        saved_root_ = USB_PATCH;
        saved_str_ = used_str;
        USB_PATCH = root_.path.c_str();
        used_str = qmvstr_en;
        menu_index = 0;
        key_ = key_pattern();
        new_bridge();
    }
    // A bridge holding the key (the previous one goes first: each puts its
    // bus in place of the one before).
    TestBridge& new_bridge() {
        bridge_.reset();
        bridge_.reset(new TestBridge);
        std::copy(key_.begin(), key_.end(), bridge_->flash.begin() + kHdmiKeyAddress);
        return *bridge_;
    }
    void TearDown() override {
        USB_PATCH = saved_root_;
        used_str = saved_str_;
        bridge_.reset();
    }
    void put_file(const Bytes& content) {
        unlink((root_ / kHdmiFirmwareName).c_str());  // whatever a case left there
        ASSERT_TRUE(android::base::WriteStringToFile(std::string(content.begin(), content.end()),
                                                     root_ / kHdmiFirmwareName));
    }
    int run() {
        testing::internal::CaptureStdout();
        int result = CheckAndUpdate6911C();
        stdout_ = testing::internal::GetCapturedStdout();
        return result;
    }
    bool sent(const std::string& line) {
        Lines b = bridge_->bus.bus();
        return std::find(b.begin(), b.end(), line) != b.end();
    }
    bool key_kept() {
        return std::equal(key_.begin(), key_.end(), bridge_->flash.begin() + kHdmiKeyAddress);
    }

    TempDir root_;
    std::unique_ptr<TestBridge> bridge_;
    PipeCapture pipe_;
    Bytes key_;
    std::string stdout_;
    const char* saved_root_;
    const char* const* saved_str_;
};

TEST_F(HdmiUpdate, A17ByteFileGoesOverTheBusAsTheSequencesGiveIt) {
    Bytes file = firmware(17);
    put_file(file);
    bridge_->reg02 = 0x25;
    ASSERT_EQ(run(), 0);

    Lines expected = kChipId;
    add(&expected, kConfig);
    add(&expected, prologue(0x25));
    for (int k = 0; k < 17; ++k) add(&expected, read_chunk(0x6000 + 16 * k, 16));
    add(&expected, read_chunk(0x6110, 14));
    add(&expected, kErase);
    add(&expected, prologue(0x25));
    add(&expected, write_chunk(0, Bytes(file.begin(), file.begin() + 16)));
    Bytes last(16, 0xFF);
    last[0] = file[16];
    add(&expected, write_chunk(0x10, last));
    add(&expected, kWriteEnd);
    add(&expected, prologue(0x25));
    add(&expected, read_chunk(0, 16));
    add(&expected, read_chunk(0x10, 1));
    add(&expected, prologue(0x25));
    for (int k = 0; k < 17; ++k) {
        add(&expected, write_chunk(0x6000 + 16 * k, Bytes(key_.begin() + 16 * k, key_.begin() + 16 * k + 16)));
    }
    Bytes tail(key_.begin() + 272, key_.end());
    tail.push_back(0xFF);
    tail.push_back(0xFF);
    add(&expected, write_chunk(0x6110, tail));
    add(&expected, kWriteEnd);
    EXPECT_EQ(bridge_->bus.bus(), expected);
    EXPECT_EQ(bridge_->bus.unselected, 0);
    EXPECT_EQ(bridge_->bus.log.front(), "open /dev/i2c-0");
    EXPECT_EQ(std::count(bridge_->bus.log.begin(), bridge_->bus.log.end(), "open /dev/i2c-0"), 1);

    std::string steps;
    for (const char* step : {"CheckChipId", "Config", "ReadKey", "BlockErase", "FirmWareWrite",
                             "ReadFirmware", "KeyWrite", "end"}) {
        steps += ui(std::string("update 6911c    ") + step + "  \n");
    }
    EXPECT_EQ(pipe_.text(), "addmenu update V6911C firmware ...\n" + steps +
                                    "fmenu update V6911C firmware(OK)\n" +
                                    ui("update 6911c firmware ok!\n"));
    EXPECT_EQ(stdout_, root_ / kHdmiFirmwareName + " length 17\nCheckAndUpdate6911C checkid ok; \n");
}

// A file that covers the key area: the firmware pass leaves the key bytes
// erased, the key pass leaves the file's bytes after the key alone, so the
// flash ends as the file with the old key in its place.
TEST_F(HdmiUpdate, TheOldKeyLandsExactlyAndNoFirmwareByteIsDamaged) {
    Bytes file = firmware(0x6200 + 5);
    put_file(file);
    ASSERT_EQ(run(), 0);

    Bytes expected = file;
    std::copy(key_.begin(), key_.end(), expected.begin() + kHdmiKeyAddress);
    expected.resize(kFlashSize, 0xFF);
    EXPECT_EQ(bridge_->flash, expected);

    // The firmware chunk at 0x6110: 14 erased key bytes, then the file's.
    Bytes at6110(16, 0xFF);
    at6110[14] = file[0x611E];
    at6110[15] = file[0x611F];
    Lines chunk = write_chunk(0x6110, at6110);
    Lines bus = bridge_->bus.bus();
    EXPECT_NE(std::search(bus.begin(), bus.end(), chunk.begin(), chunk.end()), bus.end());
}

TEST_F(HdmiUpdate, AFileOfOneMebibyteIsWrittenWholeAndOneByteMoreIsRefused) {
    Bytes file = firmware(kFlashSize);
    put_file(file);
    ASSERT_EQ(run(), 0);
    Bytes expected = file;
    std::copy(key_.begin(), key_.end(), expected.begin() + kHdmiKeyAddress);
    EXPECT_EQ(bridge_->flash, expected);
    Lines bus = bridge_->bus.bus();
    // 65,536 firmware chunks and 18 key chunks.
    EXPECT_EQ(std::count_if(bus.begin(), bus.end(),
                            [](const std::string& l) { return l.size() > 8 && l.compare(0, 5, "w 59 ") == 0; }),
              65536 + 18);

    TestBridge& second = new_bridge();
    file.push_back(0);
    put_file(file);
    pipe_.clear();
    EXPECT_EQ(run(), -1);
    // Only the chip id went over the bus.
    EXPECT_EQ(second.bus.bus(), kChipId);
    EXPECT_NE(pipe_.text().find(zq("update 6911c no buffer \n")), std::string::npos);
}

TEST_F(HdmiUpdate, FailuresBeforeTheEraseLeaveTheBridgeAsItWas) {
    struct Case {
        const char* name;
        std::function<void(HdmiUpdate*)> setup;
        const char* message;
    } cases[] = {
            {"chip id 0x1606", [](HdmiUpdate* t) { t->bridge_->id_low = 0x06; },
             "update 6911c CheckChipId error \n"},
            {"no bridge answers", [](HdmiUpdate* t) { t->bridge_->bus.absent = true; },
             "update 6911c CheckChipId error \n"},
            {"no bus", [](HdmiUpdate* t) { t->bridge_->bus.open_results = {-1, -1, -1, -1}; },
             "update 6911c CheckChipId error \n"},
            {"no file", [](HdmiUpdate* t) { unlink((t->root_ / kHdmiFirmwareName).c_str()); },
             "update 6911c no buffer \n"},
            {"empty file", [](HdmiUpdate* t) { t->put_file({}); }, "update 6911c no buffer \n"},
            {"a link to a file",
             [](HdmiUpdate* t) {
                 std::string f = t->root_ / kHdmiFirmwareName;
                 rename(f.c_str(), (t->root_ / "real.bin").c_str());
                 symlink("real.bin", f.c_str());
             },
             "update 6911c no buffer \n"},
            {"a FIFO", [](HdmiUpdate* t) {
                 std::string f = t->root_ / kHdmiFirmwareName;
                 unlink(f.c_str());
                 mkfifo(f.c_str(), 0644);
             },
             "update 6911c no buffer \n"},
            {"configuration write fails", [](HdmiUpdate* t) { t->bridge_->bus.fail_nth("w 5E C0", 1); },
             "6911c i2c transfer fail!\n"},
            {"key read fails", [](HdmiUpdate* t) { t->bridge_->bus.fail_nth("r 5F", 7); },
             "6911c i2c transfer fail!\n"},
            {"key prologue's read fails", [](HdmiUpdate* t) { t->bridge_->bus.fail_nth("r 02", 1); },
             "6911c i2c transfer fail!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        new_bridge();
        pipe_.clear();
        menu_index = 0;
        put_file(firmware(100));
        c.setup(this);
        Bytes before = bridge_->flash;
        EXPECT_EQ(run(), -1);
        EXPECT_FALSE(sent(w(0x5A, 0x83)));
        EXPECT_FALSE(sent(w(0x5E, 0xE0)));
        EXPECT_EQ(bridge_->flash, before);
        std::string text = pipe_.text();
        EXPECT_NE(text.find(zq(c.message)), std::string::npos) << text;
        EXPECT_NE(text.find(kFailEnd), std::string::npos);
        EXPECT_EQ(text.find("firmware ok"), std::string::npos);
        EXPECT_EQ(stdout_.find("checkid ok"), std::string::npos);
    }
}

// Once the erase has been sent, the key is written back whatever fails
// after it, and the result says what failed.
TEST_F(HdmiUpdate, AfterTheEraseTheKeyIsAlwaysWrittenBack) {
    struct Case {
        const char* name;
        std::function<void(TestBridge*)> setup;
        const char* message;
    } cases[] = {
            {"erase command fails", [](TestBridge* b) { b->bus.fail_nth("w 5A 83", 1); },
             "6911c i2c transfer fail!\n"},
            {"a firmware chunk's data fails", [](TestBridge* b) { b->bus.fail_nth("w 59 ", 3); },
             "6911c i2c transfer fail!\n"},
            {"a firmware chunk's address fails", [](TestBridge* b) { b->bus.fail_nth("w 5D", 20); },
             "6911c i2c transfer fail!\n"},
            {"a read-back fails", [](TestBridge* b) { b->bus.fail_nth("r 5F", 18 + 2); },
             "6911c i2c transfer fail!\n"},
            {"a read-back differs", [](TestBridge* b) { b->flip_at = 0x20; }, "6911c verify fail!\n"},
            {"the key write-back fails once",
             [](TestBridge* b) { b->bus.fail_nth("w 5A 8A", 2); }, "6911c i2c transfer fail!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestBridge& bridge = new_bridge();
        c.setup(&bridge);
        pipe_.clear();
        menu_index = 0;
        put_file(firmware(0x40));
        EXPECT_EQ(run(), -1);
        EXPECT_TRUE(std::equal(key_.begin(), key_.end(), bridge.flash.begin() + kHdmiKeyAddress));
        std::string text = pipe_.text();
        EXPECT_NE(text.find(ui("update 6911c    KeyWrite  \n")), std::string::npos);
        EXPECT_NE(text.find(zq(c.message)), std::string::npos) << text;
        EXPECT_NE(text.find(kFailEnd), std::string::npos);
        EXPECT_EQ(text.find("update 6911c    end"), std::string::npos);
    }
}

// An erase that outlasts the wait after it: nothing the update wrote holds,
// so it fails, and the key goes back again once the erase is over.  A key
// write that keeps failing is given up after its tries.
TEST_F(HdmiUpdate, AKeyLostToASlowEraseIsWrittenAgain) {
    TestBridge& slow = new_bridge();
    slow.erase_seconds = 3;
    put_file(firmware(0x40));
    EXPECT_EQ(run(), -1);
    EXPECT_NE(pipe_.text().find(zq("6911c verify fail!\n")), std::string::npos);
    EXPECT_TRUE(key_kept());
    Lines bus = slow.bus.bus();
    EXPECT_EQ(std::count(bus.begin(), bus.end(), "sleep 1"), 3);  // the erase's, then two before rewrites
    EXPECT_NE(stdout_.find("6911c key not in place, writing it again"), std::string::npos);

    TestBridge& stuck = new_bridge();
    stuck.erase_seconds = 100;
    put_file(firmware(0x40));
    EXPECT_EQ(run(), -1);
    EXPECT_FALSE(key_kept());
    bus = stuck.bus.bus();
    EXPECT_EQ(std::count(bus.begin(), bus.end(), "sleep 1"), 1 + 3);
}

// The key area reads erased after the firmware pass whatever the file holds
// there (the file of the key test above passes); the bytes just outside it
// are compared.
TEST_F(HdmiUpdate, TheReadBackComparesRightUpToTheKeyArea) {
    for (int at : {0x5FFF, 0x611E}) {
        SCOPED_TRACE(at);
        new_bridge().flip_at = at;
        put_file(firmware(0x6200));
        pipe_.clear();
        EXPECT_EQ(run(), -1);
        EXPECT_NE(pipe_.text().find(zq("6911c verify fail!\n")), std::string::npos);
        EXPECT_TRUE(key_kept());
    }
}

TEST(HdmiFirmwareFile, ReadWholeUpToTheLimit) {
    TempDir dir;
    std::string f = dir / "fw.bin";
    Bytes buffer(32, 0xAA);
    struct Case {
        size_t length;
        int result;
    } cases[] = {{1, 1}, {31, 31}, {32, 32}, {33, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Bytes content = firmware(c.length);
        ASSERT_TRUE(android::base::WriteStringToFile(std::string(content.begin(), content.end()), f));
        chmod(f.c_str(), 0444);
        testing::internal::CaptureStdout();
        EXPECT_EQ(ReadFileToBuffer(f.c_str(), buffer.data(), 32), c.result);
        std::string out = testing::internal::GetCapturedStdout();
        if (c.result > 0) {
            EXPECT_TRUE(std::equal(content.begin(), content.end(), buffer.begin()));
            EXPECT_EQ(out, f + " length " + std::to_string(c.length) + "\n");
        } else {
            EXPECT_EQ(out, "");
        }
        unlink(f.c_str());
    }
}

}  // namespace
