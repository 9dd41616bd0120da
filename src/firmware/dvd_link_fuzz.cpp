// The DVD controller's answers to the boot ROM's word commands.
// Input: the first byte picks the command, the rest is what the chip says:
// segments separated by 0xF8, each let out onto the line when the host
// writes its next frame; inside a segment 0xF7 n is a quiet gap of
// n x 50 us (0xF7 0xF7 and 0xF8 0xF8 stand for the bytes themselves).
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "firmware/dvd_link.h"
#include "firmware/dvd_sdram.h"
#include "firmware/serial_testing.h"

namespace {

using Bytes = ScriptedSerial::Bytes;

// The scripted line without a terminal per open: a command that never gets
// its answer reopens the port hundreds of times.  The descriptor is
// /dev/null, so the terminal calls fail harmlessly.
class FuzzPort : public ScriptedSerial {
  public:
    int open(const char*) override { return null_fd(); }
    int close(int) override { return 0; }
    static int null_fd() {
        static int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        return fd;
    }
};

struct Segment {
    struct Piece {
        int64_t gap_us;
        uint8_t byte;
    };
    std::vector<Piece> pieces;
};

std::vector<Segment> parse(const uint8_t* data, size_t size, Bytes& stream) {
    std::vector<Segment> segs(1);
    int64_t gap = 0;
    for (size_t i = 0; i < size; ++i) {
        uint8_t c = data[i];
        if ((c == 0xF7 || c == 0xF8) && i + 1 < size) {
            if (data[i + 1] == c) {
                ++i;  // doubled: the byte itself
            } else if (c == 0xF7) {
                gap += int64_t{data[++i]} * 50;
                continue;
            } else {
                segs.emplace_back();
                continue;
            }
        }
        segs.back().pieces.push_back({gap, c});
        stream.push_back(c);
        gap = 0;
    }
    return segs;
}

bool contains(const Bytes& hay, const Bytes& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The commands' failure lines would only slow the run down.
    if (freopen("/dev/null", "w", stdout) == nullptr) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || FuzzPort::null_fd() < 0) return 0;
    const int command = data[0] % 5;
    Bytes stream;
    std::vector<Segment> segs = parse(data + 1, size - 1, stream);

    FuzzPort port;
    size_t next = 0;
    port.on_write = [&](const Bytes&) {
        if (next >= segs.size()) return;
        for (const auto& p : segs[next].pieces) port.send_after_us(p.gap_us, {p.byte});
        ++next;
    };
    dvd_link = DvdLinkState{};
    dvd_link.sdram_base = 0xA0000000;
    RGST_OFFSET = 0xBFFE8000;
    UartInit(B115200);

    const int64_t t0 = port.now_us;
    int64_t limit_us = 0;
    switch (command) {
    case 0: {
        int r = WriteDWORD2DevAddr(0xA0000000, 0x01234567);
        if (r != 0 && r != 1) __builtin_trap();
        if (r == 1 && std::find(stream.begin(), stream.end(), 'W') == stream.end()) __builtin_trap();
        limit_us = 4200000;  // what was left read away, then the 2 s window
        break;
    }
    case 1: {
        uint32_t v = 0xDEADBEEF;
        int r = ReadDWORDFromDevAddr(0xBFFE8070, &v);
        if (r == 0 && v != 0xDEADBEEF) __builtin_trap();
        if (r == 1) {
            // Only a whole answer counts: 'R' and the four value bytes, in a row.
            Bytes answer = {'R', uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
            if (!contains(stream, answer)) __builtin_trap();
        }
        if (r != 0 && r != 1) __builtin_trap();
        limit_us = 4200000;
        break;
    }
    case 2: {
        const uint8_t value[4] = {1, 2, 3, 4};
        int r = WriteData2DevAddr(0xA0018FFC, value);
        if (r != 0 && r != 1) __builtin_trap();
        if (r == 1 && std::find(stream.begin(), stream.end(), 'W') == stream.end()) __builtin_trap();
        limit_us = 4200000;
        break;
    }
    case 3: {
        int r = flush_lbc_buffer();
        if (r != 0 && r != 1) __builtin_trap();
        limit_us = 4200000 + 3000000 + 8400000;  // the first write, the poll, its last cycle
        break;
    }
    default: {
        int r = ConfigDevSDRAM();
        if (r != 0 && r != 1) __builtin_trap();
        if (r == 1) {
            // The last word written is the geometry: probe codes 6 to 14,
            // 0xA, and the third probe's bit.
            const Bytes all = port.written();
            const Bytes head = {'W', 0x4C, 0x83, 0xFE, 0xBF};
            auto it = std::find_end(all.begin(), all.end(), head.begin(), head.end());
            if (it == all.end() || all.end() - it < 9) __builtin_trap();
            uint32_t g = le32(&*(it + 5));
            uint32_t n = g & 0xF, m = (g >> 4) & 0xF;
            if (n < 6 || n > 14 || m < 6 || m > 14 || (g & 0xEF00) != 0x0A00) __builtin_trap();
        }
        limit_us = -1;  // many commands; each one is bounded above
        break;
    }
    }
    if (limit_us > 0 && port.now_us - t0 > limit_us) __builtin_trap();
    dvd_link = DvdLinkState{};
    return 0;
}
