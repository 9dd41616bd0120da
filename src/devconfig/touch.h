// The touch screen's configurations: the 512-byte touch record that the
// unit's other software reads from the parameter partition at 0x600, and the
// block written straight into the GT9xx controller through its driver's node.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

constexpr size_t kTouchRecordSize = 512;
constexpr size_t kTouchBinMax = 1024;      // touchconfig.bin
constexpr size_t kTouchTextMin = 256;      // the data file named by touchconfig.txt
constexpr size_t kTouchTextMax = 16640;
constexpr size_t kTouchBlockMin = 32;      // the block converted from it
constexpr size_t kTouchBlockMax = 512;

// The controller's node, and the one-second pause between its probes
// (tests point both elsewhere).
extern const char* gt9xx_node_path;
extern void (*gt9xx_pause)(unsigned int seconds);

enum class TouchRecordCheck { Ok, Signature, Sums };
// Checks the first kTouchRecordSize bytes of `rec`.
TouchRecordCheck check_touch_record(const uint8_t* rec);

// Hexadecimal tokens ("0x1a", each after at most one comma or blank) to
// bytes, four characters a step; anything else gives a byte 0.  Nothing past
// `len` is read.
std::vector<uint8_t> convert_touch_tokens(const char* text, size_t len);
// Stores at n - 2 the two's complement of the sum of bytes 0 to n - 3.
void set_touch_checksum(std::vector<uint8_t>* block);

// Stores the touch record file at `path`: 0, or 2.
int UpdateGtqmv(const char* path);
// The record steps for gtfixed_config and gtqmv_config: 0, or 1.
int CheckAndUpdateGtfixConfig();
int CheckAndUpdateGtqmvConfig();

// Writes the file at `path` (at most kTouchBinMax bytes) into the node: 0,
// 1 when the node does not open, 2 when the file is not read or too big.
int Update9xxConfig(const char* path);
// touchconfig.bin into the controller: 0, or 1.
int CheckAndUpdateGt9xxConfig();
// The text file named by touchconfig.txt, converted, into the controller:
// 0, or -1.
int CheckAndUpdateGt9xxNotransConfig();
