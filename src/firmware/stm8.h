// The STM8 update flow: the block protocol over the MCU link at 38400 bits
// per second.  Wake the boot loader, send the image's customer block, the
// data in 128-byte blocks, each acknowledged, and the end block.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Where the pieces of an STM8 image lie; file offsets are flash addresses.
struct Stm8Layout {
    uint32_t checksum_offset;  // 3 bytes, big-endian: sum of 0x8000 up to here
    uint32_t customer_offset;  // the 16-byte customer block
    uint32_t data_offset;      // the first data block
};
// Kind 0 (STM8UD.BIN), kind 1 (STMK08.bin); any other kind is laid out as 0.
Stm8Layout stm8_layout(int kind);

// The image check: the 24-bit sum of the bytes from 0x8000 up to the
// checksum equals the checksum.  A file that ends before its checksum's
// last byte fails.
bool stm8_image_checksum_ok(const Stm8Layout& layout, uint32_t length, const uint8_t* image);
// Seven big-endian words and a big-endian check word equal to 65536 minus
// their 16-bit sum (so words summing to 0 are never valid).
bool stm8_customer_valid(const uint8_t block[16]);

// The offsets of the kind in use (the customer offset lives in mcu_link).
extern uint32_t stm8_checksum_offset;
extern uint32_t stm8_data_offset;

// Updates the MCU with the `length`-byte image at the start of a buffer of
// `capacity` bytes (the last block may run past the file's end, never past
// the buffer's).  0 success (the MCU-updated marker and mcu_updated are
// then set, the port stays open); 2 port not opened, image checksum wrong,
// no handshake or a data block never acknowledged; 3 customer block
// invalid.
int UpdateMCU_System(int kind, uint32_t length, const uint8_t* image, size_t capacity);
