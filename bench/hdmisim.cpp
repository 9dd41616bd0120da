#include "hdmisim.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "peersock.h"
#include "util.h"

namespace bench {
namespace {

constexpr unsigned char kSlave = 0x2B;
constexpr size_t kFlashSize = 1 << 20;
constexpr unsigned kKeyFirst = 0x6000, kKeyEnd = 0x611E;  // the key block, its end excluded
constexpr unsigned kChipId = 0x1605;
constexpr unsigned char kPowerOn02 = 0x25;  // bank 0x90 register 0x02 at power-on
constexpr int kSlowEraseMs = 2000;          // longer than the program's 1 s wait after an erase
constexpr unsigned kMaxMessages = 42, kMaxLength = 8192;

enum class Fault { kHealthy, kNoBus, kNoDevice, kNak, kFlip, kSlowErase };
const struct {
    const char* name;
    Fault b;
} kFaults[] = {{"healthy", Fault::kHealthy}, {"nobus", Fault::kNoBus},   {"nodevice", Fault::kNoDevice},
               {"nak", Fault::kNak},         {"flip", Fault::kFlip},     {"slowerase", Fault::kSlowErase}};

struct Spec {
    std::string text;
    Fault fault = Fault::kHealthy;
    unsigned chip_id = kChipId;
    std::string flash_path;
    unsigned long nak_at = 0;  // the transaction's number, from 1
    unsigned long flip_addr = 0, flip_bit = 0;
    unsigned long erase_ms = kSlowEraseMs;
};

bool parse_spec(const std::string& text, Spec* s, std::string* why) {
    std::vector<SpecSetting> settings;
    if (!split_socket_spec(text, kFaults, &s->fault, &settings, why)) return false;
    s->text = text;
    for (const SpecSetting& kv : settings) {
        const std::string &k = kv.key, &v = kv.value;
        unsigned long n = 0;
        bool ok;
        const char* only = nullptr;  // the behaviour a setting belongs to
        if (k == "chipid") {
            ok = parse_uint(v, 16, 0xFFFF, &n);
            s->chip_id = static_cast<unsigned>(n);
        } else if (k == "flash") {
            ok = !v.empty();
            s->flash_path = v;
        } else if (k == "at") {
            ok = parse_uint(v, 10, 1UL << 40, &n) && n > 0;
            s->nak_at = n;
            if (s->fault != Fault::kNak) only = "nak";
        } else if (k == "addr") {
            ok = parse_uint(v, 16, kFlashSize - 1, &s->flip_addr);
            if (s->fault != Fault::kFlip) only = "flip";
        } else if (k == "bit") {
            ok = parse_uint(v, 10, 7, &s->flip_bit);
            if (s->fault != Fault::kFlip) only = "flip";
        } else if (k == "ms") {
            ok = parse_uint(v, 10, 600000, &s->erase_ms);
            if (s->fault != Fault::kSlowErase) only = "slowerase";
        } else {
            *why = "unknown setting " + k + " (chipid, flash, at, addr, bit, ms)";
            return false;
        }
        if (only) {
            *why = k + "= belongs to " + only;
            return false;
        }
        if (!ok) {
            *why = "bad setting " + k + "=" + v;
            return false;
        }
    }
    if (s->fault == Fault::kNak && s->nak_at == 0) {
        *why = "nak needs at=N (the number of the transaction to refuse, from 1)";
        return false;
    }
    return true;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char b[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(b, sizeof b, fmt, ap);
    va_end(ap);
    return b;
}

// One message of a request.
struct Msg {
    unsigned char addr = 0;
    bool read = false;
    unsigned len = 0;
    Bytes data;  // a write's bytes
};

// 'W' or 'T' with its messages; false when the request breaks the format.
bool parse_request(const Bytes& in, char* kind, std::vector<Msg>* msgs) {
    if (in.empty()) return false;
    *kind = static_cast<char>(in[0]);
    if (in[0] == 'W') {
        if (in.size() < 4) return false;
        Msg m;
        m.addr = in[1];
        m.len = in[2] | in[3] << 8;
        if (m.len > kMaxLength || in.size() != 4 + m.len) return false;
        m.data.assign(in.begin() + 4, in.end());
        msgs->push_back(m);
        return true;
    }
    if (in[0] != 'T' || in.size() < 2 || in[1] == 0 || in[1] > kMaxMessages) return false;
    size_t pos = 2;
    for (unsigned i = 0; i < in[1]; ++i) {
        if (pos + 4 > in.size()) return false;
        Msg m;
        m.addr = in[pos];
        m.read = in[pos + 1] & 1;
        m.len = in[pos + 2] | in[pos + 3] << 8;
        pos += 4;
        if (m.len > kMaxLength) return false;
        if (!m.read) {
            if (pos + m.len > in.size()) return false;
            m.data.assign(in.begin() + static_cast<long>(pos), in.begin() + static_cast<long>(pos + m.len));
            pos += m.len;
        }
        msgs->push_back(m);
    }
    return pos == in.size();
}

// A transaction in the shapes the bridge is driven with.
struct Txn {
    char form = 'x';  // 'w' register write, 'n' multi-byte write, 'r' register read, 'x' other
    unsigned char reg = 0, value = 0;
    Bytes data;        // 'n': the bytes after the register
    unsigned len = 0;  // 'r': how many bytes are read
};

Txn classify(char kind, const std::vector<Msg>& m) {
    Txn t;
    if (kind == 'W' && m[0].len == 2) {
        t.form = 'w';
        t.reg = m[0].data[0];
        t.value = m[0].data[1];
    } else if (kind == 'W' && m[0].len > 2) {
        t.form = 'n';
        t.reg = m[0].data[0];
        t.data.assign(m[0].data.begin() + 1, m[0].data.end());
    } else if (kind == 'T' && m.size() == 2 && !m[0].read && m[0].len == 1 && m[1].read && m[1].len > 0) {
        t.form = 'r';
        t.reg = m[0].data[0];
        t.len = m[1].len;
    }
    return t;
}

std::string describe(char kind, const std::vector<Msg>& m, const Txn& t) {
    auto at = [](const Msg& x) { return x.addr == kSlave ? std::string() : format("@%02x", x.addr); };
    if (t.form == 'w') return "w" + at(m[0]) + format(" %02x=%02x", t.reg, t.value);
    if (t.form == 'n')
        return "w" + at(m[0]) + format(" %02x <- %zu bytes: ", t.reg, t.data.size()) + hex(t.data.data(), t.data.size());
    if (t.form == 'r') return "r" + at(m[0]) + format(" %02x[%u]", t.reg, t.len);
    if (kind == 'W')
        return "w" + at(m[0]) + format(" %u bytes", m[0].len) + (m[0].len ? ": " + hex(m[0].data.data(), m[0].len) : "");
    std::string s = "t";
    for (const Msg& x : m)
        s += x.read ? " r" + at(x) + format("[%u]", x.len) : " w" + at(x) + ":" + hex(x.data.data(), x.data.size());
    return s;
}

// The register sequences the bridge is driven with.  Step kinds: '=' write
// of this value; 'a' write of an address byte (any value); 'd' and 'o' the
// value read by the sequence's 'r' step with bit 5 cleared, then set; 'r'
// one-byte read; 'f' read of 1 to 16 bytes; 'n' write of 16 bytes.
struct Step {
    char kind;
    unsigned char reg, value;
};
struct Sequence {
    const char* name;
    bool bank80;  // every step needs bank 0x80 selected
    std::vector<Step> steps;
};
enum { kChipIdSeq, kConfigSeq, kPrologueSeq, kReadSeq, kWriteSeq, kWriteEndSeq, kEraseSeq };
const Sequence kSequences[] = {
    {"chip-id", false, {{'=', 0xFF, 0x80}, {'=', 0xEE, 0x01}, {'=', 0xFF, 0xA0}, {'r', 0x00, 0}, {'r', 0x01, 0}}},
    {"config", false,
     {{'=', 0xFF, 0x80}, {'=', 0xEE, 0x01}, {'=', 0x5A, 0x82}, {'=', 0x5E, 0xC0}, {'=', 0x58, 0x00},
      {'=', 0x59, 0x51}, {'=', 0x5A, 0x92}, {'=', 0x5A, 0x82}}},
    {"prologue", false,
     {{'=', 0xFF, 0x80}, {'=', 0xEE, 0x01}, {'=', 0xFF, 0x90}, {'r', 0x02, 0}, {'d', 0x02, 0}, {'o', 0x02, 0},
      {'=', 0xFF, 0x80}, {'=', 0x5A, 0x86}, {'=', 0x5A, 0x82}}},
    {"read-chunk", true,
     {{'=', 0x5E, 0x6F}, {'=', 0x5A, 0xA2}, {'=', 0x5A, 0x82}, {'a', 0x5B, 0}, {'a', 0x5C, 0}, {'a', 0x5D, 0},
      {'=', 0x5A, 0x92}, {'=', 0x5A, 0x82}, {'=', 0x58, 0x01}, {'f', 0x5F, 0}}},
    {"write-chunk", true,
     {{'=', 0x5A, 0x86}, {'=', 0x5A, 0x82}, {'=', 0x5E, 0xEF}, {'=', 0x5A, 0xA2}, {'=', 0x5A, 0x82},
      {'=', 0x58, 0x01}, {'n', 0x59, 0}, {'a', 0x5B, 0}, {'a', 0x5C, 0}, {'a', 0x5D, 0}, {'=', 0x5E, 0xE0},
      {'=', 0x5A, 0x92}, {'=', 0x5A, 0x82}}},
    {"write-end", true, {{'=', 0x5A, 0x8A}, {'=', 0x5A, 0x82}}},
    {"erase", false,
     {{'=', 0xFF, 0x80}, {'=', 0xEE, 0x01}, {'=', 0x5A, 0x82}, {'=', 0x5A, 0x86}, {'=', 0x5A, 0x82},
      {'=', 0x5B, 0x00}, {'=', 0x5C, 0x00}, {'=', 0x5D, 0x00}, {'=', 0x5A, 0x83}, {'=', 0x5A, 0x82}}},
};
constexpr size_t kSequenceCount = sizeof kSequences / sizeof kSequences[0];

// A sequence the transactions so far may be part of.
struct Cand {
    size_t seq;
    size_t pos = 0;  // steps matched
    int v = -1;      // what its 'r' step read
    unsigned addr = 0;
    Bytes fifo;
};

bool overlaps_key(unsigned a, size_t n) {
    return a < kKeyEnd && a + n > kKeyFirst;
}

}  // namespace

struct HdmiSim::State : SocketServer {
    Spec spec;
    std::string out_dir, sock_path;
    PeerLog log;
    bool opened_ok = false, stopped = false;
    Bytes flash = Bytes(kFlashSize, 0xFF);
    unsigned char regs[256][256];
    unsigned char bank = 0, pointer = 0;
    double busy_until = 0;  // an erase runs until then
    unsigned long count = 0;

