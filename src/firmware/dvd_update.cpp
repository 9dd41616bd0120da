#include "firmware/dvd_update.h"

#include <stdio.h>

#include <memory>
#include <new>

#include "driver/pipe.h"
#include "firmware/dvd_link.h"
#include "firmware/dvd_program.h"
#include "firmware/dvd_sdram.h"
#include "firmware/serial_io.h"

DvdTransfer dvd_transfer;

namespace {

constexpr uint32_t kSyncWindowUs = 490000;
constexpr uint32_t kSyncCycleUs = 500001;
constexpr uint32_t kWaitXUs = 10000000;
constexpr uint32_t kWaitYUs = 30000000;
constexpr int64_t kSpeedAttemptMs = 250;

void send_a(int count) {
    for (int i = 0; i < count; ++i) {
        dvd_send_byte('a');
        serial_io().pause_us(100);
    }
}

// Resets the chip and brings its boot ROM into sync at 115200: true once it
// answered 'a' in one of the reset cycles.
bool sync_boot_rom() {
    for (int cycle = 0; cycle < kDvdResetCycles; ++cycle) {
        dvd_transfer.link_speed = 115200;
        nSDRAMMode = 0;
        SetResetLine("setio0");
        puts("SPHE8288_Reset\r");
        dvd_pause_ms(2000);
        if (cycle % 4 == 0) print_msg("Turn On The Power...\n");
        struct timeval cycle_start;
        serial_io().now(&cycle_start);
        do {
            dvd_note_start();
            while (dvd_elapsed_us() <= kSyncWindowUs) {
                send_a(10);
                SetResetLine("setio1");
                serial_io().pause_us(1000);
                send_a(5);
                if (dvd_poll_byte() == 'a') return true;
            }
        } while (dvd_elapsed_since(cycle_start) < kSyncCycleUs);
    }
    return false;
}

bool configure_sdram() {
    for (int call = 1; call <= kDvdSdramCalls; ++call) {
        if (call % 2 == 0) {
            print_qmvmsg(8, "Cfg SDRAM Again\n");
            printf("Cfg SDRAM Again\r");
        } else if (call > 1) {
            dvd_pause_ms(5);
        }
        if (ConfigDevSDRAM()) {
            int which = call % 2 == 0 ? 1 : 0;
            print_msg("Cfg SDRAM...Succeed %d\n", which);
            printf("Cfg SDRAM...Succeed %d\r", which);
            return true;
        }
    }
    dvd_pause_ms(5);
    print_qmvmsg(8, "Cfg SDRAM Fail\n");
    printf("Cfg SDRAM Fail\r");
    return false;
}

// The loader's parameter block, first to last; false after the failed
// field's text.
bool write_parameters() {
    static const struct {
        uint32_t offset;
        const char* failure;
        bool on_pipe_as_failure;  // print_qmvmsg rather than print_msg
    } kFields[] = {
        {kDvdParamEraseMethod, "EraseMethod Fail\n", false},
        {kDvdParamStartProgramPoint, "StartProgramPoint Fail\n", false},
        {kDvdParamProtectedSectors, "ProtectedSectors Fail\n", true},
        {kDvdParamSdramLoadingPoint, "SdramLoadingPoint Fail\n", true},
        {kDvdParamSPIFlashMode, "SPIFlashMode Fail\n", true},
        {kDvdParamBaudNew, "BaudNew Fail\n", true},
    };
    for (const auto& f : kFields) {
        uint8_t value[4];
        dvd_put_le32(value, f.offset == kDvdParamBaudNew ? static_cast<uint32_t>(dvd_transfer.link_speed) : 0);
        if (WriteData2DevAddr(dvd_link.sdram_base + f.offset, value)) continue;
        if (f.on_pipe_as_failure) {
            print_qmvmsg(8, "%s", f.failure);
        } else {
            print_msg("%s", f.failure);
        }
        return false;
    }
    return true;
}

// The loader into SDRAM: its first word with a confirmed write, the rest
// streamed as next-word commands whose answers are read away afterwards.
bool download_loader() {
    const uint8_t* loader = dvd_transfer.loader;
    const uint32_t size = static_cast<uint32_t>(dvd_transfer.loader_size);
    // Streamed words land after this one: unconfirmed, they would all go
    // to wherever the chip's address pointer stood.
    if (!WriteData2DevAddr(dvd_link.sdram_base + kDvdLoaderOffset, loader)) {
        print_qmvmsg(8, "DVDBOOT write Fail\n");
        return false;
    }
    uint32_t words = 0;
    for (uint32_t o = 4; o < size; o += 4, ++words) {
        uint8_t frame[kDvdNextFrameSize];
        dvd_next_frame(loader + o, frame);
        dvd_send(frame, sizeof(frame));
    }
    flush_lbc_buffer();
    // One answer per word at most; a chip that keeps talking does not hold
    // the step.
    for (uint32_t read = 0; read <= words + 16; ++read) {
        if (dvd_poll_byte() != 'w') break;
    }
    return true;
}

bool switch_speed() {
    dvd_transfer.link_speed = 921600;
    UartInit(B921600);
    for (int attempt = 0; attempt < kDvdSpeedAttempts; ++attempt) {
        dvd_send_byte('A');
        dvd_note_start();
        while (serial_elapsed_ms(dvd_link.exchange_start) <= kSpeedAttemptMs) {
            if (dvd_poll_byte() == 'K') {
                dvd_send_byte('K');
                print_msg("success set baudrate at 921600\r\n");
                return true;
            }
        }
    }
    printf("fail to set baudrate at %d\r\n", 921600);
    print_qmvmsg(8, "fail to set baudrate\n");
    return false;
}

}  // namespace

