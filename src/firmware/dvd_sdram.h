// The DVD controller chip's SDRAM set-up through its boot ROM: the DRAM
// controller's register sequence, then three aliasing probes that find the
// fitted memory's geometry and write it into the geometry register.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The SDRAM mode; 0, the only one, at the start of every reset cycle.
extern int32_t nSDRAMMode;

constexpr uint32_t kDvdProbePattern = 0x01234567;
constexpr uint32_t kDvdGeometryRegister = 0x34C;

// One step of the register sequence.
struct SdramStep {
    enum Op { Read, Write, WriteOrRead };  // WriteOrRead: the value the step before read, OR `value`
    int number;
    Op op;
    bool second_base;  // RGST_OFFSET_2 instead of RGST_OFFSET
    uint32_t offset;
    uint32_t value;
};
extern const SdramStep kSdramSteps[];
extern const size_t kSdramStepCount;

// The geometry register's final value for probe codes n and m, and whether
// the third probe read 0 at the base (no alias).
uint32_t dvd_geometry_value(int n, int m, bool third_unaliased);

// 1 when the controller is configured and the geometry written, else 0
// (with "SDRAM error N" for a failed step).
int ConfigDevSDRAM();