    // The transactions of the sequence in progress, logged when it ends.
    struct Line {
        std::string text;
        int step;  // from 1; 0 not taken; -1 an event
    };
    std::vector<Line> group;
    std::vector<Cand> cands;
    unsigned long done[kSequenceCount] = {};
    unsigned long unknown = 0, not_taken = 0, unfinished = 0;

    State() {
        memset(regs, 0, sizeof regs);
        regs[0x90][0x02] = kPowerOn02;
    }

    unsigned char read_reg(unsigned char r) const {
        if (bank == 0xA0 && r == 0x00) return static_cast<unsigned char>(spec.chip_id >> 8);
        if (bank == 0xA0 && r == 0x01) return static_cast<unsigned char>(spec.chip_id);
        return regs[bank][r];
    }

    void write_reg(unsigned char r, unsigned char v) {
        if (r == 0xFF)
            bank = v;
        else if (!(bank == 0xA0 && r <= 0x01))  // the chip id cannot be written
            regs[bank][r] = v;
    }

    Bytes read_regs(unsigned char r, unsigned n) const {
        Bytes out;
        for (unsigned i = 0; i < n; ++i) out.push_back(read_reg(static_cast<unsigned char>(r + i)));
        return out;
    }

    // A transaction outside the known shapes, as a plain register device
    // takes it: a write's first byte sets the register pointer.
    Bytes apply_other(const std::vector<Msg>& msgs) {
        Bytes reads;
        for (const Msg& m : msgs) {
            if (m.read) {
                for (unsigned i = 0; i < m.len; ++i) reads.push_back(read_reg(static_cast<unsigned char>(pointer + i)));
            } else if (!m.data.empty()) {
                pointer = m.data[0];
                for (size_t i = 1; i < m.data.size(); ++i) write_reg(static_cast<unsigned char>(pointer + i - 1), m.data[i]);
            }
        }
        return reads;
    }

