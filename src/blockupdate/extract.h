// Streamed copies of a byte count from a descriptor into a sink of the zip
// reader's Writer interface, with the CRC-32 of the bytes on the way.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "base/zip_archive.h"

namespace blockupdate {

using base::FileWriter;
using base::ProcessCallback;
using base::ProcessWriter;

// 0, or -11 on failure.  Reads from fd's current position, never seeks it.
int32_t ExtractToWriter(int fd, uint64_t length, uint64_t expected_crc, base::Writer* writer);
int32_t ExtractFileToFile(int src, uint64_t length, uint64_t expected_crc, int dst);
int32_t ProcessFdEntryContents(int fd, uint64_t length, uint64_t expected_crc,
                               ProcessCallback callback, void* cookie);

}  // namespace blockupdate
