// The PC-tools record: the clear area at 0x6000 of the parameter partition,
// which tells the device's other software to enable its USB PC tools for a
// number of uses.  This program only writes it (and clears it again after a
// full application package).
#pragma once

#include <stdint.h>

constexpr uint32_t kPcToolsEnabled = 0x42555342;
constexpr uint32_t kPcToolsDisabled = 0x42555343;

// Count 1 or more: enabled with that use count, marker set.  Count 0 or
// less: disabled, use count 0, marker left as it is.  0, or 2 when the
// partition does not open or map.
int SetPCtools(int count);
// The usepctools word's step: enables the tools for 5 uses, with its menu
// line; 0, or 1 on failure.
int CheckAndSetUsbTools();
