#include "platform/fm_radio.h"

#include <errno.h>
#include <string.h>

#include <string>

#include <android-base/file.h>
#include <gtest/gtest.h>

#include "platform/bench/peer_socket_testing.h"

namespace {

TEST(FmRadioBench, RequestCarriesNumberAndBufferAndTakesTheAnswer) {
    // The peer answers with the request's buffer, its first bytes replaced.
    TestPeer peer([](const std::string& r) {
        std::string buf = r.substr(5);
        buf.replace(0, 7, "nxp6851");
        return std::string(1, '\0') + buf;
    });
    int fd = platform_fm_open(peer.path.c_str());
    ASSERT_GE(fd, 0);
    unsigned char buf[kFmRequestBuffer];
    for (size_t i = 0; i < sizeof(buf); ++i) buf[i] = static_cast<unsigned char>(i);
    ASSERT_EQ(platform_fm_ioctl(fd, kFmNameRequest, buf), 0);
    EXPECT_EQ(memcmp(buf, "nxp6851", 7), 0);
    EXPECT_EQ(buf[7], 7);
    EXPECT_EQ(buf[255], 255);
    EXPECT_EQ(platform_fm_close(fd), 0);

    ASSERT_EQ(peer.requests().size(), 1u);
    const std::string r = peer.requests()[0];
    ASSERT_EQ(r.size(), 1u + 4 + 256);
    EXPECT_EQ(r.substr(0, 5), std::string("I\x0F\xF6\x04\xC0", 5));
    EXPECT_EQ(static_cast<unsigned char>(r[5 + 200]), 200);
}

TEST(FmRadioBench, FailuresComeBackAsErrnoAndLeaveTheBuffer) {
    struct Case {
        const char* what;
        std::string answer;
        int err;
    } cases[] = {
        {"status alone", std::string(1, char(ENODEV)), ENODEV},
        {"status with a buffer", std::string(1, char(ENODEV)) + std::string(256, 'x'), EIO},
        {"short buffer", std::string(1, '\0') + std::string(10, 'x'), EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string answer = c.answer;
        TestPeer peer([answer](const std::string&) { return answer; });
        int fd = platform_fm_open(peer.path.c_str());
        ASSERT_GE(fd, 0);
        unsigned char buf[kFmRequestBuffer] = {};
        errno = 0;
        EXPECT_EQ(platform_fm_ioctl(fd, kFmNameRequest, buf), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(buf[0], 0);
        platform_fm_close(fd);
    }
}

TEST(FmRadioBench, OpenRefusedAndPlainFiles) {
    TestPeer refusing([](const std::string&) { return std::string(); }, ENXIO);
    errno = 0;
    EXPECT_EQ(platform_fm_open(refusing.path.c_str()), -1);
    EXPECT_EQ(errno, ENXIO);

    // Anything but a socket is the kernel's: a plain file opens and refuses
    // the request as the kernel does.
    TemporaryFile plain;
    int fd = platform_fm_open(plain.path);
    ASSERT_GE(fd, 0);
    unsigned char buf[kFmRequestBuffer] = {};
    errno = 0;
    EXPECT_EQ(platform_fm_ioctl(fd, kFmNameRequest, buf), -1);
    EXPECT_EQ(errno, ENOTTY);
    platform_fm_close(fd);
}

}  // namespace
