// What the simulated peers on the unit's serial ports share: the
// pseudo-terminal they hold and a few helpers for their protocols and logs.
#pragma once

#include <stdio.h>
#include <termios.h>

#include <string>
#include <vector>

namespace bench {

// The descriptors of a simulator's thread.
struct PeerPort {
    int master = -1;  // the pseudo-terminal's master, non-blocking: the peer's side
    // Its slave, opened too and held for the whole run, so that the port
    // survives the program's closes and reopens and the settings it chose
    // stay readable.
    int slave = -1;
    std::string slave_name;
    int stop_r = -1, stop_w = -1;  // a byte on stop_w ends the thread's poll

    // Makes the pseudo-terminal and the stop pipe; false with a message said
    // (`peer` names it).
    bool open(const char* peer);
    void request_stop();
    void close_all();
};

// DIR/log.txt opened for writing, or null with a message said.
FILE* open_peer_log(const std::string& out_dir);

// One KEY=VALUE of a SPEC as given; has_value is false without '='.
struct SpecSetting {
    std::string text, key, value;
    bool has_value;
};

// SPEC is BEHAVIOUR[,KEY=VALUE...]: the index of the behaviour in `names`
// and the settings in their order; false with the reason in *why.
bool split_spec(const std::string& text, const std::vector<const char*>& names, size_t* behaviour,
                std::vector<SpecSetting>* settings, std::string* why);

// The same with a table of {name, b} entries: *behaviour is the entry's b.
template <class Table, class Behaviour>
bool split_spec(const std::string& text, const Table& table, Behaviour* behaviour,
                std::vector<SpecSetting>* settings, std::string* why) {
    std::vector<const char*> names;
    for (const auto& entry : table) names.push_back(entry.name);
    size_t which = 0;
    if (!split_spec(text, names, &which, settings, why)) return false;
    *behaviour = table[which].b;
    return true;
}

// Bits per second of a termios speed constant; 0 for one not listed.
unsigned speed_of(speed_t s);

// Up to `max` bytes as hex pairs, " ..." after when there are more.
std::string hex(const unsigned char* p, size_t n, size_t max = 16);

// An unsigned number in `base`, at most `max`, nothing else in the text.
bool parse_uint(const std::string& v, int base, unsigned long max, unsigned long* out);

}  // namespace bench
