/*
 * Stands in for a tuner driver: it waits for the driver's load to appear in the unit's module
 * records, then after a set delay puts a seqpacket socket in the unit's /dev and answers name
 * requests on it. FmSim::open parses the spec, writes the insmod verdict and notes how long the
 * records already are; start supplies the /dev path and starts the thread. From then on wake_at
 * and wake carry the state from waiting to loaded to made, while open_status, request and closed
 * serve the clients. start relies on a successful open, and stop does nothing without one.
 */
#include "fmsim.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "peersock.h"
#include "util.h"

namespace bench {
namespace {

const char kModule[] = "/lib/modules/nxp685x_fm.ko";
const char kNode[] = "qmvradio";  // in the unit's /dev
constexpr unsigned kNameRequest = 0xC004F60F;
constexpr size_t kBufferSize = 256;
constexpr double kRecordPoll = 0.01;  // how often DIR/records/modules is looked at

enum class Behaviour { kHealthy, kAbsent, kFailOpen, kFailIoctl };
const struct {
    const char* name;
    Behaviour b;
} kBehaviours[] = {{"healthy", Behaviour::kHealthy},
                   {"absent", Behaviour::kAbsent},
                   {"failopen", Behaviour::kFailOpen},
                   {"failioctl", Behaviour::kFailIoctl}};

struct Spec {
    Behaviour behaviour = Behaviour::kHealthy;
    unsigned long delay_ms = 0;
    std::string name = "nxp6851";
    bool insmod_fails = false;
};

// On false, *s may already hold some of the settings, so callers must not use it. An unknown key
// returns with its own message; a known key with a bad value falls through to the shared one.
bool parse_spec(const std::string& text, Spec* s, std::string* why) {
    std::vector<SpecSetting> settings;
    if (!split_socket_spec(text, kBehaviours, &s->behaviour, &settings, why)) return false;
    for (const SpecSetting& kv : settings) {
        const std::string &k = kv.key, &v = kv.value;
        bool ok;
        if (k == "delay") {
            ok = parse_uint(v, 10, 600000, &s->delay_ms);
        } else if (k == "name") {
            // 256 bytes fill the buffer and leave no terminating zero.
            ok = v.size() <= kBufferSize;
            s->name = v;
        } else if (k == "insmod") {
            ok = v == "fail" || v == "ok";
            s->insmod_fails = v == "fail";
        } else {
            *why = "unknown setting " + k + " (delay, name, insmod)";
            return false;
        }
        if (!ok) {
            *why = "bad setting " + k + "=" + v;
            return false;
        }
    }
    return true;
}

std::string behaviour_path(const std::string& unit_dir) {
    return unit_dir + "/peers/fm/behaviour";
}

// A missing file counts as empty, so records created later are read from their first byte.
off_t size_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

}  // namespace

struct FmSim::State : SocketServer {
    Spec spec;
    std::string spec_text, records;
    PeerLog log;
    bool opened_ok = false, stopped = false;
    std::string dev_dir;     // the unit's /dev, through /proc/PID/root
    off_t seen = 0;          // how far the records have been read
    std::string partial;     // a record line not complete yet
    // 0 means no load seen yet; otherwise a now_s() time that the delay is counted from.
    double loaded_at = 0;    // when the tuner's module load was seen
    // made says the attempt took place, node_ok that it succeeded.
    bool made = false, node_ok = false;
    unsigned long opens = 0, requests = 0;

    // Gives a time on the now_s() clock, or 0 once no step remains. With delay=250 and a load seen
    // at 12.0 it gives 12.25; before the load it asks for another look 0.01 s ahead.
    double wake_at() override {
        if (made || dev_dir.empty()) return 0;
        if (loaded_at > 0) {
            if (spec.behaviour == Behaviour::kAbsent) return 0;
            return loaded_at + static_cast<double>(spec.delay_ms) / 1000.0;
        }
        return now_s() + kRecordPoll;
    }

