#include "firmware/mcu_step.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "driver/pipe.h"
#include "driver/update_files.h"
#include "driver/runstate.h"
#include "firmware/mcu_marker.h"
#include "firmware/stm32.h"
#include "firmware/stm8.h"

namespace {

constexpr size_t kPathSize = 256;
constexpr size_t kTypeTextSize = 63;

// The position in this list is the type number, and the first name found wins, so reordering
// changes both.
const char* const mcuVersionDef[] = {"G23P", "S32P32F32_V1", "S32P32F32_V2"};

// An entry must lie wholly inside both the file and the table, so index 1024 reads as 0 and ends
// the count even when the table has no 0 of its own. Bytes FF 3F 00 00 give 0x3FFF.
uint32_t size_entry(const uint8_t* container, uint64_t length, size_t index) {
    uint64_t at = uint64_t{index} * 4;
    if (container == nullptr || at + 4 > length || at + 4 > kMcuAllTableSize) return 0;
    const uint8_t* p = container + at;
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint64_t slot_start(size_t index) { return kMcuAllTableSize + uint64_t{index} * kMcuAllSlotSize; }

// Whether there is anything to choose from; "please check mcuall.bin"
// otherwise.
bool container_usable(const uint8_t* container, uint64_t length) {
    return container != nullptr && size_entry(container, length, 0) != 0 &&
           McuAllImageCount(container, length) > 0;
}

// 0 when the STM32 flow took image `index`, else 1.
int update_from_image(uint8_t* container, uint64_t offset, uint32_t image_length,
                      size_t capacity) {
    // The image lies inside the container (its table was checked), so what
    // remains of the buffer fits in size_t.
    return UpdateMCU_STM32_System(image_length, container + offset, static_cast<size_t>(capacity - offset)) == 1
               ? 0
               : 1;
}

const char* mcu_file_name(int kind) {
    switch (kind) {
    case 1: return "STM32UD.bin";
    case 2: return "STM8UD.BIN";
    case 3: return "STMK08.bin";
    case 4: return "mcuall.bin";
    default: return nullptr;
    }
}

// Reads the whole file; false on an error or when it ends early.
bool read_whole(int fd, uint8_t* buffer, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = read(fd, buffer + done, length - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int McuTypeOfText(const char* text) {
    for (size_t t = 0; t < sizeof(mcuVersionDef) / sizeof(mcuVersionDef[0]); ++t) {
        if (strstr(text, mcuVersionDef[t]) != nullptr) return static_cast<int>(t);
    }
    return -1;
}

size_t McuAllImageCount(const uint8_t* container, uint64_t length) {
    // A slot that starts exactly at the file's end still counts: 0x11000 bytes give two images,
    // 0x10FFF only one. Whether an image has its bytes is left to McuAllImageAt.
    size_t count = 0;
    while (size_entry(container, length, count) != 0 && slot_start(count) <= length) ++count;
    return count;
}

bool McuAllImageAt(const uint8_t* container, uint64_t length, size_t index, uint64_t* offset,
                   uint32_t* image_length) {
    // Has to come first: a counted index guarantees start <= length, so the subtraction below
    // cannot wrap.
    if (index >= McuAllImageCount(container, length)) return false;
    // Added in 64 bits: the entry 0xFFFFFFFF becomes 0x100000000 and is refused instead of
    // wrapping to 0.
    uint64_t size = uint64_t{size_entry(container, length, index)} + 1;
    uint64_t start = slot_start(index);
    if (size > UINT32_MAX || size > length - start) return false;
    *offset = start;
    *image_length = static_cast<uint32_t>(size);
    return true;
}

int GetMcuFileTypeFromIndex(const uint8_t* container, uint64_t length, size_t index) {
    char text[kTypeTextSize + 1] = {};
    uint64_t at = slot_start(index) + kStm32VersionOffset;
    // The last byte of `text` stays 0, so it is terminated whatever the image holds. An image that
    // ends before its version text leaves it empty, which is type -1.
    for (size_t i = 0; i < kTypeTextSize && at + i < length; ++i) {
        text[i] = static_cast<char>(container[at + i]);
    }
    print_msg("mcufile %d: %s \n", static_cast<int>(index), text);
    int type = McuTypeOfText(text);
    if (type < 0) print_qmvmsg(8, "error mcu file %d !\n", static_cast<int>(index));
    return type;
}

int GetMcuDataBuffer(uint8_t* container, uint64_t length, uint8_t** out_image,
                     uint32_t* out_length) {
    char version[kMcuVersionTextSize];
    // `version` is read only after 0. A positive result goes back unchanged and is the cue for
    // SystemMcuAllUpdate to try every image; a negative one ends the update.
    int q = AllMcuGetMcuVersion(version);
    if (q < 0) return q;
    if (q > 0) {
        print_qmvmsg(7, "get ver fail,will try All!\n");
        return q;
    }
    int running = McuTypeOfText(version);
    if (running < 0) {
        print_qmvmsg(8, "error current!\n");
        return -1;
    }
    if (container_usable(container, length)) {
        size_t count = McuAllImageCount(container, length);
        for (size_t i = 0; i < count; ++i) {
            if (GetMcuFileTypeFromIndex(container, length, i) != running) continue;
            // The first image of the type decides; one that runs past the
            // file is a broken container, not a reason to take another.
            uint64_t offset;
            if (!McuAllImageAt(container, length, i, &offset, out_length)) break;
            *out_image = container + offset;
            return 0;
        }
    }
    // Also when no sound image has the running type: an image of another
    // type is never sent to this MCU.
    print_qmvmsg(8, "please check mcuall.bin\n");
    return -1;
}

int SystemMcuAllUpdate(uint8_t* container, uint64_t length, size_t capacity) {
    uint8_t* image = nullptr;
    uint32_t image_length = 0;
    int r = GetMcuDataBuffer(container, length, &image, &image_length);
    if (r < 0) return r;
    if (r == 0) {
        // Turned back into an offset, from which update_from_image works out the room left in the
        // buffer.
        uint64_t offset = static_cast<uint64_t>(image - container);
        printf("size:%x    offset: %x \n", image_length, static_cast<unsigned>(offset));
        return update_from_image(container, offset, image_length, capacity);
    }
    // The running MCU did not say its type: try every image.
    if (!container_usable(container, length)) return 0;
    size_t count = McuAllImageCount(container, length);
    for (size_t i = 0; i < count; ++i) {
        uint64_t offset;
        if (!McuAllImageAt(container, length, i, &offset, &image_length)) {
            print_qmvmsg(8, "please check mcuall.bin\n");
            continue;
        }
        // A refusal by the date check counts as success too, so it also ends the search.
        if (update_from_image(container, offset, image_length, capacity) == 0) return 0;
    }
    return 1;
}

int UpdateMcuSoftware(int kind) {
    printf("UpdateMcuSoftware type %d\n", kind);
    // Cleared, so that nothing of an earlier use stands beyond a short file.
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kMcuImageBufferSize]());
    if (!buffer) {
        print_qmvmsg(8, "malloc buffer fail!\n");
        mcu_flow_services.sleep(2);
        return 2;
    }
    const char* name = mcu_file_name(mcu_fw_type);
    if (name == nullptr) return 0;

    char path[kPathSize];
    int fd = -1;
    int n = snprintf(path, sizeof(path), "%s/%s", USB_PATCH, name);
    if (n > 0 && static_cast<size_t>(n) < sizeof(path)) fd = open_update_file_rw(path);
    if (fd < 1) {
        if (fd == 0) close(fd);
        print_qmvmsg(8, "%s", used_str[6]);
        return 2;
    }
    off_t end = lseek(fd, 0, SEEK_END);
    if (end > static_cast<off_t>(kMcuImageBufferSize)) {
        close(fd);
        return 0;
    }
    uint32_t length = end > 0 ? static_cast<uint32_t>(end) : 0;
    printf("img length %d\n", static_cast<int>(end));
    bool read_ok = end >= 0 && lseek(fd, 0, SEEK_SET) == 0 && read_whole(fd, buffer.get(), length);
    close(fd);
    if (!read_ok) {
        print_qmvmsg(8, "%s", used_str[6]);
        return 2;
    }

    int result = 0;
    switch (mcu_fw_type) {
    case 1:
        result = UpdateMCU_STM32_System(length, buffer.get(), kMcuImageBufferSize) == 1 ? 0 : 1;
        FlagMcuUpdated(1);
        break;
    case 2: result = UpdateMCU_System(0, length, buffer.get(), kMcuImageBufferSize); break;
    case 3: result = UpdateMCU_System(1, length, buffer.get(), kMcuImageBufferSize); break;
    case 4:
        result = SystemMcuAllUpdate(buffer.get(), length, kMcuImageBufferSize);
        FlagMcuUpdated(1);
        break;
    default: break;
    }
    return result;
}
