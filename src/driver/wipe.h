// The wipes that the passes and installers ask for.
#pragma once

// Set just before wipe_data or CheckAndWipeOem erases anything; after a
// /cache erase it makes the log copies run.  Never cleared.
extern unsigned char modified_flash;

// Formats `volume`; a /cache format keeps the recovery logs of
// /cache/recovery.  True when the format succeeded.
bool erase_volume(const char* volume);

// Wipes /cache and /data, keeping the two boot-logo pictures of /data.
// 1 when /data was erased, else 0.
int wipe_data();

// Wipes /oem when `force` is set or when the OTA package named by
// sys.zeq.upname is a full package.  1 when /oem was wiped, else 0.
int CheckAndWipeOem(int force);

// Recreates the standard /oem directories; always 0.
int check_mkoemdirs();
