// What the socket peers of the unit (HDMI bridge on /dev/i2c-0, FM tuner on
// /dev/qmvradio) share beyond peerport.h: their SPEC form, their log, and a
// thread that serves SOCK_SEQPACKET connections as bench/README.md
// describes them.
#pragma once

#include <stdio.h>

#include <string>
#include <thread>
#include <vector>

#include "peerport.h"

namespace bench {

using Bytes = std::vector<unsigned char>;

// split_spec for the socket peers: a SPEC that starts with a setting means
// "healthy" with it, and every setting needs its value.
template <class Table, class Behaviour>
bool split_socket_spec(const std::string& text, const Table& table, Behaviour* behaviour,
                       std::vector<SpecSetting>* settings, std::string* why) {
    bool setting_first = text.substr(0, text.find(',')).find('=') != std::string::npos;
    if (!split_spec(setting_first ? "healthy," + text : text, table, behaviour, settings, why)) return false;
    for (const SpecSetting& s : *settings)
        if (!s.has_value || s.key.empty()) {
            *why = "bad setting " + s.text + " (KEY=VALUE)";
            return false;
        }
    return true;
}

// A peer's log.txt: one line per event, after the seconds since the peer
// was opened.  Buffered; flushed when the peer has nothing to do.
class PeerLog {
public:
    ~PeerLog() { close(); }
    bool open(const std::string& path);
    // "%9.3f " of `t` (monotonic seconds), the time column of a line.
    std::string stamp(double t) const;
    void line(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void raw(const std::string& stamped_line);  // a line made with stamp()
    void flush();
    void close();

private:
    FILE* f_ = nullptr;
    double t0_ = 0;
};

// Binds a listening SOCK_SEQPACKET socket at `dir_fd`/`name` (through
// /proc/self/fd, so that no path length limit applies); the socket or -1.
int listen_seqpacket_at(int dir_fd, const std::string& name);
int listen_seqpacket(const std::string& path);

// Serves the peer's connections on a thread of the bench: each accepted
// connection gets the open status byte, then one answer per request.
class SocketServer {
public:
    virtual ~SocketServer();
    bool make_stop_pipe();
    void start_thread();
    void stop_thread();  // idempotent

protected:
    // All called on the server's thread.
    virtual unsigned char open_status() = 0;            // 0 or an errno value
    virtual void request(const Bytes& in, Bytes* answer) = 0;
    virtual void opened() {}
    virtual void closed() {}
    virtual double wake_at() { return 0; }               // monotonic s; 0: none
    virtual void wake() {}
    virtual void idle() {}                               // before the thread blocks

    int listener_ = -1;  // may be set later, from wake()

private:
    enum Got { kServed, kNothing, kGone };
    void serve();
    void accept_one();
    Got serve_one(int c, bool wait);
    void drop(int c);
    Bytes in_, answer_;
    int stop_r_ = -1, stop_w_ = -1;
    std::vector<int> conns_;
    std::thread thread_;
    bool running_ = false;
};

}  // namespace bench
