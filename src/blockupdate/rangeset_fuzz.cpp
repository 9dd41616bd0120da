// Range-set texts from the transfer list.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "base/logging.h"

#include "blockupdate/rangeset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (base::SetMinimumLogSeverity(base::FATAL), true);
    (void)quiet;
    RangeSet rs = RangeSet::Parse(std::string(reinterpret_cast<const char*>(data), size));
    if (rs.empty()) return 0;
    uint64_t total = 0;
    for (const auto& r : rs) {
        if (r.first >= r.second || r.second > 2147483647u) __builtin_trap();
        total += r.second - r.first;
    }
    if (total != rs.blocks()) __builtin_trap();
    if (!rs.Overlaps(rs)) __builtin_trap();
    rs.GetBlockNumber(rs.blocks() - 1);
    return 0;
}
