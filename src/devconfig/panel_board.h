// The panel and board records of the parameter partition.  Their files in
// the update root are byte images of the records that the unit's other
// software reads; only their framing (length, signature, sums) is checked
// here, and a few fields are kept or cleared.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr int kRecordSize = 456;  // panel and board record alike

constexpr uint32_t kPanelSignature = 0x706E6C63;
constexpr uint32_t kBoardSignature = 0x42434647;
constexpr uint32_t kPanelExtMagic = 0x70457874;
constexpr uint32_t kBacklightSet = 0x626C6474;  // marker of stored backlight limits

// Record offsets.
namespace rec {
constexpr size_t kPanelWatched1 = 76;   // u16
constexpr size_t kPanelWatched2 = 78;   // u16
constexpr size_t kPanelExtDesc = 164;   // u32: bit 31 extension follows, bits 0-30 its length
constexpr size_t kBoardBlMax = 108;     // u16
constexpr size_t kBoardBlMin = 110;     // u16
constexpr size_t kBoardBlMarker = 112;  // u32
constexpr size_t kExtHeader = 12;       // magic, count, sum
constexpr size_t kExtRoom = 0x1000;     // the extension area, up to the TV-encoder record
}  // namespace rec

// Prints both sums and the stored ones; true when they match.
bool record_sums_ok(const uint8_t* rec);

// 0 when `buf` (`len` bytes) is a valid panel file, else 1 with a progress
// line saying why.
int checkpanelcfgfile(const uint8_t* buf, int len);

// Stores the root's 7351lcdconfig.cfg; 0 stored, 2 failure.
int CheckAndUpdataPanelcfg();
// Stores the board file at `path`; 0 stored, 2 failure.
int UpdateBoardcfg(const char* path);
// Stores the root's 7351boardcfg.cfg; 0 stored, 1 failure.
int CheckAndUpdataBoardcfg();

// "%s/%s" of the update root and `name` into `out` (`size` bytes); false
// when it does not fit, which callers treat as a missing file.
bool root_file_path(char* out, size_t size, const char* name);