    static bool matches(const Step& s, const Txn& t, const Cand& c) {
        if (t.reg != s.reg) return false;
        switch (s.kind) {
            case '=': return t.form == 'w' && t.value == s.value;
            case 'a': return t.form == 'w';
            case 'd': return t.form == 'w' && c.v >= 0 && t.value == (c.v & 0xDF);
            case 'o': return t.form == 'w' && c.v >= 0 && t.value == (c.v | 0x20);
            case 'r': return t.form == 'r' && t.len == 1;
            case 'f': return t.form == 'r' && t.len >= 1 && t.len <= 16;
            case 'n': return t.form == 'n' && t.data.size() == 16;
        }
        return false;
    }

    std::vector<Cand> advance(const std::vector<Cand>& from, const Txn& t) const {
        std::vector<Cand> next;
        for (Cand c : from) {
            const Sequence& q = kSequences[c.seq];
            if (c.pos >= q.steps.size() || (q.bank80 && bank != 0x80)) continue;
            const Step& s = q.steps[c.pos];
            if (!matches(s, t, c)) continue;
            if (s.kind == 'a') c.addr = (c.addr << 8 | t.value) & 0xFFFFFF;
            if (s.kind == 'n') c.fifo = t.data;
            ++c.pos;
            next.push_back(c);
        }
        return next;
    }

