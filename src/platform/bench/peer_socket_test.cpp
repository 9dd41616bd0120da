/*
 * Runs the client calls against a TestPeer, which serves a real socket from a thread of the same
 * process. The tests cover the open status, message boundaries in both directions, and a peer that
 * closes or never answers. The last one waits out the full peer timeout, so it takes over five
 * seconds.
 */
#include "platform/bench/peer_socket.h"

#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <android-base/file.h>
#include <gtest/gtest.h>

#include "platform/bench/peer_socket_testing.h"

namespace {

TEST(PeerSocket, OpenStatusDecidesTheOpen) {
    // No request is sent on this connection, so only the open status matters and the callback is
    // not run.
    TestPeer ok([](const std::string&) { return std::string(1, '\0'); });
    EXPECT_TRUE(bench::is_peer_socket(ok.path.c_str()));
    int fd = bench::peer_socket_open(ok.path.c_str());
    ASSERT_GE(fd, 0);
    close(fd);

    // A peer that refuses the open: its status is the open's errno.
    TestPeer refusing([](const std::string&) { return std::string(); }, ENXIO);
    // Cleared first, so that a value left from an earlier call cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(bench::peer_socket_open(refusing.path.c_str()), -1);
    EXPECT_EQ(errno, ENXIO);

    // Nobody there, or a plain file.
    TemporaryDir dir;
    std::string none = std::string(dir.path) + "/none";
    EXPECT_FALSE(bench::is_peer_socket(none.c_str()));
    EXPECT_EQ(bench::peer_socket_open(none.c_str()), -1);
    // The errno of the failed connect reaches the caller unchanged.
    EXPECT_EQ(errno, ENOENT);
    TemporaryFile plain;
    EXPECT_FALSE(bench::is_peer_socket(plain.path));
}

TEST(PeerSocket, CallsAreOneMessageEachWay) {
    // The reply is a NUL, the request and "!": for the two bytes "W\x2b" that makes 1 + 2 + 1 = 4.
    TestPeer peer([](const std::string& request) { return std::string(1, '\0') + request + "!"; });
    int fd = bench::peer_socket_open(peer.path.c_str());
    ASSERT_GE(fd, 0);
    char answer[16];
    ASSERT_EQ(bench::peer_socket_call(fd, "W\x2b", 2, answer, sizeof(answer)), 4);
    EXPECT_EQ(std::string(answer, 4), std::string("\0W\x2b!", 4));
    // An answer longer than the caller expects is a broken peer.
    errno = 0;
    // The reply to "abc" is five bytes, one more than the capacity of 4 given here.
    EXPECT_EQ(bench::peer_socket_call(fd, "abc", 3, answer, 4), -1);
    EXPECT_EQ(errno, EIO);
    close(fd);
    // The peer stores a request before it replies, so both are listed once the calls have
    // returned, the failed one included.
    EXPECT_EQ(peer.requests(), (std::vector<std::string>{"W\x2b", "abc"}));
}

TEST(PeerSocket, AClosedOrSilentPeerFailsTheCallWithEio) {
    TestPeer closing([](const std::string&) { return std::nullopt; });
    int fd = bench::peer_socket_open(closing.path.c_str());
    ASSERT_GE(fd, 0);
    char answer[4];
    errno = 0;
    EXPECT_EQ(bench::peer_socket_call(fd, "x", 1, answer, sizeof(answer)), -1);
    EXPECT_EQ(errno, EIO);
    // Once the connection is gone, sending fails too, without SIGPIPE.
    EXPECT_EQ(bench::peer_socket_call(fd, "x", 1, answer, sizeof(answer)), -1);
    EXPECT_EQ(errno, EIO);
    close(fd);

    TestPeer silent([](const std::string&) { return std::string(1, '\0'); });
    // The open still succeeds, as the peer looks at this flag only after a request has arrived.
    silent.silent = true;
    fd = bench::peer_socket_open(silent.path.c_str());
    ASSERT_GE(fd, 0);
    auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(bench::peer_socket_call(fd, "x", 1, answer, sizeof(answer)), -1);
    EXPECT_EQ(errno, EIO);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(bench::kPeerTimeoutMs));
    // The two seconds on top leave room for a slow machine, while still catching a wait that
    // starts over.
    EXPECT_LT(waited, std::chrono::milliseconds(bench::kPeerTimeoutMs + 2000));
    close(fd);
}

}  // namespace
