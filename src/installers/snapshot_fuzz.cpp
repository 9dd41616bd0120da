// The snapshot pack as the restore reads it: header, body checksum, records
// and the placement rule of their paths.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "installers/snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= kPackHeaderSize) {
        decode_pack_header(data);
        word_checksum(data + kPackHeaderSize, size - kPackHeaderSize);
    }
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (f == nullptr) return 0;
    const uint64_t start = size < kPackHeaderSize ? size : kPackHeaderSize;
    if (fseek(f, static_cast<long>(start), SEEK_SET) != 0) {
        fclose(f);
        return 0;
    }
    PackReader reader(f, size, start);
    static uint8_t buf[4096];
    uint32_t marker;
    while (reader.next_marker(&marker)) {
        if (marker != kPackFileMarker && marker != kPackDirMarker) break;
        PackRecord r;
        const uint64_t before = reader.remaining();
        if (!reader.read_head(marker, &r)) break;
        // What the reader hands out lies within the input.
        const size_t limit = marker == kPackFileMarker ? kPackFilePathMax : kPackDirPathMax;
        if (r.path_length > limit || strlen(r.path) != r.path_length) __builtin_trap();
        if (r.data_length > reader.remaining() || reader.remaining() > before) __builtin_trap();
        if (restore_path_allowed(r.path) &&
            (strncmp(r.path, "/data/", 6) != 0 || strstr(r.path, "/../") != nullptr))
            __builtin_trap();
        decode_pack_status(r.status);
        uint32_t left = r.data_length;
        while (left > 0) {
            size_t got = reader.read_data(buf, left < sizeof buf ? left : sizeof buf);
            if (got == 0) __builtin_trap();  // the length was checked against the file
            left -= static_cast<uint32_t>(got);
        }
    }
    fclose(f);
    return 0;
}
