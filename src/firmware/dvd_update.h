// The DVD controller step of the content pass: up to four update attempts,
// each of which reads the loader and the ROM file, brings the chip's boot
// ROM into sync, configures its SDRAM, downloads and starts the loader and
// switches the link to 921600 for the programming.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr size_t kDvdLoaderBufferSize = 0x2004;
constexpr size_t kDvdRomBufferSize = 0x400004;
constexpr int kDvdAttempts = 4;
constexpr int kDvdResetCycles = 22;
constexpr int kDvdSdramCalls = 10;
constexpr int kDvdSpeedAttempts = 300;

// Where the loader and its parameter block go, as offsets from the SDRAM base.
constexpr uint32_t kDvdParamEraseMethod = 0x18FFC;
constexpr uint32_t kDvdParamStartProgramPoint = 0x18FF8;
constexpr uint32_t kDvdParamProtectedSectors = 0x18FF4;
constexpr uint32_t kDvdParamSdramLoadingPoint = 0x18FF0;
constexpr uint32_t kDvdParamSPIFlashMode = 0x18FEC;
constexpr uint32_t kDvdParamBaudNew = 0x18FE8;
constexpr uint32_t kDvdLoaderOffset = 0x19000;
constexpr uint32_t kDvdRomSizeOffset = 0x257FC;

// What one attempt prepared for the transfer.
struct DvdTransfer {
    uint8_t* loader;
    int32_t loader_size;
    uint8_t* rom;
    int32_t rom_size;
    int32_t link_speed;  // bits per second
};
extern DvdTransfer dvd_transfer;

// 0 when an attempt succeeded, 1 after four failed ones.
int CheckAndUpdateDVD();
// One attempt: 0 success, 1 no buffer, 2 a file missing, empty, too large,
// unreadable or of a size the packages cannot carry, 3 no port, 4 the
// transfer failed.
int UpdateDVD_System();
// The transfer: 1 when the chip reported its firmware programmed, else 0.
int SendBlock();
