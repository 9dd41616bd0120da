// The DVD controller chip (SPHE8288) on /dev/ttyS1: the port, the boot
// ROM's three word commands, the bus-buffer flush, the sequence that starts
// a loader placed in the chip's SDRAM, the chip's reset line and the reading
// of the update files.  Main thread only; every wait blocks.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <termios.h>

// Module state of the DVD updater, shared by the link, the SDRAM
// configuration, the loader download and the programming.
struct DvdLinkState {
    int32_t port_fd;                  // 0: none
    struct timeval exchange_start;    // start of the current timed exchange
    uint32_t sdram_base;              // the chip's SDRAM as the boot ROM shows it
};
extern DvdLinkState dvd_link;
// Bases of the chip's controller registers.
extern uint32_t RGST_OFFSET;
extern uint32_t RGST_OFFSET_2;

// The chip's reset line and the folder of the built-in loader ("/res");
// variables so that tests can point them elsewhere.
extern const char* dvd_reset_line_path;
extern const char* dvd_resource_dir;

constexpr const char* kDvdPort = "/dev/ttyS1";
constexpr const char* kDvdLoaderName = "DVDBOOT_7731.bin";
constexpr const char* kDvdRomName = "pcdvdrom.bin";

// Word commands of the boot ROM (little-endian fields).
constexpr uint8_t kDvdWriteWord = 'W';  // 'W' address value -> 'W'
constexpr uint8_t kDvdReadWord = 'R';   // 'R' address -> 'R' value
constexpr uint8_t kDvdNextWord = 'w';   // 'w' value, to the address after the last
constexpr size_t kDvdWriteFrameSize = 9;
constexpr size_t kDvdReadFrameSize = 5;
constexpr size_t kDvdNextFrameSize = 5;
// How long a word command tries, in microseconds.
constexpr uint32_t kDvdWordWindowUs = 2000000;
constexpr uint32_t kDvdFlushRegister = 0x130;

// The chip's byte order.
void dvd_put_le32(uint8_t out[4], uint32_t v);
void dvd_write_frame(uint32_t address, const uint8_t value[4], uint8_t frame[kDvdWriteFrameSize]);
void dvd_read_frame(uint32_t address, uint8_t frame[kDvdReadFrameSize]);
void dvd_next_frame(const uint8_t value[4], uint8_t frame[kDvdNextFrameSize]);

// Closes the port the module holds, opens /dev/ttyS1 in raw mode at `speed`
// (B115200, B921600), discarding pending input; the descriptor, or -1 after
// "open /dev/ttyS1 fail!" on the pipe.
int UartInit(speed_t speed);

// Each reopens the port at 115200 on every attempt and tries for 2 s.  A
// write counts only when the chip echoes 'W', a read only when its answer is
// 'R' and the four value bytes; input left over from earlier exchanges is
// read away first, so it can never stand in for an answer.  1 on success,
// else 0 and a console line.
int WriteDWORD2DevAddr(uint32_t address, uint32_t value);
int ReadDWORDFromDevAddr(uint32_t address, uint32_t* value);
// Writes the four bytes at `source` (in memory order) at the current speed,
// without reopening; 1 when echoed within 2 s, else 0.
int WriteData2DevAddr(uint32_t address, const uint8_t* source);

// Flushes the chip's bus buffer and waits up to 3 s for it to report idle:
// 1, or 0.
int flush_lbc_buffer();

// Starts the loader placed in SDRAM: 1 when 'T' 'X' went out, else 0.
int ResetDev();

// Writes "setio0" (hold in reset) or "setio1" (run) to the reset line, when
// the line exists; says nothing otherwise.
void SetResetLine(const char* text);

// Reads update-root file `name` whole into `buffer`: its size, or 0 when it
// is missing, not a regular file, empty, larger than `capacity` or cannot be
// read completely.  A missing loader (also one whose path would not fit, or
// a link in its place) is taken from the built-in copy in /res.
int FindFileFromUpdateDevice(const char* name, uint8_t* buffer, size_t capacity);

// Helpers of the transfer, on the port the module holds.
// Notes the exchange start time.
void dvd_note_start();
// Microseconds since the exchange start time (unsigned 32-bit).
uint32_t dvd_elapsed_us();
// Microseconds since `start`, the same way.
uint32_t dvd_elapsed_since(const struct timeval& start);
void dvd_pause_ms(int count);
void dvd_send_byte(uint8_t byte);
void dvd_send(const uint8_t* bytes, size_t count);
// Pause 1 ms, read one byte within 1 ms, and pause 1 ms more when none came:
// the byte, or -1.
int dvd_poll_byte();
// Waits up to `usec` for `byte`: true when it came.
bool dvd_wait_byte(uint8_t byte, uint32_t usec);
// Reads away what the chip sent earlier, until the line has been quiet for
// 2 ms (at most 2 s).
void dvd_discard_input();
