// Copies of the recovery logs after a /cache wipe: the persistent message
// store, the SD card's recovery_log folder and /cache/recovery, with up to ten
// rotated copies of last_log and last_kmsg.
#pragma once

#include <stdio.h>
#include <sys/types.h>

// Mount point of the external SD card.
extern const char* const SDCARD_ROOT;

// Where the next appending copy of the recovery log starts reading it.
extern off_t tmplog_offset;

// The whole sequence; every failure is logged and the next file is tried.
void copy_logs();

// Shifts last_log and last_kmsg to their copies .1 to .10.  Only the first
// call of a run does anything.
void rotate_logs(const char* last_log, const char* last_kmsg);

// Copies `source` over `destination` (mounting its volume and creating its
// parents) or, with `append`, appends what the source gained since the last
// appending copy.
void copy_log_file(const char* source, const char* destination, bool append);

// Stores the whole of `source` in the persistent message store as `destination`.
void copy_log_file_to_pmsg(const char* source, const char* destination);

// Writes the kernel log buffer to `destination`.
void save_kernel_log(const char* destination);

// Flushes, syncs and closes `fp`, logging what went wrong under `name`.
void check_and_fclose(FILE* fp, const char* name);