    void emit(const std::string& line) { log.raw(line); }

    // Logs the sequence in progress: complete (`effect` goes to its last
    // step's line), or left unfinished.
    void finish_group(bool complete, const std::string& effect = std::string()) {
        if (group.empty() && cands.empty()) return;
        std::string where;
        if (!cands.empty()) {
            const Sequence& q = kSequences[cands[0].seq];
            if (complete) {
                ++done[cands[0].seq];
            } else {
                ++unfinished;
                if (cands.size() > 1) {
                    where.clear();
                    for (const Cand& c : cands) where += (where.empty() ? "" : "|") + std::string(kSequences[c.seq].name);
                }
            }
            for (size_t i = 0; i < group.size(); ++i) {
                Line& l = group[i];
                std::string w;
                if (l.step < 0) {
                    emit(l.text);
                    continue;
                }
                if (l.step == 0) {
                    w = "not taken";
                } else if (cands.size() > 1) {
                    w = format("%s %d unfinished", where.c_str(), l.step);
                } else {
                    w = format("%s %d/%zu%s", q.name, l.step, q.steps.size(), complete ? "" : " unfinished");
                }
                bool last = complete && i + 1 == group.size();
                emit(l.text + " | " + w + (last && !effect.empty() ? ": " + effect : ""));
            }
        } else {
            for (const Line& l : group) emit(l.step < 0 ? l.text : l.text + " | not taken");
        }
        group.clear();
        cands.clear();
    }

    void add(const std::string& text, int step) {
        if (cands.empty() && group.empty()) {
            emit(step < 0 ? text : text + (step == 0 ? " | not taken" : ""));
            return;
        }
        group.push_back({text, step});
    }

    std::string erase_effect(double t) {
        flash.assign(kFlashSize, 0xFF);
        if (spec.fault != Fault::kSlowErase) return "flash erased";
        busy_until = t + static_cast<double>(spec.erase_ms) / 1000.0;
        return format("flash erased, busy for %lu ms (slowerase)", spec.erase_ms);
    }

