// Bench flavour: a bus whose path is a socket belongs to a simulator
// (bench/README.md).  The slave address chosen for such a descriptor is kept
// here and travels with each request, as the kernel keeps it with the open
// file; descriptors of other paths go to the kernel unchanged.
#include "platform/i2c.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "platform/bench/peer_socket.h"

namespace {

// The kernel's limits for one transfer.
constexpr size_t kMaxMessage = 8192;
constexpr unsigned kMaxMessages = I2C_RDWR_IOCTL_MAX_MSGS;

std::mutex sockets_mutex;
std::map<int, uint8_t> socket_slaves;  // descriptor -> selected address

bool slave_of(int fd, uint8_t* address) {
    std::lock_guard<std::mutex> lock(sockets_mutex);
    auto it = socket_slaves.find(fd);
    if (it == socket_slaves.end()) return false;
    *address = it->second;
    return true;
}

void put_u16(std::vector<uint8_t>* out, size_t v) {
    out->push_back(static_cast<uint8_t>(v));
    out->push_back(static_cast<uint8_t>(v >> 8));
}

// Sends a request whose successful answer is `ok_length` bytes (the status
// and the data): 0, or -1 with errno (the peer's status, or EIO for an
// answer that does not fit the request).
int call(int fd, const std::vector<uint8_t>& request, std::vector<uint8_t>* answer,
         size_t ok_length) {
    answer->resize(ok_length);
    return bench::peer_socket_request(fd, request.data(), request.size(), answer->data(),
                                      ok_length);
}

}  // namespace

int platform_i2c_open(const char* path) {
    if (!bench::is_peer_socket(path)) return open(path, O_RDWR | O_CLOEXEC);
    int fd = bench::peer_socket_open(path);
    if (fd < 0) return -1;
    std::lock_guard<std::mutex> lock(sockets_mutex);
    socket_slaves[fd] = 0;
    return fd;
}

int platform_i2c_close(int fd) {
    {
        std::lock_guard<std::mutex> lock(sockets_mutex);
        socket_slaves.erase(fd);
    }
    return close(fd);
}

int platform_i2c_slave_force(int fd, unsigned long address) {
    uint8_t unused;
    if (!slave_of(fd, &unused)) return ioctl(fd, I2C_SLAVE_FORCE, address);
    // 7-bit addresses only, as the kernel without ten-bit mode.
    if (address > 0x7F) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> lock(sockets_mutex);
    socket_slaves[fd] = static_cast<uint8_t>(address);
    return 0;
}

ssize_t platform_i2c_write(int fd, const void* buf, size_t count) {
    uint8_t address;
    if (!slave_of(fd, &address)) return write(fd, buf, count);
    // The kernel sends at most this much of a longer write.
    if (count > kMaxMessage) count = kMaxMessage;
    std::vector<uint8_t> request = {'W', address};
    put_u16(&request, count);
    const auto* data = static_cast<const uint8_t*>(buf);
    request.insert(request.end(), data, data + count);
    std::vector<uint8_t> answer;
    if (call(fd, request, &answer, 1) < 0) return -1;
    return static_cast<ssize_t>(count);
}

int platform_i2c_rdwr(int fd, struct i2c_rdwr_ioctl_data* data) {
    uint8_t unused;
    if (!slave_of(fd, &unused)) return ioctl(fd, I2C_RDWR, data);
    if (data == nullptr || data->msgs == nullptr || data->nmsgs > kMaxMessages) {
        errno = data == nullptr || data->msgs == nullptr ? EFAULT : EINVAL;
        return -1;
    }
    std::vector<uint8_t> request = {'T', static_cast<uint8_t>(data->nmsgs)};
    size_t read_total = 0;
    for (unsigned i = 0; i < data->nmsgs; ++i) {
        const struct i2c_msg& m = data->msgs[i];
        // Plain 7-bit messages, written or read; the simulator knows no
        // other kind.
        if (m.addr > 0x7F || (m.flags & ~I2C_M_RD) != 0 || m.len > kMaxMessage ||
            (m.len > 0 && m.buf == nullptr)) {
            errno = EINVAL;
            return -1;
        }
        request.push_back(static_cast<uint8_t>(m.addr));
        request.push_back(static_cast<uint8_t>(m.flags & I2C_M_RD));
        put_u16(&request, m.len);
        if (m.flags & I2C_M_RD) {
            read_total += m.len;
        } else {
            request.insert(request.end(), m.buf, m.buf + m.len);
        }
    }
    std::vector<uint8_t> answer;
    if (call(fd, request, &answer, 1 + read_total) < 0) return -1;
    size_t at = 1;
    for (unsigned i = 0; i < data->nmsgs; ++i) {
        struct i2c_msg& m = data->msgs[i];
        if (!(m.flags & I2C_M_RD)) continue;
        std::copy(answer.begin() + at, answer.begin() + at + m.len, m.buf);
        at += m.len;
    }
    return static_cast<int>(data->nmsgs);
}
