#include "blockupdate/rangeset.h"

#include <errno.h>
#include <stdlib.h>

#include "base/logging.h"
#include "base/strings.h"

namespace {

constexpr uint64_t kMaxNumber = 2147483647;

// One number of the text: decimal, or hexadecimal after "0x"/"0X" (a leading
// zero is not octal); the whole piece, at most 2147483647.
bool ParseNumber(const std::string& piece, uint32_t* out) {
    int base = 10;
    if (piece.size() >= 2 && piece[0] == '0' && (piece[1] == 'x' || piece[1] == 'X')) base = 16;
    const char* begin = piece.c_str();
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(begin, &end, base);
    // A NUL inside the piece stops the conversion early: not the piece's end.
    if (errno != 0 || end == begin || end != begin + piece.size() || v > kMaxNumber) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

RangeSet::RangeSet(std::vector<Range>&& pairs) : RangeSet(std::move(pairs), false) {}

RangeSet::RangeSet(std::vector<Range>&& pairs, bool quiet) {
    if (pairs.empty()) {
        if (!quiet) LOG(ERROR) << "Invalid number of tokens";
        return;
    }
    uint64_t total = 0;
    for (const auto& r : pairs) {
        if (r.first >= r.second) {
            if (!quiet) LOG(ERROR) << "Empty or negative range: " << r.first << ", " << r.second;
            return;
        }
        total += r.second - r.first;
        if (total > UINT32_MAX) {
            if (!quiet) LOG(ERROR) << "RangeSet size overflow";
            return;
        }
    }
    ranges_ = std::move(pairs);
    blocks_ = static_cast<uint32_t>(total);
}

RangeSet RangeSet::Parse(const std::string& text, bool quiet) {
    std::vector<std::string> pieces = base::Split(text, ",");
    if (pieces.size() < 3) {
        if (!quiet) LOG(ERROR) << "Invalid range text: " << text;
        return {};
    }
    uint32_t count;
    if (!ParseNumber(pieces[0], &count)) {
        if (!quiet) LOG(ERROR) << "Failed to parse the number of tokens: " << text;
        return {};
    }
    if (count == 0) {
        if (!quiet) LOG(ERROR) << "Invalid number of tokens: " << text;
        return {};
    }
    if (count % 2 != 0) {
        if (!quiet) LOG(ERROR) << "Number of tokens must be even: " << text;
        return {};
    }
    if (count != pieces.size() - 1) {
        if (!quiet) LOG(ERROR) << "Mismatching number of tokens: " << text;
        return {};
    }
    std::vector<Range> pairs;
    pairs.reserve(count / 2);
    for (size_t i = 0; i < count; i += 2) {
        uint32_t first, second;
        if (!ParseNumber(pieces[i + 1], &first)) {
            if (!quiet) LOG(ERROR) << "Failed to parse range number " << i + 1 << " \"" << pieces[i + 1]
                       << "\": " << text;
            return {};
        }
        if (!ParseNumber(pieces[i + 2], &second)) {
            if (!quiet) LOG(ERROR) << "Failed to parse range number " << i + 2 << " \"" << pieces[i + 2]
                       << "\": " << text;
            return {};
        }
        pairs.emplace_back(first, second);
    }
    return RangeSet(std::move(pairs), quiet);
}

bool RangeSet::Overlaps(const RangeSet& other) const {
    for (const auto& a : ranges_) {
        for (const auto& b : other.ranges_) {
            // Ends are exclusive, so [1,3) and [3,5) only touch: 3 < 3 is false.
            if (b.first < a.second && a.first < b.second) return true;
        }
    }
    return false;
}

uint32_t RangeSet::GetBlockNumber(uint32_t idx) const {
    // Walks the ranges in the order given, taking off each size passed. Index 2 of
    // {10,12},{100,101} skips two blocks and gives 100.
    uint32_t rest = idx;
    for (const auto& r : ranges_) {
        uint32_t size = r.second - r.first;
        if (rest < size) return r.first + rest;
        rest -= size;
    }
    // FATAL aborts the process; the return below is there for the compiler.
    LOG(FATAL) << "Out of bound index " << idx << " (total blocks: " << blocks_ << ")";
    return 0;
}
