// A maker of BSDIFF40 patches for the patch appliers' unit tests: the
// control triples, diff and extra bytes are given, each block compressed
// with bzip2.
#pragma once

#include <bzlib.h>
#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

// Sign and magnitude, little-endian.
inline std::string Int64(int64_t v) {
    uint64_t m = v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    std::string s;
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(m >> (8 * i)));
    if (v < 0) s[7] = static_cast<char>(s[7] | 0x80);
    return s;
}

inline std::string Bz2(const std::string& s) {
    unsigned int len = s.size() + s.size() / 100 + 600;
    std::string out(len, '\0');
    EXPECT_EQ(BZ_OK, BZ2_bzBuffToBuffCompress(&out[0], &len, const_cast<char*>(s.data()), s.size(),
                                              9, 0, 0));
    out.resize(len);
    return out;
}

struct Triple {
    int64_t x, y, z;
};

inline std::string Control(const std::vector<Triple>& ctrl) {
    std::string s;
    for (const auto& t : ctrl) s += Int64(t.x) + Int64(t.y) + Int64(t.z);
    return s;
}

// A patch of the given (already compressed) blocks.
inline std::string Blocks(int64_t new_size, const std::string& ctrl, const std::string& diff,
                          const std::string& extra) {
    return "BSDIFF40" + Int64(ctrl.size()) + Int64(diff.size()) + Int64(new_size) + ctrl + diff +
           extra;
}

inline std::string Patch(int64_t new_size, const std::vector<Triple>& ctrl, const std::string& diff,
                         const std::string& extra) {
    return Blocks(new_size, Bz2(Control(ctrl)), Bz2(diff), Bz2(extra));
}

// One triple: new's bytes over old's as differences, the rest as extra.
inline std::string SimplePatch(const std::string& old, const std::string& new_data) {
    size_t x = std::min(old.size(), new_data.size());
    std::string diff = new_data.substr(0, x);
    for (size_t i = 0; i < x; ++i) diff[i] = static_cast<char>(diff[i] - old[i]);
    std::string extra = new_data.substr(x);
    if (new_data.empty()) return Blocks(0, "", "", "");
    Triple t{static_cast<int64_t>(x), static_cast<int64_t>(extra.size()), 0};
    return Patch(new_data.size(), {t}, diff, extra);
}
