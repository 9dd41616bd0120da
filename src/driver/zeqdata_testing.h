// For unit tests: a sentinel-filled image file standing in for the
// parameter partition, and the bytes a test changed in it.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include <gtest/gtest.h>

#include "driver/zeqdata.h"

class ZeqdataImage {
public:
    static constexpr size_t kSize = 0x104000;
    static constexpr uint8_t kSentinel = 0xA5;
    using Changes = std::vector<std::pair<size_t, uint8_t>>;

    ZeqdataImage() {
        char tmpl[] = "/tmp/zeqdata_image.XXXXXX";
        int fd = mkstemp(tmpl);
        EXPECT_GE(fd, 0);
        close(fd);
        path = tmpl;
        bytes.assign(kSize, kSentinel);
        store();
        zeqdata_path = path.c_str();
    }
    ~ZeqdataImage() {
        zeqdata_path = kZeqdataDevice;
        unlink(path.c_str());
    }
    // Writes `bytes` as the partition's content.
    void store() {
        EXPECT_TRUE(base::WriteStringToFile(std::string(bytes.begin(), bytes.end()), path));
    }
    void put(size_t off, const std::string& s) {
        std::copy(s.begin(), s.end(), bytes.begin() + off);
        store();
    }
    // Bytes that differ from `bytes`, as (offset, new value).
    Changes changes() const {
        std::string now;
        EXPECT_TRUE(base::ReadFileToString(path, &now));
        EXPECT_EQ(now.size(), kSize);
        Changes diff;
        for (size_t i = 0; i < now.size() && i < bytes.size(); ++i) {
            if (static_cast<uint8_t>(now[i]) != bytes[i]) diff.push_back({i, static_cast<uint8_t>(now[i])});
        }
        return diff;
    }

    std::string path;
    std::vector<uint8_t> bytes;
};
