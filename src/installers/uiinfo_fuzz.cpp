// The interface record (its validity and name) and the placement script's
// parser, on the same input: its first 256 bytes as a record, all of it as
// a script.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "installers/appsections.h"
#include "installers/uiinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    UIINFO record{};
    memcpy(record.bytes, data, size < kUiInfoSize ? size : kUiInfoSize);
    const std::string name = record.name();
    if (name.size() > kUiNameSize || name.find('\0') != std::string::npos) __builtin_trap();
    if (isValidUIINFO(record) && (record.magic() != kUiInfoMagic || record.size() != kUiInfoSize ||
                                  record.checksum() != record.dwChecksum())) {
        __builtin_trap();
    }

    std::vector<PlacementLine> lines;
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (parse_placement_file(text, &lines) != PlacementFile::Ok) return 0;
    if (lines.size() > 60) __builtin_trap();
    for (const PlacementLine& l : lines) {
        if (l.text.find_first_of(std::string("\0\r\n", 3)) != std::string::npos) __builtin_trap();
        if (l.name.find('=') != std::string::npos || l.dest.find(':') != std::string::npos) __builtin_trap();
        if (l.kind != PlacementLine::Place && !(l.name.empty() && l.dest.empty() && l.mode.empty())) __builtin_trap();
    }
    return 0;
}
