// The serial ports of the MCU and the DVD controller: every open, close,
// read, write, readiness wait, clock reading and short pause goes through
// one SerialIo, so that tests can put a scripted peer with a virtual clock
// in place of the port.  Terminal attributes are set on the descriptor
// directly (a scripted port hands out a pseudo-terminal for them).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>
#include <termios.h>

class SerialIo {
  public:
    virtual ~SerialIo() = default;
    // Opens read-write, with no further flags.
    virtual int open(const char* path) = 0;
    virtual int close(int fd) = 0;
    // Waits at most `usec` microseconds: >0 readable, 0 nothing, <0 error.
    virtual int wait_readable(int fd, long usec) = 0;
    virtual ssize_t read(int fd, void* buf, size_t count) = 0;
    virtual ssize_t write(int fd, const void* buf, size_t count) = 0;
    // A monotonic clock (setting the date must not stretch or cut a window).
    virtual void now(struct timeval* tv) = 0;
    virtual void pause_us(long usec) = 0;
};

// The one in use: the real ports unless a test has put its own.
SerialIo& serial_io();
// Puts `io` in use (nullptr: the real ports again); returns the previous one.
SerialIo* set_serial_io(SerialIo* io);

// Milliseconds since `start`, counted in whole milliseconds of each reading
// (the sub-millisecond parts are dropped before subtracting), as every
// protocol window here is measured.
int64_t serial_elapsed_ms(const struct timeval& start);

// One byte within a 1 ms window: the byte (0 to 255), or -1 when nothing
// arrived or the read did not deliver exactly one byte.
int dvd_read_one(int fd);
// The same on a port that may not be open: a descriptor of 0 or below (0
// would be standard input) stays silent for the window.
int serial_read_port(int fd);

// Puts an open port in raw mode at `speed`, both ways: 8 data bits, 1 stop
// bit, no parity, receiver on, modem lines ignored, no translation, echo or
// signals, VMIN 1 and VTIME 0; pending input is discarded before and after.
// Attribute failures are not reported: a dead link shows as silence.
void serial_make_raw(int fd, speed_t speed);
