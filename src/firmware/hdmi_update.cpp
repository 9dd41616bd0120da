#include "firmware/hdmi_update.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <new>

#include "base/file.h"

#include "driver/pipe.h"
#include "driver/runstate.h"
#include "driver/update_files.h"
#include "firmware/hdmi_i2c.h"
#include "firmware/i2c_io.h"

namespace {

constexpr int kChunk = 16;
constexpr uint32_t kKeyEnd = kHdmiKeyAddress + kHdmiKeyLength;  // 0x611E

struct RegWrite {
    uint8_t reg, value;
};

int write_regs(std::initializer_list<RegWrite> sequence) {
    for (const RegWrite& w : sequence) {
        if (HDMI_WriteI2C_Byte(w.reg, w.value) != 0) return -1;
    }
    return 0;
}

uint8_t high(uint32_t a) { return static_cast<uint8_t>(a >> 16); }
uint8_t middle(uint32_t a) { return static_cast<uint8_t>(a >> 8); }
uint8_t low(uint32_t a) { return static_cast<uint8_t>(a); }

// Bank 0x90's register 02: bit 5 cleared, then set, both from the one value
// read.
int prologue() {
    if (write_regs({{0xFF, 0x80}, {0xEE, 0x01}, {0xFF, 0x90}}) != 0) return -1;
    uint8_t v = 0;
    if (HDMI_ReadI2C_ByteN(0x02, &v, 1) != 1) return -1;
    return write_regs({{0x02, static_cast<uint8_t>(v & 0xDF)},
                       {0x02, static_cast<uint8_t>(v | 0x20)},
                       {0xFF, 0x80},
                       {0x5A, 0x86},
                       {0x5A, 0x82}});
}

int read_chunk(uint32_t a, uint8_t* out, int n) {
    if (write_regs({{0x5E, 0x6F}, {0x5A, 0xA2}, {0x5A, 0x82}, {0x5B, high(a)}, {0x5C, middle(a)},
                    {0x5D, low(a)}, {0x5A, 0x92}, {0x5A, 0x82}, {0x58, 0x01}}) != 0) {
        return -1;
    }
    return HDMI_ReadI2C_ByteN(0x5F, out, n) == 1 ? 0 : -1;
}

int write_chunk(uint32_t a, const uint8_t* data) {
    if (write_regs({{0x5A, 0x86}, {0x5A, 0x82}, {0x5E, 0xEF}, {0x5A, 0xA2}, {0x5A, 0x82},
                    {0x58, 0x01}}) != 0 ||
        HDMI_WriteI2C_ByteN(0x59, data, kChunk) != 1) {
        return -1;
    }
    return write_regs({{0x5B, high(a)}, {0x5C, middle(a)}, {0x5D, low(a)}, {0x5E, 0xE0},
                       {0x5A, 0x92}, {0x5A, 0x82}});
}

int write_end() { return write_regs({{0x5A, 0x8A}, {0x5A, 0x82}}); }

bool in_key(uint32_t a) { return a >= kHdmiKeyAddress && a < kKeyEnd; }

int chunks_of(int length) { return length <= 0 ? 0 : (length + kChunk - 1) / kChunk; }

constexpr const char* kTransferFail = "6911c i2c transfer fail!\n";
constexpr const char* kVerifyFail = "6911c verify fail!\n";

}  // namespace

int ReadFileToBuffer(const char* path, uint8_t* buffer, int max) {
    int fd = open_update_file(path);
    if (fd < 1) {
        if (fd == 0) close(fd);
        return 0;
    }
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0 || end > max || lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return 0;
    }
    int length = static_cast<int>(end);
    printf("%s length %d\n", path, length);
    const bool read = base::ReadFully(fd, buffer, static_cast<size_t>(length));
    close(fd);
    return read ? length : 0;
}

int ReadKey(uint8_t* key) {
    if (prologue() != 0) return -1;
    for (int k = 0; k * kChunk < kHdmiKeyLength; ++k) {
        int n = std::min(kChunk, kHdmiKeyLength - k * kChunk);
        if (read_chunk(kHdmiKeyAddress + k * kChunk, key + k * kChunk, n) != 0) return -1;
    }
    return 0;
}

int BlockErase() {
    int result = write_regs({{0xFF, 0x80}, {0xEE, 0x01}, {0x5A, 0x82}, {0x5A, 0x86}, {0x5A, 0x82},
                             {0x5B, 0x00}, {0x5C, 0x00}, {0x5D, 0x00}, {0x5A, 0x83},
                             {0x5A, 0x82}});
    // Also after a failure: the erase may have started, and nothing should
    // reach the flash while it runs.
    i2c_io().sleep_seconds(1);
    return result;
}

int FirmWareWrite(const uint8_t* buffer, int length) {
    if (prologue() != 0) return -1;
    for (int k = 0; k < chunks_of(length); ++k) {
        uint32_t a = static_cast<uint32_t>(k) * kChunk;
        uint8_t chunk[kChunk];
        int n = std::min(kChunk, length - k * kChunk);
        memcpy(chunk, buffer + a, static_cast<size_t>(n));
        memset(chunk + n, 0xFF, static_cast<size_t>(kChunk - n));
        for (int i = 0; i < kChunk; ++i) {
            if (in_key(a + i)) chunk[i] = 0xFF;
        }
        if (write_chunk(a, chunk) != 0) return -1;
    }
    return write_end();
}

