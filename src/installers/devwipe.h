// Maintenance steps of the content pass: the device wipe of the command word
// sp7351wipe and the build-date check among the clean-up steps.
#pragma once

#include <stdint.h>

// With the sp7351wipe bit (CMD_SP7351WIPE) of `bits`: removes the GNSS data
// and, while /data has less than 800 MiB free, the plain files of /data/data
// and then the media files (except amapauto*).  Always 0.
int CheckAndWipeDevice(unsigned int bits);

// Compares the running system's build date with that of /system/build.prop:
// marks MCU type 1 for new builds up to 2018-10-19 09:22:02 UTC and wipes
// /data when the update crosses 2018-08-28 00:15:33 UTC.  0, or 1 when a
// date cannot be read.
int CheckAndWipeData();

// A build date as a decimal number, as a 32-bit strtol reads it (out of
// range saturates).  False for an empty text or one with anything after
// the number.
bool parse_build_date(const char* text, int32_t* date);