    std::string program_effect(const Cand& c, double t) {
        unsigned a = c.addr;
        if (t < busy_until) return format("erase still running: nothing programmed at 0x%06x", a);
        if (a + c.fifo.size() > kFlashSize) return format("0x%06x is beyond the flash: nothing programmed", a);
        int kept = 0;
        for (size_t i = 0; i < c.fifo.size(); ++i) {
            unsigned char now = flash[a + i] & c.fifo[i];  // NOR: programming only clears bits
            if (now != c.fifo[i]) ++kept;
            flash[a + i] = now;
        }
        std::string e = format("programmed 0x%06x", a);
        if (overlaps_key(a, c.fifo.size())) e += " (key block)";
        if (kept) e += format("; %d bytes kept 0 bits the data has at 1", kept);
        return e;
    }

    Bytes read_flash(const Cand& c, unsigned n, double t, std::string* effect) {
        Bytes out(n, 0xFF);
        unsigned a = c.addr;
        bool flipped = false, beyond = false;
        for (unsigned i = 0; i < n; ++i) {
            size_t at = a + i;
            if (at >= kFlashSize) {
                beyond = true;
                continue;
            }
            out[i] = flash[at];
            if (spec.fault == Fault::kFlip && at == spec.flip_addr) {
                out[i] ^= static_cast<unsigned char>(1u << spec.flip_bit);
                flipped = true;
            }
        }
        *effect = format("read 0x%06x", a);
        if (overlaps_key(a, n)) *effect += " (key block)";
        if (t < busy_until) *effect += " (erase still running)";
        if (beyond) *effect += "; beyond the flash: 0xff";
        if (flipped) *effect += format("; bit %lu of 0x%06lx flipped", spec.flip_bit, spec.flip_addr);
        return out;
    }

    bool listen(const std::string& path) {
        listener_ = listen_seqpacket(path);
        return listener_ >= 0;
    }

    unsigned char open_status() override { return 0; }
    void opened() override { add(log.stamp(now_s()) + "open", -1); }
    void closed() override { add(log.stamp(now_s()) + "close", -1); }
    void idle() override { log.flush(); }

