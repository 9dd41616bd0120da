// The MCU step of the configuration pass: reads the firmware file of the
// update root into a buffer and runs the flow for its kind, and the
// multi-image container mcuall.bin whose image is chosen by the running
// MCU's type.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The step's image buffer; larger files are skipped.
constexpr size_t kMcuImageBufferSize = 2 * 1024 * 1024;

// mcuall.bin: a table of u32 (image length - 1, little-endian) ending at the
// first 0, in the first 0x1000 bytes; image i in its slot from
// 0x1000 + i * 0x10000.
constexpr size_t kMcuAllTableSize = 0x1000;
constexpr size_t kMcuAllSlotSize = 0x10000;

// The MCU step; `kind` is mcu_fw_type.  0 on success, after a refusal by
// the date check, for a file over 2 MiB and for an unknown kind; 2 when the
// buffer or the file fails, 1 when the STM32 flow fails, -1 or -2 from the
// multi-image update.
int UpdateMcuSoftware(int kind);

// Updates the MCU from a container of `length` bytes in a buffer of
// `capacity`: 0 success, 1 failure, -1 container or type error, -2 port
// failure.
int SystemMcuAllUpdate(uint8_t* container, uint64_t length, size_t capacity);

// The image of the running MCU's type: 0 with *out_image and *out_length
// set; 1 or 2 when the version query got a status frame or no answer; -1
// when the type is unknown, the container is empty or has no sound image
// of that type; -2 when the MCU port does not open.
int GetMcuDataBuffer(uint8_t* container, uint64_t length, uint8_t** out_image,
                     uint32_t* out_length);

// The MCU type (0 "G23P", 1 "S32P32F32_V1", 2 "S32P32F32_V2") of image
// `index`, or -1.
int GetMcuFileTypeFromIndex(const uint8_t* container, uint64_t length, size_t index);

// The type named in a version text, or -1.
int McuTypeOfText(const char* text);
// The number of images counted in a container of `length` bytes: each with
// a non-zero size entry after non-zero ones and its slot starting at most at
// `length`.
size_t McuAllImageCount(const uint8_t* container, uint64_t length);
// Where image `index` lies, when its recorded length stays inside the file.
bool McuAllImageAt(const uint8_t* container, uint64_t length, size_t index, uint64_t* offset,
                   uint32_t* image_length);
