// The HDMI bridge step of the content pass: LT6911C_update.bin of the
// update root goes into the bridge's flash from address 0.  The bridge's
// 286-byte key block (flash 0x6000 to 0x611D) is read before the erase and
// written back after the firmware; the firmware is read back and compared
// with the file.  Flash moves in chunks of at most 16 bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr const char* kHdmiFirmwareName = "LT6911C_update.bin";
constexpr int kHdmiFirmwareMax = 1024 * 1024;
constexpr uint32_t kHdmiKeyAddress = 0x6000;
constexpr int kHdmiKeyLength = 286;

// The step with its menu line: 0 on success, -1 on failure.
int CheckAndUpdate6911C();
// The update without the menu line: 0 or -1.
int update_v6911c_firmware();

// Reads the whole update-medium file `path` into `buffer` when it is at
// most `max` bytes: its length, or 0 when it is missing, not a regular
// file, empty, longer than `max` or cannot be read to its end.
int ReadFileToBuffer(const char* path, uint8_t* buffer, int max);

// The flash sequences: 0, or -1 at the first transfer that fails.
// Reads the key block into `key` (kHdmiKeyLength bytes).
int ReadKey(uint8_t* key);
// Erases the flash, and waits the second the erase takes.
int BlockErase();
// Writes `length` bytes from address 0 in 16-byte chunks, the last one
// padded with 0xFF.  The key area gets 0xFF: programming can only clear
// bits, so the key written there afterwards lands exactly.
int FirmWareWrite(const uint8_t* buffer, int length);
// Reads `length` bytes back from address 0 and compares them with
// `expected` outside the key area: 0 when they match, 1 when they differ,
// -1 when a transfer fails.
int ReadFirmware(const uint8_t* expected, int length);
// Writes `length` key bytes back from the key address; the bytes of the
// last chunk after the key are 0xFF, which leaves the flash as it is.
int KeyWrite(const uint8_t* key, int length);
