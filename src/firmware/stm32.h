// The STM32 update flow: the page protocol over the MCU link, the date
// check that refuses firmware older than a fixed reference on some
// platforms, and the version query that asks the running MCU for its
// version text.  Main thread only; every wait blocks.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

// The flows' whole-second waits and their properties, in one place so that
// tests can put stand-ins there.
struct McuFlowServices {
    int (*get_property)(const char* key, char* value, const char* default_value);
    int (*set_property)(const char* key, const char* value);
    void (*sleep)(unsigned int seconds);
};
extern McuFlowServices mcu_flow_services;
// The real ones: property_get, property_set, sleep_seconds.
McuFlowServices default_mcu_flow_services();

// The last percentage shown by the page loop, kept across runs.
extern int32_t stm32_last_percent;

// Where the version texts stand in an image.
constexpr size_t kStm32VersionOffset = 0x280;      // ordinary platforms, 63 bytes
constexpr size_t kStm32VersionOffsetExt = 0x2D00;  // extended platforms, 127 bytes
constexpr size_t kStm32VersionSize = 63;
constexpr size_t kStm32VersionSizeExt = 127;
// The reply buffer of the version query.
constexpr size_t kMcuVersionTextSize = 128;

// Runs the page protocol for the `length` bytes at `image`, which lies in a
// buffer of `capacity` bytes (the last page is padded with 0xFF inside it).
// 1 on success and when the date check refuses the image, 0 on failure.
// After a success with recoveryversion below 101, or on the SPI-USB device,
// it sends the leave frame every second and never returns.
int UpdateMCU_STM32_System(uint32_t length, uint8_t* image, size_t capacity);

// 0 when the image at mcu_link.mcu_image may be written, 1 when it is refused
// as older than the reference (after a 5 s wait).
int CheckMcuOK(bool extended);

// The date YYYY.MM.DD hh:mm:ss at the start of `text` as local time, into
// *out_time (fields that do not read keep the current time's values); 0, or
// -1 when `text` is absent.
int GetCurrentMcuTime(const char* text, time_t* out_time);

// Asks the running MCU for its version over a connection of its own:
// 0 with the text in `text_buffer` (kMcuVersionTextSize bytes), 1 when it
// answered with a status frame (it is in its update mode), 2 when it did not
// answer, -2 when the port does not open.
int AllMcuGetMcuVersion(char* text_buffer);
// Up to seven requests on `fd`: 1 text received, 0x88 status frame, 0 none.
int GetCurrentMcuVersion(int fd, char* text_buffer);
// One reply within `timeout_ms`: 1 text (NUL-terminated in `text_buffer` of
// `size` bytes), 0x88 status frame, 0 nothing.
int WaitReadMcuVersion(int fd, char* text_buffer, size_t size, int timeout_ms);
