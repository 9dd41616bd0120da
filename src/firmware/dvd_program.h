// The second half of the DVD transfer: the running loader erases the chip's
// flash and takes the ROM file in numbered 4096-byte packages, each with its
// checksum; a final handshake says whether the flash passed the chip's own
// check, and a reset pulse restarts the chip.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr size_t kDvdPackageSize = 4096;
constexpr size_t kDvdPackageData = 4090;
// Copies of one package sent after refusals or repeat requests before the
// attempt gives up.
constexpr int kDvdMaxResends = 100;

// Packages for a ROM of `size` bytes.
uint32_t dvd_package_count(uint32_t size);
// Whether the last package can hold its data, padding and checksum (sizes
// 8179 + 8180 j cannot: 4089 bytes and 3 bytes of padding).
bool dvd_rom_size_fits(uint32_t size);
// Builds the frame of the package at `offset` of `rom` (`size` bytes):
// index, data (the last one padded with (size AND 3) bytes 0xFF), 16-bit
// word sum, 0xFF filler.  Returns the data length n; 0 when it does not fit.
size_t dvd_rom_frame(const uint8_t* rom, uint32_t size, uint32_t offset,
                     uint8_t frame[kDvdPackageSize]);

// 1 when the chip answered 'E' after the last package, else 0.
int ProgramDvdFirmware();
