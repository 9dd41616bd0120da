// Bench flavour: the client side of a peer socket (bench/README.md).  On
// the bench a device node of the unit that a simulator stands in for is an
// AF_UNIX SOCK_SEQPACKET socket at the node's path; one connection stands
// for one open descriptor, and every request and answer is one message.
#pragma once

#include <stddef.h>
#include <sys/types.h>

namespace bench {

// How long a peer may take for the open status or an answer.
constexpr int kPeerTimeoutMs = 5000;

// Whether `path` is a socket (stat, following links as open would).
bool is_peer_socket(const char* path);

// Connects to the peer at `path` and reads its one-byte open status.  The
// connected descriptor (close-on-exec), or -1 with errno set: the peer's
// status, the connect's error, or EIO when the peer closes or stays silent.
int peer_socket_open(const char* path);

// Sends one request and receives one answer of at most `capacity` bytes.
// The answer's length, or -1 with errno EIO when the send fails, the peer
// closes, stays silent for kPeerTimeoutMs or answers with more than
// `capacity` bytes.
ssize_t peer_socket_call(int fd, const void* request, size_t length, void* answer,
                         size_t capacity);

// peer_socket_call for a request whose answer starts with a status byte,
// `ok_length` bytes in all on success (the status 0 and the data): 0, or -1
// with errno set to the peer's status when it comes alone, and to EIO for
// any other answer that is not a success of exactly `ok_length` bytes.
int peer_socket_request(int fd, const void* request, size_t length, unsigned char* answer,
                        size_t ok_length);

}  // namespace bench
