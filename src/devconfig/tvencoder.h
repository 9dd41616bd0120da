// The CH7026 TV encoder's register settings: ch7026config.txt of the update
// root compiled into register/value pairs and stored, with a version text,
// as the record at 0x8000 of the parameter partition, which the unit's other
// software loads into the chip.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

constexpr uint32_t kCh7026Magic = 0x65787443;
constexpr uint32_t kCh7026ChipTag = 0x37303236;
constexpr uint32_t kCh7026ListOffset = 0x184;  // from the record's start
constexpr int kCh7026ListMax = 1024;           // bytes, two a pair
constexpr long kCh7026FileMax = 4096;          // larger files (and empty ones) clear
constexpr size_t kCh7026VersionMax = 31;

// Record fields, as partition offsets.
namespace ch7026 {
constexpr size_t kMagic = 0x8000;
constexpr size_t kFlags = 0x8004;
constexpr size_t kChipTag = 0x8008;
constexpr size_t kVersion = 0x800C;  // 32 bytes
constexpr size_t kListOffset = 0x804C;
constexpr size_t kListLength = 0x8050;
constexpr size_t kList = 0x8000 + kCh7026ListOffset;
constexpr uint32_t kValid = 0x1;
}  // namespace ch7026

// What the text compiles to.  `count` stops growing once it passes
// kCh7026ListMax (one pair later), which marks the file as too long.
struct Ch7026Settings {
    uint8_t list[kCh7026ListMax + 8] = {};
    int count = 0;
    char version[kCh7026VersionMax + 1] = {};  // empty: none given
    bool read_error = false;
};

// Reads the lines of `f` (at most 4095 characters a line).
void ParseCh7026Config(FILE* f, Ch7026Settings* out);

// The record written into the mapped window `w` (kWindowSize bytes).  Without
// a version text the file's time `mtime` stands in, as its asctime text and
// "."; `shown` receives the text stored.
void StoreCh7026Record(uint8_t* w, const Ch7026Settings& s, time_t mtime, char (&shown)[32]);
void ClearCh7026Record(uint8_t* w);

// The configuration pass's step: 0 stored or cleared, 1 more than 512
// pairs, 2 partition or read failure.
int UpdateCh7026Parama();
