// Sets of 4096-byte blocks of one partition, as the transfer list names
// them: an ordered list of half-open ranges, kept in the order given.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

constexpr size_t BLOCKSIZE = 4096;

class RangeSet {
  public:
    using Range = std::pair<uint32_t, uint32_t>;  // [first, second)

    RangeSet() = default;
    // Takes the pairs over; the empty set (logged) when they break a rule.
    explicit RangeSet(std::vector<Range>&& pairs);

    // "N,a1,b1,...": the empty set (logged unless quiet) when the text
    // breaks a rule.
    static RangeSet Parse(const std::string& text, bool quiet = false);

    size_t size() const { return ranges_.size(); }
    bool empty() const { return ranges_.empty(); }
    uint32_t blocks() const { return blocks_; }
    uint64_t bytes() const { return uint64_t{blocks_} * BLOCKSIZE; }
    const Range& operator[](size_t i) const { return ranges_[i]; }
    std::vector<Range>::const_iterator begin() const { return ranges_.begin(); }
    std::vector<Range>::const_iterator end() const { return ranges_.end(); }

    bool Overlaps(const RangeSet& other) const;
    // Device block of the idx-th block of the set; idx below blocks().
    uint32_t GetBlockNumber(uint32_t idx) const;

  private:
    RangeSet(std::vector<Range>&& pairs, bool quiet);
    std::vector<Range> ranges_;
    uint32_t blocks_ = 0;
};
