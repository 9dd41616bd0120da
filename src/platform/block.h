// Block-device helpers of the volume code.  Same code on both builds.
#pragma once

#include <stdint.h>

// Size in bytes of the block device open on `fd` (BLKGETSIZE64); 0 when the
// query fails.
uint64_t get_block_device_size(int fd);
// Size in bytes of what `fd` is open on: a block device's size, a regular
// file's length; 0 for anything else or when fstat fails.
uint64_t get_file_size(int fd);
// Discards the first `len` bytes of the block device open on `fd`
// (BLKDISCARD).  0 on success; nonzero when `fd` is not a block device or the
// discard fails (nothing is written in its place).
int wipe_block_device(int fd, uint64_t len);
