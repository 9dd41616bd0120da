// The serial link to the vehicle MCU on /dev/ttyS0: port set-up, the
// frames of the STM8 block protocol and the STM32 page protocol, the frame
// sender and the two reply readers.  Main thread only; diagnostics go to
// standard output, nothing here writes to the recovery pipe.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "firmware/serial_io.h"

// One per process, all zero at start.  The flows set the descriptor and the
// image before they send anything, and read the reply fields after each
// evaluation.
struct McuLinkState {
    int32_t mcu_fd;  // 0 or below: not open (the sender then prints instead)
    // The image the data-carrying frames read from, and how many bytes may be
    // read there (the whole buffer, not only the file): a frame never reads
    // past them and sends 0xFF, the erased-flash value, for such bytes.
    const uint8_t* mcu_image;
    size_t mcu_image_size;
    uint32_t stm32_page_count;      // carried in every page frame
    uint32_t stm8_customer_offset;  // the 16-byte customer block in the STM8 image
    uint8_t mcu_rx_buf[64];         // the reply being collected
    uint8_t mcu_rx_count;
    uint32_t mcu_ack_address;  // 24-bit address of the last block-result reply
    uint8_t mcu_status;        // last block result: 0 none, 1 acknowledged, 2 refused
    uint8_t mcu_busy;          // 1 from the start of an evaluation until an idle reply
};
extern McuLinkState mcu_link;

// Frame sizes.
constexpr size_t kMcuCommandFrameSize = 8;
constexpr size_t kMcuBlockFrameSize = 135;
constexpr size_t kMcuBlockDataSize = 128;
constexpr size_t kMcuPageFrameSize = 266;
constexpr size_t kMcuPageDataSize = 256;
constexpr size_t kMcuCustomerSize = 16;
constexpr uint32_t kMcuCustomerAddress = 0x000100;
constexpr uint32_t kMcuEndAddress = 0x000200;

// Command and argument bytes of the fixed commands.
struct McuCommand {
    uint8_t cmd, arg1, arg2;
};
constexpr McuCommand kMcuEnterUpdate = {0x01, 0xAA, 0x56};
constexpr McuCommand kMcuGetVersion = {0x01, 0x00, 0x00};
constexpr McuCommand kMcuWake1 = {0x01, 0x55, 0xEE};
constexpr McuCommand kMcuWake2 = {0x01, 0x55, 0x99};
constexpr McuCommand kMcuWake3 = {0x01, 0x55, 0x44};
constexpr McuCommand kMcuStart = {0xEB, 0x00, 0x01};
constexpr McuCommand kMcuLeave = {0xEB, 0x00, 0x00};

// XOR of the bytes (the check of the 0x88 0x55 frames, over length and payload).
uint8_t mcu_xor_check(const uint8_t* bytes, size_t count);
// Two's complement of the 8-bit sum, so that the bytes and it sum to 0.
uint8_t mcu_sum_check(const uint8_t* bytes, size_t count);

// 88 55, length 3, the command's three bytes, check.
void mcu_command_frame(const McuCommand& command, uint8_t frame[kMcuCommandFrameSize]);
// DD 55, 24-bit address, 0x80, 128 data bytes, sum.
void mcu_block_frame(uint32_t address, const uint8_t data[kMcuBlockDataSize],
                     uint8_t frame[kMcuBlockFrameSize]);
// 88 55, length 261, 0xEC, page number, page count, 256 data bytes, check.
void mcu_page_frame(uint16_t page, uint16_t page_count, const uint8_t data[kMcuPageDataSize],
                    uint8_t frame[kMcuPageFrameSize]);

// Opens `path` read-write in raw mode at `baud` bits per second (an unlisted
// speed gives 38400); the descriptor, or -1 after "/dev/ttyS0 open fail!".
int openserialSTM(const char* path, int baud);

// Sends on mcu_fd: 1 enter update, 5 wake burst, 11 leave and 12 start,
// each `count` times; 6 data block at `address`, 8 customer block, 9 end
// block and 13 the page numbered `address`, once.  Other commands send
// nothing.
void Uart2_SendCmd_ToMcu(int command, uint32_t address, int count);

// Mode 1: collects block-reply bytes into mcu_rx_buf (continuing what it
// holds) until 8 are held or the line is quiet for 1 ms; returns 0.
// Mode 3: one status frame within `timeout_ms`: its code, or 0xFFFF.
// Other modes read nothing and return 0.
int RecUartData(int mode, int timeout_ms);

// Mode 1: waits up to `timeout_ms` for a block reply and records it in the
// link state; 1 for an acknowledged block or an idle MCU, else 0.  Other
// modes read nothing and return 0.
int RecDataFromMcu(int mode, int timeout_ms);
