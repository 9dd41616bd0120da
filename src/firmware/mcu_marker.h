// The MCU-updated marker: "mcuupdated" at 0x100000 of the parameter
// partition, set once the MCU firmware step has run; never cleared.
#pragma once

constexpr char MCU_UPDATED[] = "mcuupdated";  // the 10 bytes, without the NUL

// Writes the marker; 0, or -1 when the partition does not open.
int FlagMcuUpdated(int set);
// 1 when the marker is present, 0 when not, -1 when the partition does not
// open.
int IsMcuUpated();
