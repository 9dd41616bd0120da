/*
 * Sets up the descriptors a simulated serial peer works on, with text helpers for its SPEC and
 * log. PeerPort::open() fills the fields, request_stop() makes the read end of the stop pipe
 * readable, and close_all() releases whatever was opened. The helpers keep no state between calls.
 */
#include "peerport.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "util.h"

namespace bench {

// On failure the descriptors made so far stay in their fields and the others stay -1, so
// close_all() also cleans up after a partial open.
bool PeerPort::open(const char* peer) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master >= 0) fcntl(master, F_SETFL, O_NONBLOCK);
    char name[128];
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
        say("cannot make a pseudo-terminal for the %s: %s", peer, strerror(errno));
        return false;
    }
    slave_name = name;
    slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        say("cannot open %s: %s", name, strerror(errno));
        return false;
    }
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        say("cannot make a pipe: %s", strerror(errno));
        return false;
    }
    stop_r = p[0];
    stop_w = p[1];
    return true;
}

void PeerPort::request_stop() {
    // The byte stays in the pipe until it is read, so a thread that is busy now still finds stop_r
    // readable at its next poll.
    ssize_t ignored = write(stop_w, "x", 1);
    (void)ignored;
}

void PeerPort::close_all() {
    // Resetting to -1 keeps a second call from closing a number that has since been reused.
    for (int* fd : {&master, &slave, &stop_r, &stop_w})
        if (*fd >= 0) close(*fd), *fd = -1;
}

FILE* open_peer_log(const std::string& out_dir) {
    FILE* f = make_dirs(out_dir) ? fopen((out_dir + "/log.txt").c_str(), "we") : nullptr;
    if (!f) say("cannot write %s/log.txt", out_dir.c_str());
    return f;
}

bool split_spec(const std::string& text, const std::vector<const char*>& names, size_t* behaviour,
                std::vector<SpecSetting>* settings, std::string* why) {
    std::vector<std::string> parts = split(text, ',');
    if (parts.empty() || parts[0].empty()) {
        *why = "no behaviour given";
        return false;
    }
    bool found = false;
    std::string known;
    for (size_t i = 0; i < names.size() && !found; ++i) {
        found = parts[0] == names[i];
        if (found) *behaviour = i;
        known += std::string(i ? ", " : "") + names[i];
    }
    if (!found) {
        *why = "unknown behaviour " + parts[0] + " (" + known + ")";
        return false;
    }
    settings->clear();
    for (size_t i = 1; i < parts.size(); ++i) {
        // Only the first '=' separates: "a=b=c" gives key "a" and value "b=c"; a bare "a" gives
        // key "a" and an empty value.
        size_t eq = parts[i].find('=');
        bool has = eq != std::string::npos;
        settings->push_back({parts[i], parts[i].substr(0, eq), has ? parts[i].substr(eq + 1) : "", has});
    }
    return true;
}

unsigned speed_of(speed_t s) {
    const struct {
        speed_t c;
        unsigned bps;
    } table[] = {{B1200, 1200},       {B2400, 2400},       {B4800, 4800},       {B9600, 9600},
                 {B19200, 19200},     {B38400, 38400},     {B57600, 57600},     {B115200, 115200},
                 {B230400, 230400},   {B460800, 460800},   {B500000, 500000},   {B576000, 576000},
                 {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000}, {B1500000, 1500000},
                 {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000},
                 {B4000000, 4000000}};
    for (const auto& e : table)
        if (e.c == s) return e.bps;
    return 0;
}

std::string hex(const unsigned char* p, size_t n, size_t max) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < n && i < max; ++i) {
        snprintf(b, sizeof b, "%s%02x", i ? " " : "", p[i]);
        out += b;
    }
    if (n > max) out += " ...";
    return out;
}

bool parse_uint(const std::string& v, int base, unsigned long max, unsigned long* out) {
    // strtoul would accept a sign and turn "-1" into a huge number.
    if (v.empty() || v[0] == '-' || v[0] == '+') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long n = strtoul(v.c_str(), &end, base);
    // errno catches a value too large for unsigned long, *end catches trailing text as in "12x";
    // *out stays untouched on failure.
    if (errno || *end || n > max) return false;
    *out = n;
    return true;
}

}  // namespace bench
