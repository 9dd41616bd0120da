// The FM tuner's start-up data and tuning parameters: nxpfmconfig.bin of the
// update root (line 1 the cksum line of the rest, then a configuration text)
// compiled into the record at 0xB000 of the parameter partition, which the
// tuner driver loads.  With tdafmconfig.bin beside it, the file is compiled
// only when the tuner fitted is an NXP one.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "driver/zeqdata.h"

constexpr uint32_t kFmMagic = 0x6677464D;
constexpr uint32_t kFmMagicNxp = 0x66776E78;  // second magic, written
constexpr uint32_t kFmMagicTda = 0x66777464;  // second magic, also accepted
constexpr uint32_t kFmHeaderSize = 192;
// What the compiler works in, and the most a record may take: the room
// between the record's offset and the MCU-updated marker.
constexpr size_t kFmRecordBuffer = 0x100000;
constexpr uint32_t kFmRecordMax = zeq::kFmTunerMax;
// A text line as the reader gives it: longer lines come in pieces.
constexpr int kFmLineSize = 2048;

// Record fields (offsets from the record's start).
namespace fmrec {
constexpr size_t kMagic = 0, kLength = 4, kSum = 8, kInfo = 12, kMagic2 = 76, kFlags = 80;
constexpr size_t kInitOffset = 84, kInitSize = 88, kPatchOffset = 92, kPatchSize = 96;
constexpr size_t kLutOffset = 100, kLutSize = 104, kSubnameOffset = 108, kSubnameLength = 112;
constexpr size_t kSeek1 = 116, kSeek2 = 117, kSeek3 = 118, kSeek4 = 120, kSeek5 = 122;
constexpr size_t kSupportList = 124;
constexpr size_t kInfoSize = 64;
constexpr uint32_t kArrays = 0x1, kSeek = 0x2, kSupport = 0x4, kSubname = 0x8;
}  // namespace fmrec

// Where a line falls: outside any section, in [configs], or in [initdata]
// (entered, in or after each of the three arrays).
enum FmState : int {
    kFmOutside = 0,
    kFmConfigs = 1,
    kFmInitdata = 2,
    kFmInInit = 3,
    kFmAfterInit = 4,
    kFmInPatch = 5,
    kFmAfterPatch = 6,
    kFmInLut = 7,
    kFmAfterLut = 8,
};

constexpr const char* kFmNode = "/dev/qmvradio";
constexpr const char* kFmModule = "/lib/modules/nxp685x_fm.ko";
// The node in use: kFmNode, except in unit tests.
extern const char* fm_node_path;

// 1 valid (line 1 names `name` and carries the cksum CRC of the rest), 2
// empty file, 0 invalid.
int IsValidFmConfigFile(FILE* f, const char* name);
// Compiles the text after line 1 into `record` (kFmRecordBuffer bytes): the
// record's length (kFmHeaderSize or more), or 0 when nothing usable was
// compiled or the record would pass kFmRecordMax.
int FormateNxpFmConfigs(FILE* f, uint8_t* record);
// One trimmed line of [initdata]: 0 go on, 1 "[end]" inside an array.
int FormatInitDatas(const char* line, uint8_t* record, uint32_t* position, int* state);
// The values of one array line, stored from *position on: their number.
// A value that would pass kFmRecordMax is not stored and leaves *position
// at kFmRecordMax + 1, which no later value passes.
int GetOneLineData(const char* line, uint8_t* record, uint32_t* position);
// 1 when `record` passes the validity test, else 0 with a console line.
int isusefull_fmconfig(const uint8_t* record);
// Writes `length` bytes of `record` at 0xB000 and flushes them: 0, or 1
// with a code 8 line (open, or write and flush, failed; a length beyond
// kFmRecordMax is refused unwritten).
int SaveFmConfigs(const uint8_t* record, size_t length);
// The tuner's chip name (at most 31 characters) into `name`, after waiting
// up to about 10 s for the driver's node; stays empty when there is none.
// Always 0.
int get_fmname(char (&name)[32]);
// 0 written or cleared, 1 failure.
int UpdateNxpFmConfig(const char* path);
// The content pass's step: 0 written or cleared, 1 failure.
int CheckAndConfigFM();
