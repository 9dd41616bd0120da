/*
 * Carries the serial traffic to the real system calls through one replaceable SerialIo, held in a
 * pointer that starts at the real ports. The free functions for reading a byte and measuring time
 * go through that pointer, so a peer put in its place supplies both bytes and clock. Raw mode is
 * set on the descriptor directly.
 */
#include "firmware/serial_io.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

namespace {

class RealSerialIo : public SerialIo {
  public:
    int open(const char* path) override { return ::open(path, O_RDWR); }
    int close(int fd) override { return ::close(fd); }
    int wait_readable(int fd, long usec) override {
        // FD_SET beyond the set's size would write past it.
        if (fd < 0 || fd >= FD_SETSIZE) {
            errno = EBADF;
            return -1;
        }
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        // Splits the wait into seconds and the rest: 1500000 becomes 1 s and 500000 us.
        struct timeval tv = {usec / 1000000, usec % 1000000};
        return select(fd + 1, &set, nullptr, nullptr, &tv);
    }
    ssize_t read(int fd, void* buf, size_t count) override { return ::read(fd, buf, count); }
    ssize_t write(int fd, const void* buf, size_t count) override { return ::write(fd, buf, count); }
    void now(struct timeval* tv) override {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
    }
    void pause_us(long usec) override {
        struct timespec left = {usec / 1000000, (usec % 1000000) * 1000};
        // An interrupted sleep goes on with the time left, so a signal does not shorten the pause.
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
};

RealSerialIo real_io;
SerialIo* current = &real_io;

}  // namespace

SerialIo& serial_io() { return *current; }

SerialIo* set_serial_io(SerialIo* io) {
    SerialIo* previous = current;
    current = io ? io : &real_io;
    return previous;
}

int64_t serial_elapsed_ms(const struct timeval& start) {
    struct timeval now;
    current->now(&now);
    // From 10.9996 s to 11.0001 s this gives 1000 + 0 - 999 = 1 ms, though only half a millisecond
    // passed.
    return (static_cast<int64_t>(now.tv_sec) - start.tv_sec) * 1000 + now.tv_usec / 1000 -
           start.tv_usec / 1000;
}

int dvd_read_one(int fd) {
    // With VMIN 1 a read on a silent port would block, so readiness comes first.
    if (current->wait_readable(fd, 1000) <= 0) return -1;
    uint8_t byte;
    if (current->read(fd, &byte, 1) != 1) return -1;
    return byte;
}

int serial_read_port(int fd) {
    if (fd <= 0) {
        // Keeps a caller that polls in a loop from spinning.
        current->pause_us(1000);
        return -1;
    }
    return dvd_read_one(fd);
}

void serial_make_raw(int fd, speed_t speed) {
    struct termios tio;
    // Gives the settings a defined start if tcgetattr fails.
    memset(&tio, 0, sizeof(tio));
    tcgetattr(fd, &tio);
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    // CSIZE is a field of several bits, so it is cleared before CS8 is set.
    tio.c_cflag &= ~(CSIZE | CSTOPB | CREAD | PARENB | CLOCAL);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_iflag &= ~(INPCK | INLCR | ICRNL | IXON | IXANY | IXOFF);
    tio.c_oflag &= ~(OPOST | ONLCR | OCRNL);
    tio.c_lflag &= ~(ISIG | ICANON | ECHO | ECHOE);
    tcflush(fd, TCIFLUSH);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &tio);
    tcflush(fd, TCIFLUSH);
}
