// Room on /cache for stashes: deletes old regular files at the top of /cache
// and in /cache/recovery/otatest, never one that a process holds open.
// Reports on standard output.  Byte counts are 64-bit.
#pragma once

#include <stdint.h>

#include <string>

// Free bytes of the file system holding path; UINT64_MAX when it cannot be measured.
uint64_t FreeSpaceForFile(const char* path);
int MakeFreeSpaceOnCache(uint64_t bytes_needed);
// 0 when the room was made; otherwise prints why and returns 1.
int CacheSizeCheck(uint64_t bytes);

// "/cache", or the same folder under the root that tests set (the stash store
// builds its paths on it too).  An empty root is the device's own.
const std::string& CacheRoot();
void SetCacheRootForTest(const std::string& root);