    void request(const Bytes& in, Bytes* answer) override {
        ++count;
        double t = now_s();
        std::string head = log.stamp(t) + format("#%lu ", count);
        char kind = 0;
        std::vector<Msg> msgs;
        if (!parse_request(in, &kind, &msgs)) {
            answer->assign(1, EINVAL);
            ++not_taken;
            add(head + format("request of %zu bytes (%s) -> EINVAL (not understood)", in.size(),
                              in.empty() ? "empty" : format("first byte %02x", in[0]).c_str()),
                0);
            return;
        }
        Txn x = classify(kind, msgs);
        std::string op = head + describe(kind, msgs, x);
        std::string refusal;
        for (const Msg& m : msgs)
            if (m.addr != kSlave && refusal.empty()) refusal = format("no device at 0x%02x", m.addr);
        if (refusal.empty() && spec.fault == Fault::kNoDevice) refusal = "no device";
        if (refusal.empty() && spec.fault == Fault::kNak && count == spec.nak_at) refusal = "nak";
        if (!refusal.empty()) {
            answer->assign(1, ENXIO);
            ++not_taken;
            add(op + " -> ENXIO (" + refusal + ")", 0);
            return;
        }
        answer->assign(1, 0);
        std::vector<Cand> next;
        if (x.form != 'x') {
            next = advance(cands, x);
            if (next.empty()) {
                finish_group(false);
                std::vector<Cand> fresh;
                for (size_t i = 0; i < kSequenceCount; ++i) {
                    fresh.emplace_back();
                    fresh.back().seq = i;
                }
                next = advance(fresh, x);
            }
        } else {
            finish_group(false);
        }
        if (next.empty()) {
            Bytes reads;
            if (x.form == 'w')
                write_reg(x.reg, x.value);
            else if (x.form == 'r')
                reads = read_regs(x.reg, x.len);
            else
                reads = apply_other(msgs);
            answer->insert(answer->end(), reads.begin(), reads.end());
            ++unknown;
            emit(op + (reads.empty() ? "" : " -> " + hex(reads.data(), reads.size())) + " | unknown");
            return;
        }
        cands = next;
        const Cand* complete = nullptr;
        for (const Cand& c : cands)
            if (c.pos == kSequences[c.seq].steps.size()) complete = &c;
        if (complete) {
            Cand c = *complete;
            cands = {c};
            complete = &cands[0];
        }
        std::string effect;
        Bytes reads;
        if (x.form == 'r') {
            reads = complete && complete->seq == kReadSeq ? read_flash(*complete, x.len, t, &effect)
                                                           : read_regs(x.reg, x.len);
            for (Cand& c : cands)
                if (kSequences[c.seq].steps[c.pos - 1].kind == 'r') c.v = reads[0];
        } else if (x.form == 'w') {
            write_reg(x.reg, x.value);
        }
        if (complete && complete->seq == kEraseSeq) effect = erase_effect(t);
        if (complete && complete->seq == kWriteSeq) effect = program_effect(*complete, t);
        answer->insert(answer->end(), reads.begin(), reads.end());
        group.push_back({op + (reads.empty() ? "" : " -> " + hex(reads.data(), reads.size())),
                         static_cast<int>(cands[0].pos)});
        if (complete) finish_group(true, effect);
    }
};

bool hdmi_spec_valid(const std::string& spec, std::string* why) {
    Spec s;
    return parse_spec(spec, &s, why);
}

HdmiSim::HdmiSim() : s_(new State) {}
HdmiSim::~HdmiSim() {
    stop();
}

bool HdmiSim::open(const std::string& spec, const std::string& out_dir) {
    State& s = *s_;
    std::string why;
    if (!parse_spec(spec, &s.spec, &why)) {
        say("--hdmi %s: %s", spec.c_str(), why.c_str());
        return false;
    }
    s.out_dir = out_dir;
    std::string seed_note = "all 0xff";
    if (!s.spec.flash_path.empty()) {
        std::string data;
        if (!read_file(s.spec.flash_path, &data)) {
            say("--hdmi: cannot read the flash image %s: %s", s.spec.flash_path.c_str(), strerror(errno));
            return false;
        }
        if (data.size() > kFlashSize) {
            say("--hdmi: the flash image %s has %zu bytes, more than the bridge's 1 MiB flash",
                s.spec.flash_path.c_str(), data.size());
            return false;
        }
        memcpy(s.flash.data(), data.data(), data.size());
        seed_note = format("%s (%zu bytes", s.spec.flash_path.c_str(), data.size()) +
                    (data.size() < kFlashSize ? ", then 0xff)" : ")");
    }
    if (!make_dirs(out_dir) || !s.log.open(out_dir + "/log.txt")) {
        say("cannot write %s/log.txt", out_dir.c_str());
        return false;
    }
    if (!s.make_stop_pipe()) return false;
    s.log.line("hdmi lt6911c at 0x2b, %s; chip id 0x%04x; flash %s", spec.c_str(), s.spec.chip_id,
               seed_note.c_str());
    if (s.spec.fault == Fault::kNoBus) {
        s.log.line("no /dev/i2c-0 in the unit (nobus)");
    } else {
        s.sock_path = out_dir + "/i2c-0.socket";
        unlink(s.sock_path.c_str());
        if (!s.listen(s.sock_path)) {
            say("cannot make the I2C bus's socket %s: %s", s.sock_path.c_str(), strerror(errno));
            return false;
        }
    }
    s.opened_ok = true;
    return true;
}

std::string HdmiSim::socket_path() const {
    return s_->sock_path;
}

void HdmiSim::start() {
    s_->start_thread();
}

void HdmiSim::stop() {
    State& s = *s_;
    if (!s.opened_ok || s.stopped) return;
    s.stopped = true;
    s.stop_thread();
    s.finish_group(false);
    if (!s.sock_path.empty()) unlink(s.sock_path.c_str());
    std::string seqs;
    for (size_t i = 0; i < kSequenceCount; ++i)
        seqs += format("%s%s %lu", i ? ", " : "", kSequences[i].name, s.done[i]);
    s.log.line("end: %lu transactions, %lu unknown, %lu not taken, %lu unfinished sequences; done: %s",
               s.count, s.unknown, s.not_taken, s.unfinished, seqs.c_str());
    if (!write_file(s.out_dir + "/flash.bin", std::string(s.flash.begin(), s.flash.end())))
        say("cannot write %s/flash.bin", s.out_dir.c_str());
    s.log.close();
}

}  // namespace bench
