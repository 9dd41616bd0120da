// Step-done flags of the record steps: "needclear" at 0x101800 and the done
// bits (u32) at 0x101810 of the parameter partition.  Bits only ever grow.
#pragma once

#include <stdint.h>

constexpr char NEED_CLEARSTR[] = "needclear";  // the 9 bytes, without the NUL

// ORs `bits` into the done bits; 0, or -1 when the partition does not open.
int FlagJustDone(uint32_t bits);
// 1 when `bit` is set, else 0 (also when the partition does not open).
int isJustFlaged(uint32_t bit);
