// What the simulated peers on the unit's serial ports share: the
// pseudo-terminal they hold and a few helpers for their protocols and logs.
#pragma once

#include <termios.h>

#include <string>

namespace bench {

// Makes a pseudo-terminal: the master (non-blocking) for the simulator, and
// the slave opened too and held for the whole run, so that the port
// survives the program's closes and reopens and the settings it chose stay
// readable.  False with a message said (`peer` names it).
bool open_peer_port(const char* peer, int* master, int* slave, std::string* slave_name);

// Bits per second of a termios speed constant; 0 for one not listed.
unsigned speed_of(speed_t s);

// Seconds on the monotonic clock.
double now_s();

// Up to `max` bytes as hex pairs, " ..." after when there are more.
std::string hex(const unsigned char* p, size_t n, size_t max = 16);

// An unsigned number in `base`, at most `max`, nothing else in the text.
bool parse_uint(const std::string& v, int base, unsigned long max, unsigned long* out);

}  // namespace bench
