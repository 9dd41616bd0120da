// The run-wide masks: what the passes found in the update root, read by
// the passes' conditions and by the steps.
#pragma once

#include <stdint.h>

// Content mask bits.
enum : uint32_t {
    AF_ALLAPP = 0x1,             // Allapp.pkg
    AF_BOOTANIMATION = 0x2,      // bootanimation.zip
    AF_PROP = 0x4,               // qmvprop/zeq.prop
    AF_CONFIG = 0x8,             // config.txt
    AF_MCU = 0x10,               // mcu
    AF_VIDEOS = 0x20,            // VaudioShow (SD root)
    AF_NAVI = 0x40,              // NaviDatatmp (SD root)
    AF_LOGO_R90_BMP = 0x80,      // logo_r90.bmp (SD root)
    AF_LOGO_R90_PNG = 0x100,     // logo_r90.png (SD root)
    AF_LOGO = 0x200,             // logo.bmp or logo.png (SD root)
    AF_GENERATE = 0x400,         // generate (SD root)
    AF_PCDVDROM = 0x800,         // pcdvdrom.bin
    AF_OEM = 0x1000,             // oem
    AF_SUPL = 0x8000,            // supl.xml
    AF_RUVOZAVAD = 0x20000,      // ruvozavad (SD root)
    AF_SETTINGS = 0x40000,       // SettingsConfig
    AF_FMCONFIG = 0x80000,       // nxpfmconfig.bin or tdafmconfig.bin (SD root)
    AF_LT6911C = 0x100000,       // LT6911C_update.bin (SD root)
};

extern uint32_t after_file_flags;
// Nonzero when the application step wiped /oem for a full package.
extern int32_t full_package_wiped;

// Configuration mask bits.
enum : uint32_t {
    BF_GTQMV = 0x02,       // gtqmv_config (displaces gtfixed_config)
    BF_BOARD = 0x04,       // 7351boardcfg.cfg
    BF_TOUCH_BIN = 0x20,   // touchconfig.bin
    BF_CUSTOMER = 0x40,    // customercfg.txt
    BF_PANEL = 0x80,       // 7351lcdconfig.cfg
    BF_GTFIXED = 0x100,    // gtfixed_config
    BF_TOUCH_TXT = 0x200,  // touchconfig.txt
    BF_CH7026 = 0x400,     // ch7026config.txt
};

extern uint32_t before_cfg_flags;