int ReadFirmware(const uint8_t* expected, int length) {
    if (prologue() != 0) return -1;
    for (int k = 0; k < chunks_of(length); ++k) {
        uint32_t a = static_cast<uint32_t>(k) * kChunk;
        uint8_t chunk[kChunk];
        int n = std::min(kChunk, length - k * kChunk);
        if (read_chunk(a, chunk, n) != 0) return -1;
        for (int i = 0; i < n; ++i) {
            if (!in_key(a + i) && chunk[i] != expected[a + i]) return 1;
        }
    }
    return 0;
}

int KeyWrite(const uint8_t* key, int length) {
    if (prologue() != 0) return -1;
    for (int k = 0; k < chunks_of(length); ++k) {
        uint8_t chunk[kChunk];
        int n = std::min(kChunk, length - k * kChunk);
        memcpy(chunk, key + k * kChunk, static_cast<size_t>(n));
        memset(chunk + n, 0xFF, static_cast<size_t>(kChunk - n));
        if (write_chunk(kHdmiKeyAddress + k * kChunk, chunk) != 0) return -1;
    }
    return write_end();
}

namespace {

constexpr int kKeyRewrites = 3;

bool key_holds(const uint8_t* key) {
    uint8_t back[kHdmiKeyLength];
    return ReadKey(back) == 0 && memcmp(back, key, kHdmiKeyLength) == 0;
}

// After a failed update the erase may still have been running when the key
// went back (the bridge reports no busy state), and then the key is gone
// from the only place that had it.  So a failed update reads the key area
// back and writes the key again, a second apart, until it holds.  A
// successful update has shown with its read-back that the erase was over
// before anything was written, and sends nothing more.
void keep_key(const uint8_t* key) {
    for (int i = 0; i < kKeyRewrites && !key_holds(key); ++i) {
        printf("6911c key not in place, writing it again\n");
        i2c_io().sleep_seconds(1);
        KeyWrite(key, kHdmiKeyLength);
    }
}

}  // namespace

int update_v6911c_firmware() {
    print_msg("update 6911c    CheckChipId  \n");
    if (CheckChipId() == 0) {
        print_qmvmsg(8, "update 6911c CheckChipId error \n");
        return -1;
    }
    std::unique_ptr<uint8_t[]> hdmi_fw_buffer(new (std::nothrow) uint8_t[kHdmiFirmwareMax]);
    if (!hdmi_fw_buffer) {
        print_qmvmsg(8, "update 6911c no buffer \n");
        return -1;
    }
    char path[kUpdateRootSize + 32];
    snprintf(path, sizeof(path), "%s/%s", USB_PATCH, kHdmiFirmwareName);
    int hdmi_fw_length = ReadFileToBuffer(path, hdmi_fw_buffer.get(), kHdmiFirmwareMax);
    if (hdmi_fw_length == 0) {
        print_qmvmsg(8, "update 6911c no buffer \n");
        return -1;
    }

    // Nothing has changed on the bridge yet: a failure here leaves it as
    // it was.
    print_msg("update 6911c    Config  \n");
    if (Config() != 0) {
        print_qmvmsg(8, "%s", kTransferFail);
        return -1;
    }
    print_msg("update 6911c    ReadKey  \n");
    uint8_t key[kHdmiKeyLength];
    if (ReadKey(key) != 0) {
        print_qmvmsg(8, "%s", kTransferFail);
        return -1;
    }

    // From the erase on, the key is written back whatever else fails: it
    // exists only on this bridge.
    bool failed = false;
    print_msg("update 6911c    BlockErase  \n");
    if (BlockErase() != 0) {
        print_qmvmsg(8, "%s", kTransferFail);
        failed = true;
    }
    if (!failed) {
        print_msg("update 6911c    FirmWareWrite  \n");
        if (FirmWareWrite(hdmi_fw_buffer.get(), hdmi_fw_length) != 0) {
            print_qmvmsg(8, "%s", kTransferFail);
            failed = true;
        }
    }
    if (!failed) {
        print_msg("update 6911c    ReadFirmware  \n");
        int r = ReadFirmware(hdmi_fw_buffer.get(), hdmi_fw_length);
        if (r != 0) {
            print_qmvmsg(8, "%s", r < 0 ? kTransferFail : kVerifyFail);
            failed = true;
        }
    }
    print_msg("update 6911c    KeyWrite  \n");
    if (KeyWrite(key, kHdmiKeyLength) != 0) {
        print_qmvmsg(8, "%s", kTransferFail);
        failed = true;
    }
    if (failed) {
        keep_key(key);
        return -1;
    }
    print_msg("update 6911c    end  \n");
    puts("CheckAndUpdate6911C checkid ok; ");
    return 0;
}

int CheckAndUpdate6911C() {
    addHeader("%s%s ...", used_str[12], used_str[47]);
    int result = update_v6911c_firmware();
    if (result != 0) {
        changeHeader("%s%s(%s)", used_str[12], used_str[47], used_str[10]);
        print_qmvmsg(8, "update 6911c  firmware fail!\n");
        return result;
    }
    changeHeader("%s%s(%s)", used_str[12], used_str[47], used_str[9]);
    print_msg("update 6911c firmware ok!\n");
    return 0;
}
