// Interface binding of application packages and the install records of the
// parameter partition: the 256-byte interface record (UIINFO) that an
// interface-bound package carries at its end and the unit keeps at 0x103000,
// the install time at 0x100400 and the system-format flag at 0x100C00.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

constexpr uint32_t kUiInfoMagic = 0x46785569;
constexpr size_t kUiInfoSize = 256;
constexpr size_t kUiNameSize = 240;
constexpr const char kForceUpdateUiName[] = "forceupdateui.bin";

// A 256-byte interface record, kept as its bytes.
struct UIINFO {
    uint8_t bytes[kUiInfoSize];

    uint32_t magic() const;
    uint32_t size() const;
    uint32_t dwChecksum() const;
    // uiName: at most 240 bytes, up to its first NUL.
    std::string name() const;
    // CRC-32 (zlib's) of bytes 16 to 255.
    uint32_t checksum() const;
};

// Whether magic, size and dwChecksum match.  When only the checksum is
// wrong, "isValidUIINFO dwChecksum:%x cksum:%x" is reported first.
bool isValidUIINFO(const UIINFO& record);

// The package record read by CheckBinHeader, kept for the rest of the run.
extern UIINFO gPackageUiInfo;

// 0 for a normal package or an accepted interface-bound one (which switches
// apppackageheader for the rest of the run); -1 when the package does not
// open, -2 for an invalid package record, -4 for another interface without
// a valid force file.  Writes nothing.
int CheckBinHeader(const char* path);
// 1 when "<uiName>.bin" (or, without it, "forceupdateui.bin") in the update
// root holds a valid record, else 0.
int isForceUpdateUI(const UIINFO& record);
// Stores the package record as the board record when an interface-bound
// package was accepted in this run; 0.
int CheckWriteUIINFO();
// Writes the install time of the package at `path`: the header's time when
// it is marked valid, else the file's modification time.
void recordtime(const char* path);
// Erases the system-format flag when it holds "formatesystem!"; 0, or -1
// when the partition does not open.
int ClearSystemFormatFlag();
