// The boot-logo step: writes the update root's logo images raw into the
// logo partition (the main logo from 0, the second from 0x400000), the
// main BMP rotated by ro.sf.swrotation of /oem/app/config.txt, and keeps
// copies of both in /data/media/0.
#pragma once

#include <stdint.h>

extern const char kLogoPartition[];
constexpr int64_t kSecondLogoOffset = 0x400000;
constexpr int64_t kLogoWriteLimit = 0x800000;  // also the copy buffer's size

// The content step: its menu line; 0, or 2 when anything failed.
int CheckAndUpdateLogo();
// The work behind it, for the main logo at `bmp`: the OR of every partial
// result (0 is success).
int updatelogo(const char* bmp);
// Writes `file` raw into the logo partition at `offset` (at most the copy
// buffer's 8 MiB); a file over `limit` is warned about and written anyway.
// 0; 1 when the file is missing, a file cannot be opened, read or written;
// 3 when the buffer cannot be allocated.
int updatelogo2position(const char* file, int64_t offset, int64_t limit);
