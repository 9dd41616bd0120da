#include "firmware/dvd_sdram.h"

#include <stdio.h>

#include "driver/pipe.h"
#include "firmware/dvd_link.h"

int32_t nSDRAMMode = 0;

const SdramStep kSdramSteps[] = {
    {0, SdramStep::Read, false, 0x14C0, 0},
    {1, SdramStep::WriteOrRead, false, 0x14C0, 0x40},
    {2, SdramStep::Read, false, 0x980, 0},
    {3, SdramStep::WriteOrRead, false, 0x980, 0x40},
    {4, SdramStep::Read, false, 0x9A0, 0},
    {5, SdramStep::WriteOrRead, false, 0x9A0, 0x40},
    {6, SdramStep::Read, false, 0x9C0, 0},
    {7, SdramStep::WriteOrRead, false, 0x9C0, 0x40},
    {8, SdramStep::Write, false, 0x70, 0x587F},
    {9, SdramStep::Read, false, 0x70, 0},
    {10, SdramStep::Write, false, 0x44, 0x40B5},
    {11, SdramStep::Write, false, 0x48, 0x0100},
    {13, SdramStep::Write, false, 0x1880, 0xFFFF},
    {14, SdramStep::Write, false, 0x1884, 1},
    {15, SdramStep::Write, false, 0x1888, 0},
    {16, SdramStep::Write, false, 0x188C, 0xFFC0},
    {17, SdramStep::Write, false, 0x18A0, 0xFFFF},
    {18, SdramStep::Write, false, 0x18A4, 0x1007},
    {19, SdramStep::Write, false, 0x70, 0x587F},
    {20, SdramStep::Read, false, 0x70, 0},
    {21, SdramStep::Write, false, 0x34C, 0x1AB7},
    {22, SdramStep::Write, true, 0x2F80, 0x2408},
    {23, SdramStep::Write, false, 0x64, 0x1000},
    {24, SdramStep::Write, false, 0x378, 8},
    {25, SdramStep::Write, false, 0x37C, 0x5420},
    {26, SdramStep::Write, false, 0x14, 0x10},
    {27, SdramStep::Write, false, 0x18, 0x28},
    {28, SdramStep::Write, false, 0x1C, 0x39},
    {29, SdramStep::Write, false, 0x300, 0x013D},
    {30, SdramStep::Write, false, 0x304, 0x11A7},
    {31, SdramStep::Write, false, 0x308, 0x33},
    {32, SdramStep::Write, false, 0x310, 1},
    {33, SdramStep::Write, false, 0x330, 0x34C3},
    {34, SdramStep::Write, false, 0x374, 0},
    {35, SdramStep::Write, false, 0x314, 0x0500},
    {36, SdramStep::Write, false, 0x30C, 0},
    {37, SdramStep::Read, false, 0x44, 0},
    {38, SdramStep::Write, false, 0x300, 0x013D},
    {39, SdramStep::Write, false, 0x304, 0x19A7},
    {42, SdramStep::Write, false, 0x308, 0x33},
    {43, SdramStep::Write, false, 0x310, 1},
    {44, SdramStep::Write, false, 0x330, 0x34C3},
    {45, SdramStep::Write, false, 0x314, 0x0541},
    {47, SdramStep::Write, false, 0x30C, 1},
};
const size_t kSdramStepCount = sizeof(kSdramSteps) / sizeof(kSdramSteps[0]);

namespace {

constexpr uint32_t kProbe1Geometry = 0x1ADD;
constexpr uint32_t kProbe2Geometry = 0x1AF5;
constexpr uint32_t kProbe3Geometry = 0x1A15;

// The step's texts; 0.
int step_failed(int number) {
    print_qmvmsg(8, "SDRAM error %d\n", number);
    // This one step has always been shown under the next number.
    printf("SDRAM error %d\r\n", number == 11 ? 12 : number);
    return 0;
}

bool write_step(int number, uint32_t address, uint32_t value) {
    return WriteDWORD2DevAddr(address, value) || step_failed(number);
}

bool read_step(int number, uint32_t address, uint32_t* value) {
    return ReadDWORDFromDevAddr(address, value) || step_failed(number);
}

// Writes the pattern at each offset in turn until the base reads it back:
// its code (6 to 14, the offset being 2^(code + shift)), -1 when none
// aliases, -2 when a step failed (reported).
int alias_probe(int first_step, int shift) {
    const uint32_t base = dvd_link.sdram_base;
    for (int code = 6; code <= 14; ++code) {
        if (!write_step(first_step, base + (1u << (code + shift)), kDvdProbePattern)) return -2;
        if (!flush_lbc_buffer()) {
            step_failed(first_step + 1);
            return -2;
        }
        uint32_t v = 0;
        if (!read_step(first_step + 2, base, &v)) return -2;
        if (v == kDvdProbePattern) return code;
    }
    return -1;
}

}  // namespace

uint32_t dvd_geometry_value(int n, int m, bool third_unaliased) {
    return 0xA00 | static_cast<uint32_t>(m) << 4 | static_cast<uint32_t>(n) |
           (third_unaliased ? 0x1000u : 0u);
}

int ConfigDevSDRAM() {
    uint32_t v = 0;
    for (size_t i = 0; i < kSdramStepCount; ++i) {
        const SdramStep& s = kSdramSteps[i];
        uint32_t address = (s.second_base ? RGST_OFFSET_2 : RGST_OFFSET) + s.offset;
        bool ok = true;
        switch (s.op) {
        case SdramStep::Read: ok = read_step(s.number, address, &v); break;
        case SdramStep::Write: ok = write_step(s.number, address, s.value); break;
        case SdramStep::WriteOrRead: ok = write_step(s.number, address, v | s.value); break;
        }
        if (!ok) return 0;
    }
    dvd_pause_ms(100);

    const uint32_t base = dvd_link.sdram_base;
    const uint32_t geometry = RGST_OFFSET + kDvdGeometryRegister;
    if (!write_step(48, geometry, kProbe1Geometry) || !write_step(49, base, 0)) return 0;
    int n = alias_probe(50, 3);
    if (n < 0) return 0;
    if (!write_step(53, geometry, kProbe2Geometry) || !write_step(54, base, 0)) return 0;
    int m = alias_probe(55, 9);
    if (m < 0) return 0;
    if (!write_step(58, geometry, kProbe3Geometry) || !write_step(59, base, 0)) return 0;
    if (!write_step(60, base + 0x400, kDvdProbePattern)) return 0;
    if (!flush_lbc_buffer()) return 0;
    uint32_t w = 0;
    if (!read_step(61, base, &w)) return 0;
    if (!write_step(62, geometry, dvd_geometry_value(n, m, w == 0))) return 0;
    return 1;
}
