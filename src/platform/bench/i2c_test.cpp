#include "platform/i2c.h"

#include <errno.h>
#include <unistd.h>

#include <string>

#include <android-base/file.h>
#include <gtest/gtest.h>

#include "platform/bench/peer_socket_testing.h"

namespace {

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

// The requests carry the selected address, the lengths little-endian and
// the written data; the answers' data land in the read messages.
TEST(BenchI2c, RequestsAndAnswersFollowTheSocketFormat) {
    TestPeer peer([](const std::string& r) -> std::optional<std::string> {
        if (r[0] == 'W') return bytes({0});
        // The combined read of the test: three bytes.
        return bytes({0, 0x16, 0x05, 0xAA});
    });
    int fd = platform_i2c_open(peer.path.c_str());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(platform_i2c_slave_force(fd, 0x2B), 0);
    EXPECT_EQ(platform_i2c_write(fd, "\xFF\x80", 2), 2);

    uint8_t reg = 0x00, got[3] = {};
    struct i2c_msg msgs[2] = {{0x2B, 0, 1, &reg}, {0x2B, I2C_M_RD, 3, got}};
    struct i2c_rdwr_ioctl_data data = {msgs, 2};
    EXPECT_EQ(platform_i2c_rdwr(fd, &data), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 3), bytes({0x16, 0x05, 0xAA}));
    EXPECT_EQ(platform_i2c_close(fd), 0);

    EXPECT_EQ(peer.requests(),
              (std::vector<std::string>{
                      bytes({'W', 0x2B, 2, 0, 0xFF, 0x80}),
                      bytes({'T', 2, 0x2B, 0, 1, 0, 0x00, 0x2B, 1, 3, 0}),
              }));
}

TEST(BenchI2c, StatusesBecomeErrnoAndBrokenAnswersEio) {
    // The first request fails with ENXIO, the second answers short.
    int n = 0;
    TestPeer peer([&n](const std::string&) { return ++n == 1 ? bytes({ENXIO}) : bytes({0, 1}); });
    int fd = platform_i2c_open(peer.path.c_str());
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(platform_i2c_write(fd, "\x01\x02", 2), -1);
    EXPECT_EQ(errno, ENXIO);
    uint8_t reg = 0, got[2];
    struct i2c_msg msgs[2] = {{0x2B, 0, 1, &reg}, {0x2B, I2C_M_RD, 2, got}};
    struct i2c_rdwr_ioctl_data data = {msgs, 2};
    errno = 0;
    EXPECT_EQ(platform_i2c_rdwr(fd, &data), -1);
    EXPECT_EQ(errno, EIO);

    // What the socket format cannot carry is refused before it is sent.
    EXPECT_EQ(platform_i2c_slave_force(fd, 0x80), -1);
    EXPECT_EQ(errno, EINVAL);
    struct i2c_msg ten = {0x2B, I2C_M_TEN, 1, &reg};
    data = {&ten, 1};
    EXPECT_EQ(platform_i2c_rdwr(fd, &data), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(peer.requests().size(), 2u);
    platform_i2c_close(fd);

    // A peer refusing the open (no bridge on the bus).
    TestPeer absent([](const std::string&) { return bytes({0}); }, ENODEV);
    EXPECT_EQ(platform_i2c_open(absent.path.c_str()), -1);
    EXPECT_EQ(errno, ENODEV);
}

// Anything but a socket is opened as the device node it would be.
TEST(BenchI2c, OtherPathsAreTheKernels) {
    TemporaryFile plain;
    int fd = platform_i2c_open(plain.path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(platform_i2c_write(fd, "ab", 2), 2);
    errno = 0;
    EXPECT_EQ(platform_i2c_slave_force(fd, 0x2B), -1);
    EXPECT_EQ(errno, ENOTTY);
    platform_i2c_close(fd);
    std::string content;
    ASSERT_TRUE(android::base::ReadFileToString(plain.path, &content));
    EXPECT_EQ(content, "ab");
    TemporaryDir dir;
    EXPECT_EQ(platform_i2c_open((std::string(dir.path) + "/i2c-0").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