int SendBlock() {
    if (!sync_boot_rom()) return 0;
    print_msg("number A success\n");
    printf("success set boot strap baudrate at %d\r\n", dvd_transfer.link_speed);

    RGST_OFFSET = 0xBFFE8000;
    dvd_link.sdram_base = 0xA0000000;
    if (!configure_sdram()) return 0;

    dvd_send_byte('C');
    printf("Preparing...\r");
    if (!write_parameters()) return 0;
    if (!download_loader()) return 0;

    dvd_send_byte('C');
    const uint32_t rom_size = static_cast<uint32_t>(dvd_transfer.rom_size);
    printf("Rom file size: %04d bytes\r\n", dvd_transfer.rom_size);
    printf("size %d K  \r\n", dvd_transfer.rom_size / 1024);
    printf(": package %u\r\n", dvd_package_count(rom_size) * 4096u);
    if (!WriteDWORD2DevAddr(dvd_link.sdram_base + kDvdRomSizeOffset, rom_size + (rom_size & 3))) {
        print_qmvmsg(8, "Write error-1\n");
        return 0;
    }
    if (!ResetDev()) {
        print_qmvmsg(8, "device reset error\n");
        return 0;
    }
    if (!dvd_wait_byte('X', kWaitXUs)) {
        print_qmvmsg(8, "wait 'X' time out\n");
        return 0;
    }
    if (!dvd_wait_byte('Y', kWaitYUs)) {
        print_qmvmsg(8, "wait 'Y' time out\n");
        return 0;
    }
    if (!switch_speed()) return 0;
    return ProgramDvdFirmware();
}

int UpdateDVD_System() {
    dvd_transfer.loader_size = 0;
    print_msg("UpdateDVD_System ... \n");
    // Cleared, so that the last streamed word carries zeros past the
    // loader's end rather than an earlier attempt's bytes.
    std::unique_ptr<uint8_t[]> loader(new (std::nothrow) uint8_t[kDvdLoaderBufferSize]());
    if (!loader) {
        print_qmvmsg(8, "alloc buffer fail! \n");
        return 1;
    }
    std::unique_ptr<uint8_t[]> rom(new (std::nothrow) uint8_t[kDvdRomBufferSize]);
    if (!rom) {
        print_qmvmsg(8, "alloc buffer fail ! \n");
        return 1;
    }
    dvd_transfer.loader = loader.get();
    dvd_transfer.rom = rom.get();
    struct Release {
        ~Release() {
            dvd_transfer.loader = nullptr;
            dvd_transfer.rom = nullptr;
        }
    } release;

    print_msg("UpdateDVD_System ... %s\n", kDvdLoaderName);
    dvd_transfer.loader_size =
        FindFileFromUpdateDevice(kDvdLoaderName, loader.get(), kDvdLoaderBufferSize);
    if (dvd_transfer.loader_size == 0) {
        print_msg("file %s get size error! \n", kDvdLoaderName);
        return 2;
    }
    print_msg("file %s opened size is %d! \n", kDvdLoaderName, dvd_transfer.loader_size);

    dvd_transfer.rom_size = FindFileFromUpdateDevice(kDvdRomName, rom.get(), kDvdRomBufferSize);
    printf("UpdateDVD_System Dvdbootfilesize=0x%x DvdRomfilesize=0x%x\r\n",
           static_cast<unsigned>(dvd_transfer.loader_size),
           static_cast<unsigned>(dvd_transfer.rom_size));
    if (dvd_transfer.rom_size == 0) {
        print_msg("file %s get size error! \n", kDvdRomName);
        return 2;
    }
    if (!dvd_rom_size_fits(static_cast<uint32_t>(dvd_transfer.rom_size))) {
        print_qmvmsg(8, "file %s size %d: the last package cannot hold it! \n", kDvdRomName,
                     dvd_transfer.rom_size);
        return 2;
    }
    print_msg("file %s opened size is %d! \n", kDvdRomName, dvd_transfer.rom_size);
    print_msg("UpdateDVD_System Dvdbootfilesize=0x%x DvdRomfilesize=0x%x\r\n",
              static_cast<unsigned>(dvd_transfer.loader_size),
              static_cast<unsigned>(dvd_transfer.rom_size));
    print_msg("start DVD update ...... !\n");

    if (UartInit(B115200) < 1) {
        print_msg("serial open fail !\n");
        return 3;
    }
    if (SendBlock() != 1) {
        print_qmvmsg(8, "\tUpdate DVD Error\n");
        return 4;
    }
    print_msg("Update DVD OK.\n");
    serial_io().close(dvd_link.port_fd);
    dvd_link.port_fd = 0;
    return 0;
}

int CheckAndUpdateDVD() {
    addHeader("%s%s ...", used_str[12], used_str[46]);
    for (int attempt = 0; attempt < kDvdAttempts; ++attempt) {
        if (UpdateDVD_System() == 0) {
            changeHeader("%s%s(%s)", used_str[12], used_str[46], used_str[9]);
            print_msg("update dvd firmware ok!\n");
            return 0;
        }
    }
    changeHeader("%s%s(%s)", used_str[12], used_str[46], used_str[10]);
    print_qmvmsg(8, "update dvd firmware fail!\n");
    return 1;
}