    void wake() override {
        if (loaded_at == 0) {
            read_records();
            // With no delay the node is made in this same call; otherwise a later wake, timed by
            // wake_at, makes it.
            if (loaded_at == 0 || spec.behaviour == Behaviour::kAbsent || spec.delay_ms > 0) return;
        }
        if (now_s() >= loaded_at + static_cast<double>(spec.delay_ms) / 1000.0) make_node();
    }

    void read_records() {
        off_t size = size_of(records);
        // A file shorter than what was already read cannot be the same one grown, so reading
        // restarts at 0 and the unfinished line of the old file is dropped.
        if (size < seen) seen = 0, partial.clear();  // replaced
        if (size == seen) return;
        int fd = ::open(records.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        char buf[4096];
        ssize_t n;
        while ((n = pread(fd, buf, sizeof buf, seen)) > 0) {
            partial.append(buf, static_cast<size_t>(n));
            seen += n;
        }
        close(fd);
        size_t nl;
        // Only whole lines are taken; a tail without its newline stays in partial until a later
        // read completes it.
        while ((nl = partial.find('\n')) != std::string::npos) {
            std::string line = partial.substr(0, nl);
            partial.erase(0, nl + 1);
            // The path ends at the first space; without one, find gives npos and substr takes the
            // whole line.
            std::string path = line.substr(0, line.find(' '));
            if (path != kModule) {
                // The first matching load alone sets loaded_at, so repeated loads do not restart
                // the delay.
                log.line("module load recorded: %s (not the tuner's driver)", path.c_str());
            } else if (loaded_at == 0) {
                loaded_at = now_s();
                if (spec.behaviour == Behaviour::kAbsent)
                    log.line("module load recorded: %s; the node stays absent (absent)", path.c_str());
                else
                    log.line("module load recorded: %s; the node follows in %lu ms", path.c_str(), spec.delay_ms);
            } else {
                log.line("module load recorded again: %s", path.c_str());
            }
        }
    }

    void make_node() {
        // Set before the attempt, so that a failure is logged once and not retried.
        made = true;
        int dir = ::open(dev_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        listener_ = dir < 0 ? -1 : listen_seqpacket_at(dir, kNode);
        // Saved at once, because close may change errno before the message is made.
        int e = errno;
        if (dir >= 0) close(dir);
        node_ok = listener_ >= 0;
        if (!node_ok)
            log.line("cannot make /dev/%s: %s", kNode, strerror(e));
        else
            log.line("node /dev/%s made, %.0f ms after the module load", kNode, (now_s() - loaded_at) * 1000);
    }

    // The result is an errno value, 0 for success; refused opens are counted too.
    unsigned char open_status() override {
        ++opens;
        if (spec.behaviour == Behaviour::kFailOpen) {
            log.line("open -> ENODEV (failopen)");
            return ENODEV;
        }
        log.line("open -> 0");
        return 0;
    }

    void closed() override { log.line("close"); }
    void idle() override { log.flush(); }

    // A request is 'I', a four-byte little-endian number and the 256-byte buffer, 261 bytes in
    // all. Answers start with a status byte; those with EINVAL are that byte alone, the others 257
    // bytes.
    void request(const Bytes& in, Bytes* answer) override {
        ++requests;
        if (in.size() != 1 + 4 + kBufferSize || in[0] != 'I') {
            log.line("request of %zu bytes (%s) -> EINVAL (not understood)", in.size(),
                     in.empty() ? "empty" : in[0] == 'I' ? "'I'" : "not 'I'");
            answer->assign(1, EINVAL);
            return;
        }
        // Bytes 01 02 03 04 give 0x04030201. The top byte is cast first, since from 0x80 up its
        // shift would reach the sign bit of an int.
        unsigned req = in[1] | in[2] << 8 | in[3] << 16 | static_cast<unsigned>(in[4]) << 24;
        if (req != kNameRequest) {
            log.line("ioctl 0x%08x -> EINVAL (not the name request)", req);
            answer->assign(1, EINVAL);
            return;
        }
        // The answer always carries the buffer; the client takes it only
        // with status 0.
        Bytes buf(in.begin() + 5, in.end());
        if (spec.behaviour == Behaviour::kFailIoctl) {
            log.line("ioctl 0x%08x -> EIO (failioctl)", req);
            answer->assign(1, EIO);
        } else {
            // parse_spec's limit of 256 keeps this copy inside buf. The default name fills bytes 0
            // to 6 and the zero goes in byte 7; the rest goes back as the client sent it.
            memcpy(buf.data(), spec.name.data(), spec.name.size());
            if (spec.name.size() < kBufferSize) buf[spec.name.size()] = 0;
            log.line("ioctl 0x%08x -> 0: \"%s\"%s", req, spec.name.c_str(),
                     spec.name.size() < kBufferSize ? "" : " (no terminating zero)");
            answer->assign(1, 0);
        }
        answer->insert(answer->end(), buf.begin(), buf.end());
    }
};

bool fm_spec_valid(const std::string& spec, std::string* why) {
    Spec s;
    return parse_spec(spec, &s, why);
}

bool fm_clear_behaviour(const std::string& unit_dir) {
    // A file that is already gone counts as cleared.
    return unlink(behaviour_path(unit_dir).c_str()) == 0 || errno == ENOENT;
}

FmSim::FmSim() : s_(new State) {}
FmSim::~FmSim() {
    stop();
}

bool FmSim::open(const std::string& spec, const std::string& unit_dir) {
    State& s = *s_;
    std::string why;
    if (!parse_spec(spec, &s.spec, &why)) {
        say("--fm %s: %s", spec.c_str(), why.c_str());
        return false;
    }
    std::string out = unit_dir + "/peers/fm";
    if (!make_dirs(out) || !write_file(behaviour_path(unit_dir), s.spec.insmod_fails ? "insmod=fail\n" : "insmod=ok\n")) {
        say("cannot write %s: %s", behaviour_path(unit_dir).c_str(), strerror(errno));
        return false;
    }
    if (!s.log.open(out + "/log.txt")) {
        say("cannot write %s/log.txt", out.c_str());
        return false;
    }
    if (!s.make_stop_pipe()) return false;
    // Loads recorded by earlier runs do not count.
    s.records = unit_dir + "/records/modules";
    s.seen = size_of(s.records);
    std::string when = s.spec.behaviour == Behaviour::kAbsent
                               ? "never (absent)"
                               : std::to_string(s.spec.delay_ms) + " ms after the load of " + kModule;
    s.log.line("fm tuner, %s; name \"%s\"; /dev/%s %s%s", spec.c_str(), s.spec.name.c_str(), kNode,
               when.c_str(), s.spec.insmod_fails ? "; the module load fails (insmod=fail)" : "");
    // Set last, so that stop acts only after every step above has succeeded.
    s.opened_ok = true;
    return true;
}

void FmSim::start(pid_t ns_pid, const std::string& unit_root) {
    // Set before the thread starts, because wake_at and make_node read it there. The /proc path
    // reaches /dev as that process sees it, in its own mount namespace.
    s_->dev_dir = "/proc/" + std::to_string(ns_pid) + "/root" + unit_root + "/dev";
    s_->start_thread();
}

void FmSim::stop() {
    State& s = *s_;
    // Makes a second call harmless, such as the destructor's after an explicit stop.
    if (!s.opened_ok || s.stopped) return;
    s.stopped = true;
    // The thread must end first: it updates the counters and writes to the log that is closed
    // below.
    s.stop_thread();
    s.log.line("end: node %s, %lu opens, %lu requests", s.node_ok ? "made" : "not made",
               s.opens, s.requests);
    s.log.close();
}

}  // namespace bench
