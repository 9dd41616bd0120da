// The full-image update from the SD card's ruvozavad folder: raw images into
// the boot areas and the loader, firmware, modem, boot and recovery
// partitions, the NV merge tool shipped beside them, and the system and
// vendor partitions rebuilt block by block.
#pragma once

// Where the images are read from, whatever the update root is.
extern const char* const PATH_OF_NVMEREGE;
extern const char* const PATH_OF_NVCONFIG;
extern const char* const PATH_OF_SPLBOOT;
extern const char* const PATH_OF_UBOOT;
extern const char* const PATH_OF_SECVM;
extern const char* const PATH_OF_SML;
extern const char* const PATH_OF_MOBILEVISOR;
extern const char* const PATH_OF_MVCONFIG;
extern const char* const PATH_OF_LTEDSP;
extern const char* const PATH_OF_LTETGDSP;
extern const char* const PATH_OF_LTEMODEM;
extern const char* const PATH_OF_PMSYS;
extern const char* const PATH_OF_LTENVITEM;
extern const char* const PATH_OF_WCNMODEM;
extern const char* const PATH_OF_SYSTEMLIST;
extern const char* const PATH_OF_SYSTEMDAT;
extern const char* const PATH_OF_SYSTEMPATCH;
extern const char* const PATH_OF_VENDORLIST;
extern const char* const PATH_OF_VENDORDAT;
extern const char* const PATH_OF_VENDORPATCH;
extern const char* const PATH_OF_BOOTIMG;
extern const char* const PATH_OF_RECOVERYIMG;

// Copies the whole file src onto dst (a file, created 0600 when missing, or
// a block device).  0 copied; 1 a path did not open; 2 the copy, the flush
// or a close failed.
int package_tiqa_file(const char* src, const char* dst);

// Runs every step of the sequence, whatever the earlier ones gave.  0, or 1
// when a block update failed or an image that is present was not copied.
int RuvoZavadUpdate();
