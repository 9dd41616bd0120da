// The byte sources that the zip reader hands to minizip as its file
// functions: a memory region (a mapped file or "@" block map) or a
// descriptor read with pread.  Neither writes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <minizip/ioapi.h>

namespace base {

struct ZipSource {
    const uint8_t* addr = nullptr;  // memory source when not null
    int fd = -1;                    // else this descriptor
    uint64_t length = 0;
};

// Fills `def` so that every stream minizip opens reads `source`, which must
// outlive them.
void FillZipSourceFunctions(zlib_filefunc64_def* def, const ZipSource* source);

}  // namespace base
