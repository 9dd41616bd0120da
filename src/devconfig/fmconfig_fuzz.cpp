// The FM tuner configuration compiler: any text compiles within the record
// buffer, into nothing or into a record whose fields stay inside it.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <vector>

#include "devconfig/fmconfig.h"

namespace {

uint32_t le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::vector<uint8_t> text(data, data + size);
    FILE* f = fmemopen(text.data(), text.size(), "r");
    if (f == nullptr) return 0;
    // Exactly the buffer's size, so that a write past it is caught.
    std::unique_ptr<uint8_t[]> record(new uint8_t[kFmRecordBuffer]);
    const int n = FormateNxpFmConfigs(f, record.get());
    fclose(f);
    if (n == 0) return 0;
    const uint32_t len = static_cast<uint32_t>(n);
    if (len < kFmHeaderSize || len > kFmRecordMax || le32(record.get() + fmrec::kLength) != len) {
        __builtin_trap();
    }
    uint32_t sum = 0;
    for (uint32_t i = fmrec::kInfo; i < len; ++i) sum += record[i];
    if (sum != le32(record.get() + fmrec::kSum)) __builtin_trap();
    for (size_t at : {fmrec::kInitOffset, fmrec::kPatchOffset, fmrec::kLutOffset}) {
        const uint32_t off = le32(record.get() + at), count = le32(record.get() + at + 4);
        if (off != 0 && (off < kFmHeaderSize || off > len || count > len - off)) __builtin_trap();
    }
    const uint32_t soff = le32(record.get() + fmrec::kSubnameOffset);
    const uint32_t slen = le32(record.get() + fmrec::kSubnameLength);
    if (soff != 0 && (soff < kFmHeaderSize || soff > len || slen + 4 > len - soff)) __builtin_trap();
    return 0;
}
