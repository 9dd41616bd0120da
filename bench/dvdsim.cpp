#include "dvdsim.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "peerport.h"
#include "util.h"

namespace bench {
namespace {

using Bytes = std::vector<unsigned char>;

constexpr unsigned kBootBaud = 115200, kLoaderBaud = 921600;

// The chip's address map as the boot ROM shows it.
constexpr uint32_t kRegBase = 0xBFFE8000;
constexpr uint32_t kRegLow = 0xBFFE0000, kRegEnd = 0xBFFF0000;
constexpr uint32_t kFlushReg = kRegBase + 0x130, kGeometryReg = kRegBase + 0x34C;
constexpr uint32_t kSdram = 0xA0000000, kSdramEnd = 0xA8000000;
constexpr uint32_t kFlashWindow = 0xA8000000, kFlashWindowEnd = 0xB0000000;
// Where the program puts the loader's parameter block, the loader and the
// ROM size word (offsets in SDRAM).
constexpr uint32_t kParams = 0x18FE8, kLoaderAt = 0x19000, kSizeWord = 0x257FC;
constexpr size_t kLoaderMax = 0x2004;
constexpr uint32_t kLoaderJump = 0x08006400;  // "j 0x19000", the reset vector the program writes
// Registers whose reset values the program reads back before it sets bit 6;
// every byte nonzero, so that a lost byte of the answer shows.
const struct {
    uint32_t address, value;
} kResetValues[] = {{kRegBase + 0x14C0, 0x5A0C0011}, {kRegBase + 0x980, 0x5A0C0022},
                    {kRegBase + 0x9A0, 0x5A0C0033}, {kRegBase + 0x9C0, 0x5A0C0084}};

constexpr size_t kFrame = 4096, kFrameData = 4090;
constexpr uint32_t kRomMax = 0x400004 + 3;  // the largest size word of a ROM that fits the buffer
constexpr double kStale = 0.1;          // a command or package quiet this long mid-way is dropped
constexpr double kReadyDelay = 0.005;   // the loader's 'Y' after its 'X'
constexpr double kCheckDelay = 0.02;    // the final check after the last package
// How long a ROM that may end at a package boundary waits for one more: the
// program reads an answer up to 100 ms late near the end of the transfer,
// and waits 20 s for the final check.
constexpr double kBoundaryWait = 1.0;
constexpr size_t kMaxResetText = 256;  // text on the reset line shown in one piece at most

enum class Behaviour {
    kHealthy, kNosync, kLateecho, kWrongecho, kDropbyte, kStuckflush, kNoalias, kSilent,
    kRefuse, kVerifyfail, kQuit
};
const struct {
    const char* name;
    Behaviour b;
} kBehaviours[] = {
    {"healthy", Behaviour::kHealthy},       {"nosync", Behaviour::kNosync},
    {"lateecho", Behaviour::kLateecho},     {"wrongecho", Behaviour::kWrongecho},
    {"dropbyte", Behaviour::kDropbyte},     {"stuckflush", Behaviour::kStuckflush},
    {"noalias", Behaviour::kNoalias},       {"silent", Behaviour::kSilent},
    {"refuse", Behaviour::kRefuse},         {"verifyfail", Behaviour::kVerifyfail},
    {"quit", Behaviour::kQuit}};

// The stages a silent chip can fall silent at, in their order.
const char* const kStages[] = {"sync", "words", "start", "speed", "erase", "transfer", "package", "finish"};
enum Stage { kStSync, kStWords, kStStart, kStSpeed, kStErase, kStTransfer, kStPackage, kStFinish };

struct Spec {
    Behaviour behaviour = Behaviour::kHealthy;
    std::string at;      // as given
    long at_n = -1;      // at=N
    bool at_addr = false;
    uint32_t address = 0;  // at=0xADDR
    int stage = kStSync;   // silent: where it falls silent
    bool cols_only = false, rows_only = false;  // noalias
    long times = -1;     // how many events the fault hits (0: all); -1 until defaulted
    int ms = 5;          // lateecho: how late
    char answer = 'L';   // refuse
    int cols = 9, rows = 11;
    bool banks4 = true;
    int erase_ms = 30;
    bool paced = false;

    // Event n (from 0) of the fault's kind.
    bool hits(long n) const {
        long from = at_n >= 0 ? at_n : 0;
        return n >= from && (times == 0 || n < from + times);
    }
};

bool parse_spec(const std::string& text, Spec* s, std::string* why) {
    std::vector<SpecSetting> settings;
    if (!split_spec(text, kBehaviours, &s->behaviour, &settings, why)) return false;
    Behaviour b = s->behaviour;
    for (const SpecSetting& setting : settings) {
        const std::string &k = setting.key, &v = setting.value;
        unsigned long n = 0;
        bool ok = setting.has_value;
        if (!ok) {
        } else if (k == "at") {
            s->at = v;
            bool words = b == Behaviour::kLateecho || b == Behaviour::kWrongecho || b == Behaviour::kDropbyte;
            if (v.size() > 2 && v.compare(0, 2, "0x") == 0 && words) {
                ok = parse_uint(v.substr(2), 16, 0xFFFFFFFFul, &n);
                s->at_addr = true;
                s->address = static_cast<uint32_t>(n);
            } else if (b == Behaviour::kNoalias) {
                ok = v == "cols" || v == "rows";
                s->cols_only = v == "cols";
                s->rows_only = v == "rows";
            } else if (b == Behaviour::kSilent && !parse_uint(v, 10, 100000, &n)) {
                ok = false;
                for (int st = 0; st < static_cast<int>(sizeof kStages / sizeof *kStages); ++st)
                    if (v == kStages[st] && st != kStPackage) s->stage = st, ok = true;
            } else if (b == Behaviour::kSilent) {
                s->stage = kStPackage;
                s->at_n = static_cast<long>(n);
            } else if (b == Behaviour::kHealthy || b == Behaviour::kVerifyfail || b == Behaviour::kQuit) {
                *why = "at= names nothing for " + text.substr(0, text.find(','));
                return false;
            } else {
                ok = parse_uint(v, 10, 1000000, &n);
                s->at_n = static_cast<long>(n);
            }
        } else if (k == "times") {
            ok = parse_uint(v, 10, 1000000, &n);
            s->times = static_cast<long>(n);
        } else if (k == "ms") {
            ok = parse_uint(v, 10, 600000, &n);
            s->ms = static_cast<int>(n);
        } else if (k == "answer") {
            ok = v == "L" || v == "X" || v == "N" || v == "P";
            if (ok) s->answer = v[0];
        } else if (k == "cols") {
            // Up to 12: the program's widest column setting cannot show more on this chip.
            ok = parse_uint(v, 10, 12, &n) && n >= 6;
            s->cols = static_cast<int>(n);
        } else if (k == "rows") {
            ok = parse_uint(v, 10, 14, &n) && n >= 6;
            s->rows = static_cast<int>(n);
        } else if (k == "banks") {
            ok = v == "2" || v == "4";
            s->banks4 = v == "4";
        } else if (k == "erase") {
            ok = parse_uint(v, 10, 600000, &n);
            s->erase_ms = static_cast<int>(n);
        } else if (k == "baud") {
            ok = v == "paced" || v == "instant";
            s->paced = v == "paced";
        } else {
            *why = "unknown setting " + k + " (at, times, ms, answer, cols, rows, banks, erase, baud)";
            return false;
        }
        if (!ok) {
            *why = "bad setting " + setting.text;
            return false;
        }
    }
    if (s->times < 0) s->times = b == Behaviour::kRefuse ? 3 : (s->at_n >= 0 || s->at_addr) ? 1 : 0;
    if (b == Behaviour::kSilent) s->times = 0;
    return true;
}

uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void put32(Bytes* b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b->push_back(static_cast<unsigned char>(v >> (8 * i)));
}

uint32_t fnv1a(const unsigned char* p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

const char kLoaderMagic[] = "BENCHLDR";
constexpr size_t kLoaderHead = 64;

// A loader of the stand-in layout at `p` (avail bytes): its name and length.
bool loader_known(const unsigned char* p, size_t avail, std::string* name, size_t* length) {
    if (avail < kLoaderHead || memcmp(p, kLoaderMagic, 8) != 0) return false;
    size_t n = le32(p + 8);
    if (n < kLoaderHead || n > avail || fnv1a(p + 16, n - 16) != le32(p + 12)) return false;
    const char* text = reinterpret_cast<const char*>(p + 16);
    *name = std::string(text, strnlen(text, 48));
    *length = n;
    return true;
}

// The reset line's path in a unit, and the names its replacements are made
// under before they are renamed into place.
std::string reset_line_path(const std::string& unit_root) {
    return unit_root + "/sys/zeqver/reset8288";
}
std::string beside(const std::string& path, const char* suffix) {
    size_t slash = path.rfind('/');
    return path.substr(0, slash + 1) + "." + path.substr(slash + 1) + suffix;
}

// The node at `path` (a FIFO or a plain file) becomes a plain file holding
// `text`, in one rename: no open of the path ever finds a FIFO without a
// reader behind it.
bool reset_line_to_file(const std::string& path, const std::string& text, unsigned mode) {
    std::string fresh = beside(path, ".new");
    if (!write_file(fresh, text, mode) || rename(fresh.c_str(), path.c_str()) != 0) {
        say("cannot make %s a plain file again: %s", path.c_str(), strerror(errno));
        unlink(fresh.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool dvd_reset_line_plain(const std::string& unit_root) {
    std::string path = reset_line_path(unit_root);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return true;
    // Whatever was last written died with the bench that held the FIFO.
    return reset_line_to_file(path, "", st.st_mode & 07777);
}

std::string dvd_standin_loader() {
    std::string name = "DVDBOOT_7731 bench stand-in loader";
    // Not a multiple of 4: the download's last word carries bytes past the end.
    const size_t n = 6150;
    Bytes b(kLoaderMagic, kLoaderMagic + 8);
    b.resize(kLoaderHead, 0);
    memcpy(&b[16], name.data(), name.size());
    uint32_t x = 7731;
    while (b.size() < n) {
        x = x * 1103515245u + 12345u;
        b.push_back(static_cast<unsigned char>(x >> 16));
    }
    uint32_t len = static_cast<uint32_t>(n), sum = fnv1a(&b[16], n - 16);
    for (int i = 0; i < 4; ++i) {
        b[8 + i] = static_cast<unsigned char>(len >> (8 * i));
        b[12 + i] = static_cast<unsigned char>(sum >> (8 * i));
    }
    return std::string(b.begin(), b.end());
}

bool dvd_spec_valid(const std::string& spec, std::string* why) {
    Spec s;
    return parse_spec(spec, &s, why);
}

struct DvdSim::State {
    Spec spec;
    std::string out_dir, reset_path;
    PeerPort port;
    // The reset line: a FIFO held open for reading and writing (so it never
    // reads as ended), read as a stream of words.
    int reset_fd = -1;
    unsigned reset_mode = 0644;
    std::string reset_before;  // what the plain file held before the run
    std::string reset_text;    // the stream since the last cut
    std::string reset_last;    // the last word
    FILE* log = nullptr;
    std::thread thread;
    bool running = false;
    double t0 = 0;

    // The line.
    Bytes rx;
    double rx_last = 0, rx_line = 0;
    std::string line_text;
    unsigned line_speed = 0;
    struct Chunk {
        double at;
        Bytes bytes;
        double origin;  // when the command it answers was read; < 0: not an echo
    };
    std::deque<Chunk> tx;
    double tx_last = 0;
    std::vector<double> echo_us;  // each timely echo: from reading the command to writing the answer
    long words_total = 0;

    // Counted lines: repeats of one event, written as one line with a count.
    std::vector<std::pair<std::string, long>> tallies;
    struct {
        long count = 0;
        uint32_t first = 0, last = 0;
        std::string note;
    } wrun;  // a stream of next-word commands
    bool flushing = false;

    // The chip.
    enum Phase {
        kFirmware, kReset, kWaitSync, kBootRom, kHung, kWaitSpeed, kWaitConfirm, kErasing,
        kErased, kReceiving
    } phase = kFirmware;
    double reset_at = 0;
    std::map<uint32_t, uint32_t> regs;
    std::unordered_map<uint32_t, uint32_t> sdram;  // by word offset, as the chip stores it
    std::vector<std::pair<uint32_t, uint32_t>> pending;  // written, not yet flushed
    bool have_next = false;
    uint32_t next_addr = 0;
    bool nowrap = false;  // noalias: the geometry written last does not wrap
    uint32_t rom_word = 0;
    double erase_done = 0;
    size_t next_pkg = 0, programmed = 0;
    bool finished = false;
    // The size word cannot tell a ROM of 4090 x k bytes (k odd: 2 bytes of
    // padding, none of them sent, its last package full) from one 2 bytes
    // longer (a last package of 2 bytes): after package k-1 the chip waits
    // this long for another before it takes the ROM as complete.
    double maybe_done_at = 0;
    std::map<size_t, long> pkg_answers;
    Bytes flash;

    // Event counters of the faults.
    long n_words = 0, n_reads = 0, n_at_addr = 0, n_flushes = 0, n_releases = 0, n_probes = 0,
         n_finish = 0;
    bool flush_stuck = false;  // stuckflush: the flush written last never ends

    // The log is written by a thread of its own at ordinary priority: a
    // disk that stalls must never hold up the chip's answers.  This side
    // never waits for it: when the writer holds the lock, lines stay here
    // until the next one.
    std::mutex log_mu;
    std::string log_shared, log_local;
    bool log_stop = false;
    std::thread log_thread;

    void write_line(const std::string& text) {
        if (!log) return;
        char stamp[32];
        snprintf(stamp, sizeof stamp, "%9.3f ", now_s() - t0);
        log_local += stamp + text + "\n";
        if (log_mu.try_lock()) {
            log_shared += log_local;
            log_mu.unlock();
            log_local.clear();
        }
    }

    void log_writer() {
        for (;;) {
            std::string out;
            bool last;
            {
                std::lock_guard<std::mutex> g(log_mu);
                out.swap(log_shared);
                last = log_stop;
            }
            if (!out.empty()) fwrite(out.data(), 1, out.size(), log), fflush(log);
            if (last) return;
            struct timespec ts = {0, 10 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
    }

    // Ends the writer after the lines said so far (this side's thread has ended).
    void close_log() {
        if (!log) return;
        {
            std::lock_guard<std::mutex> g(log_mu);
            log_shared += log_local;
            log_local.clear();
            log_stop = true;
        }
        if (log_thread.joinable())
            log_thread.join();
        else
            log_writer();
        fclose(log);
        log = nullptr;
    }

    void flush_tallies() {
        if (flushing) return;
        flushing = true;
        if (wrun.count) {
            char b[160];
            snprintf(b, sizeof b, "rx w %08x..%08x (%ld words) -> w x%ld%s", wrun.first, wrun.last, wrun.count,
                     wrun.count, wrun.note.c_str());
            write_line(b);
            wrun.count = 0;
            wrun.note.clear();
        }
        for (const auto& t : tallies) write_line(t.first + " x" + std::to_string(t.second));
        tallies.clear();
        flushing = false;
    }

    void say_line(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        flush_tallies();
        char text[512];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
        write_line(text);
    }

    void tally(const std::string& key, long n = 1) {
        if (wrun.count) flush_tallies();
        for (auto& t : tallies)
            if (t.first == key) {
                t.second += n;
                return;
            }
        tallies.emplace_back(key, n);
    }

    double byte_time() const { return line_speed ? 10.0 / line_speed : 0; }

    void queue(const Bytes& bytes, double at, double origin = -1) {
        if (at < tx_last) at = tx_last;
        double bt = spec.paced ? byte_time() : 0;
        if (bt > 0) {
            for (size_t i = 0; i < bytes.size(); ++i) {
                tx.push_back({at, Bytes{bytes[i]}, i == 0 ? origin : -1});
                at += bt;
            }
        } else if (origin < 0 && !tx.empty() && tx.back().at == at && tx.back().origin < 0) {
            tx.back().bytes.insert(tx.back().bytes.end(), bytes.begin(), bytes.end());
        } else {
            tx.push_back({at, bytes, origin});
        }
        tx_last = at;
    }

    void pump(double now) {
        while (!tx.empty() && tx.front().at <= now) {
            // A port nobody reads fills up; what does not fit is lost, as on a line.
            const Chunk& c = tx.front();
            ssize_t put = write(port.master, c.bytes.data(), c.bytes.size());
            if (c.origin >= 0) echo_us.push_back((now_s() - c.origin) * 1e6);
            if (put < static_cast<ssize_t>(c.bytes.size()))
                say_line("tx %zu bytes lost: the port's input is full",
                         c.bytes.size() - static_cast<size_t>(put < 0 ? 0 : put));
            tx.pop_front();
        }
    }

    // Does the silent chip say nothing at this stage (package: its index)?
    bool silent(int stage, size_t package = 0) const {
        if (spec.behaviour != Behaviour::kSilent || stage < spec.stage) return false;
        return !(stage == kStPackage && spec.stage == kStPackage && static_cast<long>(package) < spec.at_n);
    }

    // --- the reset line
    // What was written to the line since the last read, in order; false
    // when nothing was.  The FIFO keeps each write however late this comes;
    // only a full buffer would hold the writer up, and this is read at every
    // wake-up (one buffer at a time, so that a writer that never stops
    // cannot keep the thread from the port).
    bool reset_event() {
        if (reset_fd < 0) return false;
        char buf[65536];
        ssize_t got;
        while ((got = read(reset_fd, buf, sizeof buf)) < 0 && errno == EINTR) {
        }
        for (ssize_t i = 0; i < got; ++i) reset_char(buf[i]);
        return got > 0;
    }

    // The stream is cut at white space and before each "setio"; a word
    // counts as soon as its six characters are in, since the program writes
    // no separator after it.
    void reset_char(char c) {
        static const char kWord[] = "setio";
        const size_t k = sizeof kWord - 1;
        if (c == ' ' || (c >= '\t' && c <= '\r')) return reset_cut();
        reset_text += c;
        size_t n = reset_text.size();
        if (n > k && reset_text.compare(n - k, k, kWord) == 0) {
            std::string before = reset_text.substr(0, n - k);
            reset_text = kWord;
            reset_word(before);
        } else if (reset_text == "setio0" || reset_text == "setio1") {
            reset_cut();
        } else if (n >= kMaxResetText) {
            // Text with no cut in sight is shown in pieces; the tail stays,
            // as it may begin a word.
            std::string before = reset_text.substr(0, n - (k - 1));
            reset_text.erase(0, n - (k - 1));
            reset_word(before);
        }
    }

    void reset_cut() {
        std::string text;
        text.swap(reset_text);
        if (!text.empty()) reset_word(text);
    }

    void reset_word(const std::string& text) {
        std::string shown;
        for (char c : text) {
            char b[8];
            snprintf(b, sizeof b, c >= 0x20 && c < 0x7F && c != '"' && c != '\\' ? "%c" : "\\x%02x",
                     static_cast<unsigned char>(c));
            shown += b;
        }
        if (text == "setio0") {
            reset_last = text;
            if (phase == kReset) return tally("reset \"setio0\" (already in reset)");
            say_line("reset \"setio0\": chip held in reset");
            enter_reset();
        } else if (text == "setio1") {
            reset_last = text;
            if (phase != kReset) return tally("reset \"setio1\" (already running)");
            long n = n_releases++;
            phase = kWaitSync;
            say_line("reset \"setio1\": chip released after %.3f s in reset: boot ROM listens for sync%s",
                     now_s() - reset_at,
                     spec.behaviour == Behaviour::kNosync && spec.hits(n) ? " (nosync: it will not answer)" : "");
        } else {
            say_line("reset \"%s\": not \"setio0\" or \"setio1\" (ignored)", shown.c_str());
        }
    }

    // After the run: the line is a plain file again, holding the last word
    // (or, when none came, what it held before).
    void restore_reset_line() {
        if (reset_fd < 0) return;
        close(reset_fd);
        reset_fd = -1;
        reset_line_to_file(reset_path, reset_last.empty() ? reset_before : reset_last, reset_mode);
    }

    void enter_reset() {
        phase = kReset;
        reset_at = now_s();
        rx.clear();
        tx.clear();
        regs.clear();
        for (const auto& r : kResetValues) regs[r.address] = r.value;
        sdram.clear();
        pending.clear();
        have_next = nowrap = finished = flush_stuck = false;
        maybe_done_at = 0;
        rom_word = 0;
        next_pkg = 0;
        pkg_answers.clear();
    }

    // --- the boot ROM's bus
    static bool is_reg(uint32_t a) { return a >= kRegLow && a < kRegEnd; }
    static bool is_sdram(uint32_t a) { return a >= kSdram && a < kSdramEnd; }

    // The SDRAM offset that an access reaches under the geometry written last.
    // While the register claims more columns than the chip has, the column
    // bits above the chip's wrap; the same for rows, and for the bank bit
    // above the columns when it claims four banks on a two-bank chip.
    uint32_t fold(uint32_t off) const {
        auto it = regs.find(kGeometryReg);
        if (it == regs.end() || nowrap) return off;
        int c = static_cast<int>(it->second & 0xF), r = static_cast<int>(it->second >> 4 & 0xF);
        bool b = it->second >> 12 & 1;
        auto clear = [&](int from, int to) {  // bits from..to-1
            for (int i = from; i < to && i < 32; ++i) off &= ~(1u << i);
        };
        if (c > spec.cols) clear(spec.cols + 3, c + 3);
        if (r > spec.rows) clear(std::max(spec.rows + 9, c + 3), r + 9);
        if (b && !spec.banks4) clear(c + 5, c + 6);
        return off;
    }

    // Garbage of memory nobody wrote.
    static uint32_t unwritten(uint32_t off) { return 0xA5A5A5A5u ^ (off * 0x9E3779B1u); }

    uint32_t sdram_word(uint32_t off) const {
        auto it = sdram.find(off & ~3u);
        return it == sdram.end() ? unwritten(off & ~3u) : it->second;
    }

    std::string describe_geometry(uint32_t v) const {
        char b[160];
        int c = v & 0xF, r = v >> 4 & 0xF;
        bool four = v >> 12 & 1;
        bool match = c == spec.cols && r == spec.rows && four == spec.banks4 && (v >> 8 & 0xF) == 0xA;
        snprintf(b, sizeof b, "geometry: columns %d, rows %d, %d banks%s", c, r, four ? 4 : 2,
                 match ? " (the chip's)" : "");
        return b;
    }

    std::string write_bus(uint32_t a, uint32_t v) {
        char b[160];
        if (is_reg(a)) {
            regs[a] = v;
            if (a == kFlushReg && (v & 1)) {
                flush_stuck = spec.behaviour == Behaviour::kStuckflush && spec.hits(n_flushes++);
                if (flush_stuck) return " (flush: stuck, nothing written)";
                size_t n = pending.size();
                for (const auto& p : pending) sdram[p.first] = p.second;
                pending.clear();
                snprintf(b, sizeof b, " (flush: %zu words to SDRAM)", n);
                return b;
            }
            if (a == kGeometryReg) {
                int c = v & 0xF, r = v >> 4 & 0xF;
                bool wraps_cols = c > spec.cols, wraps_rows = r > spec.rows;
                nowrap = false;
                if (spec.behaviour == Behaviour::kNoalias && (wraps_cols || wraps_rows) &&
                    !(spec.cols_only && !wraps_cols) && !(spec.rows_only && !wraps_rows))
                    nowrap = spec.hits(n_probes++);
                return " (" + describe_geometry(v) + (nowrap ? "; noalias: no wrap" : "") + ")";
            }
            return "";
        }
        if (is_sdram(a)) {
            uint32_t off = a - kSdram, at = fold(off & ~3u);
            pending.emplace_back(at, v);
            if ((off & 3) != 0) return " (sdram: not word-aligned; taken as its word)";
            if (at != off) {
                snprintf(b, sizeof b, " (sdram: wraps to %08x)", kSdram + at);
                return b;
            }
            return "";
        }
        if (a >= kFlashWindow && a < kFlashWindowEnd) return " (flash window: read-only, ignored)";
        return " (no such address: ignored)";
    }

    uint32_t read_bus(uint32_t a, std::string* note) {
        if (is_reg(a)) {
            auto it = regs.find(a);
            uint32_t v = it == regs.end() ? 0 : it->second;
            if (a == kFlushReg) {
                v = flush_stuck ? v | 1 : v & ~1u;
                *note = flush_stuck ? " (flush busy: stuck)" : " (flush idle)";
            }
            return v;
        }
        if (is_sdram(a)) {
            uint32_t off = a - kSdram, at = fold(off & ~3u);
            if (at != (off & ~3u)) {
                char b[64];
                snprintf(b, sizeof b, " (sdram: wraps to %08x)", kSdram + at);
                *note = b;
            }
            return sdram_word(at);
        }
        if (a >= kFlashWindow && a < kFlashWindowEnd) {
            size_t off = a - kFlashWindow;
            *note = " (flash)";
            uint32_t v = 0;
            for (int i = 3; i >= 0; --i) v = v << 8 | (off + i < flash.size() ? flash[off + i] : 0xFF);
            return v;
        }
        *note = " (no such address)";
        return 0;
    }

    // --- the boot ROM's commands
    void answer_word(Bytes ans, bool is_read, uint32_t a, double base, double origin, const char* what,
                     const std::string& note) {
        long word = n_words++, read = is_read ? n_reads++ : -1;
        ++words_total;
        bool at_addr = spec.at_addr && a == spec.address;
        long addr_n = at_addr ? n_at_addr++ : -1;
        auto hit = [&](Behaviour b, bool reads_only) {
            if (spec.behaviour != b) return false;
            if (spec.at_addr) return at_addr && spec.hits(addr_n);
            return reads_only ? spec.hits(read) : spec.hits(word);
        };
        std::string fault;
        double at = base;
        bool timely = true;
        if (silent(kStWords)) return say_line("%s -> (silent: nothing sent)%s", what, note.c_str());
        if (hit(Behaviour::kWrongecho, false)) {
            ans[0] ^= 0x20;
            fault = " [wrongecho]";
        }
        if (is_read && hit(Behaviour::kDropbyte, true)) {
            ans.pop_back();
            fault = " [dropbyte: last byte not sent]";
        }
        if (hit(Behaviour::kLateecho, false)) {
            at += spec.ms / 1000.0;
            timely = false;
            fault = " [lateecho: " + std::to_string(spec.ms) + " ms late]";
        }
        queue(ans, at, timely && fault.empty() ? origin : -1);
        pump(now_s());  // at once, not after the rest of what was read with it
        std::string shown(1, static_cast<char>(ans[0]));
        if (ans.size() > 1) {
            uint32_t v = 0;
            for (size_t i = ans.size() - 1; i >= 1; --i) v = v << 8 | ans[i];
            char b[16];
            snprintf(b, sizeof b, " %0*x", static_cast<int>(2 * (ans.size() - 1)), v);
            shown += b;
        }
        say_line("%s -> %s%s%s", what, shown.c_str(), note.c_str(), fault.c_str());
    }

    void word_command(const Bytes& c, double base, double origin) {
        char what[64];
        uint32_t a = le32(&c[1]);
        if (c[0] == 'W') {
            uint32_t v = le32(&c[5]);
            std::string note = write_bus(a, v);
            have_next = true;
            next_addr = a + 4;
            snprintf(what, sizeof what, "rx W %08x %08x", a, v);
            return answer_word({'W'}, false, a, base, origin, what, note);
        }
        if (c[0] == 'R') {
            std::string note;
            uint32_t v = read_bus(a, &note);
            Bytes ans = {'R'};
            put32(&ans, v);
            snprintf(what, sizeof what, "rx R %08x", a);
            return answer_word(ans, true, a, base, origin, what, note);
        }
        // 'w': the next word after the last write, answered without being waited for.
        uint32_t v = a;
        if (!have_next) {
            tally("rx w (no W before it: nowhere to write) -> w");
        } else {
            std::string note = write_bus(next_addr, v);
            if (!tallies.empty() || (wrun.count && next_addr != wrun.last + 4)) flush_tallies();
            if (wrun.count == 0) wrun.first = next_addr;
            wrun.last = next_addr;
            ++wrun.count;
            if (!note.empty() && wrun.note.empty()) wrun.note = note;
            next_addr += 4;
        }
        if (!silent(kStWords)) queue({'w'}, base);
    }

    void start_loader(double base) {
        say_line("rx T X: start the program in SDRAM");
        if (!pending.empty()) say_line("start: %zu words written since the last flush are lost", pending.size());
        pending.clear();
        // The chip reads its memory through the geometry it was given.
        auto word_at = [&](uint32_t off) { return sdram_word(fold(off)); };
        auto written = [&](uint32_t off) { return sdram.count(fold(off)) != 0; };
        uint32_t v0 = word_at(0), v4 = word_at(4), v8 = word_at(8);
        bool jump = v0 == kLoaderJump && v4 == 0 && v8 == 0;
        say_line("start: reset vector %08x %08x %08x%s", v0, v4, v8,
                 jump ? " (jump to a0019000)" : " (not a jump to a0019000: the chip hangs until the next reset)");
        if (!jump) return void(phase = kHung);
        Bytes image(kLoaderMax);
        for (size_t i = 0; i < kLoaderMax; i += 4) {
            uint32_t w = word_at(kLoaderAt + static_cast<uint32_t>(i));
            for (int k = 0; k < 4; ++k) image[i + k] = static_cast<unsigned char>(w >> (8 * k));
        }
        std::string name;
        size_t length = 0;
        if (!loader_known(image.data(), image.size(), &name, &length)) {
            say_line("start: loader at a0019000 not recognised (first bytes %s): the chip hangs until the next reset",
                     hex(image.data(), 16).c_str());
            return void(phase = kHung);
        }
        say_line("start: loader at a0019000 recognised: \"%s\", %zu bytes", name.c_str(), length);
        static const char* const kNames[] = {"BaudNew", "SPIFlashMode", "SdramLoadingPoint", "ProtectedSectors",
                                             "StartProgramPoint", "EraseMethod"};
        std::string params;
        for (int i = 0; i < 6; ++i) {
            uint32_t off = kParams + 4 * static_cast<uint32_t>(i);
            params += std::string(i ? " " : "") + kNames[i] + "=";
            params += written(off) ? std::to_string(word_at(off)) : std::string("unset");
        }
        say_line("start: params %s", params.c_str());
        bool have_size = written(kSizeWord);
        rom_word = have_size ? word_at(kSizeWord) : 0;
        if (!have_size || rom_word == 0 || rom_word > kRomMax || (rom_word & 1)) {
            say_line("start: size word a00257fc = %s: no ROM to program, the loader waits for a reset",
                     have_size ? std::to_string(rom_word).c_str() : "unset");
            return void(phase = kHung);
        }
        say_line("start: size word a00257fc = %u (%u packages)", rom_word, packages());
        phase = kWaitSpeed;
        if (silent(kStStart)) return say_line("start: (silent: no 'X', no 'Y')");
        queue({'X'}, base);
        queue({'Y'}, base + kReadyDelay);
        say_line("tx X, Y after %.0f ms (the loader runs; it listens at 921600)", kReadyDelay * 1000);
    }

    unsigned packages() const { return static_cast<unsigned>((rom_word + kFrameData - 1) / kFrameData); }

    void boot_byte(unsigned char c, double base, double origin) {
        if (!rx.empty()) {
            rx.push_back(c);
            unsigned char k = rx[0];
            size_t need = k == 'W' ? 9 : k == 'T' ? 2 : 5;
            if (k == 'T' && c != 'X') {
                say_line("rx T %02x (not the start sequence T X)", c);
                rx.clear();
                return boot_byte(c, base, origin);
            }
            if (rx.size() < need) return;
            Bytes cmd;
            cmd.swap(rx);
            if (k == 'T') return start_loader(base);
            return word_command(cmd, base, origin);
        }
        switch (c) {
        case 'a':
            if (phase == kWaitSync) {
                if (spec.behaviour == Behaviour::kNosync && spec.hits(n_releases - 1))
                    return tally("rx a (nosync: not answered)");
                if (silent(kStSync)) return tally("rx a (silent: not answered)");
                phase = kBootRom;
                queue({'a'}, base);
                return say_line("rx a -> a (boot ROM in sync at %u)", line_speed);
            }
            queue({'a'}, base);
            return tally("rx a -> a");
        case 'W':
        case 'R':
        case 'w':
        case 'T':
            if (phase == kWaitSync) return tally("rx byte (not in sync yet: ignored)");
            rx.push_back(c);
            return;
        case 'C':
            if (phase == kWaitSync) return tally("rx byte (not in sync yet: ignored)");
            return say_line("rx C");
        default: {
            char b[64];
            snprintf(b, sizeof b, "rx %02x (no command of the boot ROM: ignored)", c);
            return tally(b);
        }
        }
    }

    // --- the loader
    void loader_byte(unsigned char c, double base) {
        if (phase == kErasing && base >= erase_done) phase = kErased;
        if ((phase == kWaitSpeed || phase == kWaitConfirm) && c == 'A') {
            phase = kWaitConfirm;
            if (silent(kStSpeed)) return tally("rx A (silent: not answered)");
            queue({'K'}, base);
            return say_line("rx A at %u -> K", line_speed);
        }
        if (phase == kWaitConfirm && c == 'K') {
            phase = kErasing;
            erase_done = base + spec.erase_ms / 1000.0;
            flash.assign(rom_word, 0xFF);
            programmed = 0;
            if (silent(kStErase)) return say_line("rx K: link at %u (silent: no 'Z', no 'G')", line_speed);
            queue({'Z'}, base);
            queue({'G'}, erase_done);
            return say_line("rx K: link at %u; erase of %u bytes -> Z, G after %d ms", line_speed, rom_word,
                            spec.erase_ms);
        }
        if (phase == kErased && c == 'T') {
            phase = kReceiving;
            rx.clear();
            if (silent(kStTransfer)) return say_line("rx T (silent: not answered)");
            queue({'T'}, base);
            return say_line("rx T -> T (packages follow)");
        }
        char b[80];
        snprintf(b, sizeof b, "rx %02x (%s: ignored)", c,
                 phase == kErasing ? "erasing" : phase == kErased ? "erased, waiting for T" : "waiting for A and K");
        tally(b);
    }

    void package(double base) {
        unsigned index = rx[0] | rx[1] << 8, count = packages();
        char what[96];
        snprintf(what, sizeof what, "rx package %u", index);
        auto answer = [&](char c, const char* text, const std::string& extra) {
            if (silent(kStPackage, index)) return say_line("%s%s%s -> (silent: nothing sent)", what, text, extra.c_str());
            queue({static_cast<unsigned char>(c)}, base);
            say_line("%s%s -> %c%s", what, text, c, extra.c_str());
        };
        if (index >= count) return answer('X', "", " (no such package: the ROM has " + std::to_string(count) + ")");
        size_t n = index + 1 < count ? kFrameData : rom_word - kFrameData * (count - 1);
        uint32_t sum = 0;
        for (size_t i = 0; i < n + 2; i += 2) sum += static_cast<uint32_t>(rx[i] | rx[i + 1] << 8);
        uint32_t got = le32(&rx[2 + n]);
        char text[128];
        snprintf(text, sizeof text, "%s: %zu data bytes, checksum %08x %s", index + 1 == count ? " (last)" : "", n,
                 got, sum == got ? "ok" : "bad");
        if (sum != got) {
            char b[48];
            snprintf(b, sizeof b, " (the bytes sum to %08x)", sum);
            return answer('L', text, b);
        }
        if (index > next_pkg) return answer('X', text, " (package " + std::to_string(next_pkg) + " expected)");
        if (spec.behaviour == Behaviour::kRefuse && static_cast<long>(index) == (spec.at_n < 0 ? 0 : spec.at_n)) {
            long k = pkg_answers[index]++;
            if (spec.times == 0 || k < spec.times)
                return answer(spec.answer, text,
                              " [refuse " + std::to_string(k + 1) + " of " +
                                  (spec.times ? std::to_string(spec.times) : std::string("all")) + "]");
        }
        memcpy(&flash[static_cast<size_t>(index) * kFrameData], &rx[2], n);
        bool again = index < next_pkg;
        if (!again) ++next_pkg, ++programmed;
        answer('O', text, again ? " (again)" : "");
        if (next_pkg == count && !again && !finished) finish(base);
        if (next_pkg + 1 == count && !again && ends_at_boundary()) {
            maybe_done_at = base + kBoundaryWait;
            say_line("(the size word %u also fits a ROM of %zu bytes that ends here: complete unless package %zu "
                     "follows within %.0f ms)",
                     rom_word, kFrameData * next_pkg, next_pkg, kBoundaryWait * 1000);
        }
    }

    // Is the size word that of a ROM of whole packages, padded by 2?
    bool ends_at_boundary() const {
        uint32_t whole = rom_word - 2;
        return rom_word > 2 && whole % kFrameData == 0 && (whole & 3) == 2;
    }

    void finish(double base) {
        finished = true;
        char c = 'E';
        const char* why = "programmed";
        if ((spec.behaviour == Behaviour::kVerifyfail || spec.behaviour == Behaviour::kQuit) &&
            spec.hits(n_finish++)) {
            c = spec.behaviour == Behaviour::kQuit ? 'Q' : 'W';
            why = c == 'Q' ? "quit: forced" : "verifyfail: checksum failed";
        }
        if (silent(kStFinish))
            return say_line("check: %zu packages, %u bytes (silent: no answer)", programmed, rom_word);
        queue({static_cast<unsigned char>(c)}, base + kCheckDelay);
        say_line("check: %zu packages, %u bytes, %s -> %c after %.0f ms", programmed, rom_word, why, c,
                 kCheckDelay * 1000);
    }

    void receive_package_bytes(const unsigned char* p, size_t n, double base) {
        maybe_done_at = 0;
        while (n > 0) {
            size_t take = std::min(n, kFrame - rx.size());
            rx.insert(rx.end(), p, p + take);
            p += take;
            n -= take;
            if (rx.size() == kFrame) {
                package(base);
                rx.clear();
            }
        }
    }

    // --- the line
    unsigned listening() const {
        switch (phase) {
        case kWaitSync:
        case kBootRom:
            return kBootBaud;
        case kWaitSpeed:
        case kWaitConfirm:
        case kErasing:
        case kErased:
        case kReceiving:
            return kLoaderBaud;
        default:
            return 0;
        }
    }

    // The port's settings as the program left them; true when the chip can
    // hear what was sent.
    bool check_line() {
        struct termios t;
        if (tcgetattr(port.slave, &t) != 0) return false;
        line_speed = speed_of(cfgetospeed(&t));
        unsigned in_speed = speed_of(cfgetispeed(&t));
        bool eight_n_one = (t.c_cflag & CSIZE) == CS8 && !(t.c_cflag & (PARENB | CSTOPB));
        char text[96];
        snprintf(text, sizeof text, "line %u/%u baud %s", line_speed, in_speed, eight_n_one ? "8N1" : "not 8N1");
        if (line_text != text) say_line("%s", text);
        line_text = text;
        unsigned want = listening();
        return want == 0 || (line_speed == want && in_speed == want && eight_n_one);
    }

    void drop_stale(double now) {
        if (rx.empty() || now - rx_last <= kStale) return;
        if (phase == kReceiving) {
            say_line("rx incomplete package (%zu of %zu bytes, then quiet) -> N", rx.size(), kFrame);
            rx.clear();
            return queue({'N'}, now);
        }
        say_line("rx incomplete command %s (%zu bytes, then quiet)", hex(rx.data(), rx.size()).c_str(), rx.size());
        rx.clear();
    }

    void receive() {
        unsigned char buf[8192];
        ssize_t got = read(port.master, buf, sizeof buf);
        if (got <= 0) return;
        double now = now_s();
        drop_stale(now);
        rx_last = now;
        bool heard = check_line();
        const char* ignored = phase == kFirmware ? "ignored: no reset pulse yet, the chip runs its firmware"
                              : phase == kReset  ? "ignored: chip in reset"
                              : phase == kHung   ? "ignored: the chip hangs"
                                                 : nullptr;
        if (ignored) {
            size_t a = static_cast<size_t>(std::count(buf, buf + got, 'a'));
            if (a) tally(std::string("rx a (") + ignored + ")", static_cast<long>(a));
            if (static_cast<size_t>(got) > a)
                tally(std::string("rx byte (") + ignored + ")", static_cast<long>(static_cast<size_t>(got) - a));
            return;
        }
        if (!heard) {
            char b[128];
            snprintf(b, sizeof b, "rx byte at %u baud (the chip listens at %u 8N1: lost)", line_speed, listening());
            return tally(b, got);
        }
        double bt = spec.paced ? byte_time() : 0;
        if (rx_line < now) rx_line = now;
        for (ssize_t i = 0; i < got;) {
            double base = spec.paced ? (rx_line += bt) : now;
            if (phase == kReceiving) {
                // A package is taken whole; paced, it is complete when its last byte has come.
                size_t take = std::min(static_cast<size_t>(got - i), kFrame - rx.size());
                if (spec.paced) rx_line += bt * static_cast<double>(take - 1), base = rx_line;
                receive_package_bytes(buf + i, take, base);
                i += static_cast<ssize_t>(take);
            } else if (listening() == kBootBaud) {
                boot_byte(buf[i++], base, now);
            } else if (listening() == kLoaderBaud) {
                loader_byte(buf[i++], base);
            } else {
                ++i;  // the chip stopped listening (a hang) within this chunk
            }
        }
        pump(now_s());
    }

    void run() {
        for (;;) {
            double now = now_s();
            if (maybe_done_at > 0 && now >= maybe_done_at && rx.empty() && !finished) {
                maybe_done_at = 0;
                say_line("no package %zu: the ROM ends at the package boundary", next_pkg);
                finish(now);
            }
            pump(now);
            drop_stale(now);
            double next = now + 0.05;
            if (maybe_done_at > 0 && maybe_done_at < next) next = maybe_done_at;
            if (!tx.empty() && tx.front().at < next) next = tx.front().at;
            int wait_ms = next <= now ? 0 : static_cast<int>((next - now) * 1000);
            if (wait_ms == 0 && next > now) {
                struct timespec ts = {0, static_cast<long>((next - now) * 1e9)};
                nanosleep(&ts, nullptr);
            }
            struct pollfd fds[3] = {{port.master, POLLIN, 0}, {reset_fd, POLLIN, 0}, {port.stop_r, POLLIN, 0}};
            int r = poll(fds, 3, wait_ms);
            if (r < 0 && errno != EINTR) break;
            if (r <= 0) continue;
            if (fds[2].revents) break;
            // The line first: bytes sent before a reset write belong before it.
            if (fds[0].revents & POLLIN) receive();
            if (fds[1].revents & POLLIN) reset_event();
            // Never a busy loop at real-time priority, whatever the port says.
            if ((fds[0].revents | fds[1].revents) & (POLLERR | POLLHUP | POLLNVAL) &&
                !((fds[0].revents | fds[1].revents) & POLLIN)) {
                struct timespec ts = {0, 1000000};
                nanosleep(&ts, nullptr);
            }
        }
    }

    std::string latency_summary() {
        if (echo_us.empty()) return "no timely echoes";
        std::vector<double> v = echo_us;
        std::sort(v.begin(), v.end());
        auto rank = [&](double q) {
            size_t k = static_cast<size_t>(q * static_cast<double>(v.size()) + 0.999999);
            return v[k == 0 ? 0 : k - 1];
        };
        char b[160];
        snprintf(b, sizeof b, "echo latency over %zu answers: p50 %.0f us, p99 %.0f us, max %.0f us", v.size(),
                 rank(0.5), rank(0.99), v.back());
        return b;
    }
};

DvdSim::DvdSim() : s_(new State) {}
DvdSim::~DvdSim() {
    stop();
}

bool DvdSim::open(const std::string& spec, const std::string& out_dir, const std::string& unit_root) {
    State& s = *s_;
    std::string why;
    if (!parse_spec(spec, &s.spec, &why)) {
        say("--dvd %s: %s", spec.c_str(), why.c_str());
        return false;
    }
    s.out_dir = out_dir;
    if (!s.port.open("DVD controller")) return false;
    // The reset line becomes a FIFO that this end holds for the whole run:
    // every write reaches the chip in order, however late the thread reads,
    // and the program's open never waits for a reader.  A unit without the
    // line keeps none.
    s.reset_path = reset_line_path(unit_root);
    struct stat st;
    bool have_line = lstat(s.reset_path.c_str(), &st) == 0;
    if (have_line && !S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
        say("%s is neither a plain file nor a FIFO", s.reset_path.c_str());
        return false;
    }
    if (have_line) {
        s.reset_mode = st.st_mode & 07777;
        if (S_ISREG(st.st_mode) && !read_file(s.reset_path, &s.reset_before)) {
            say("cannot read %s: %s", s.reset_path.c_str(), strerror(errno));
            return false;
        }
        std::string fifo = beside(s.reset_path, ".fifo");
        unlink(fifo.c_str());
        if (mkfifo(fifo.c_str(), s.reset_mode) != 0 || chmod(fifo.c_str(), s.reset_mode) != 0 ||
            (s.reset_fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0 ||
            rename(fifo.c_str(), s.reset_path.c_str()) != 0) {
            say("cannot make %s a FIFO: %s", s.reset_path.c_str(), strerror(errno));
            if (s.reset_fd >= 0) close(s.reset_fd), s.reset_fd = -1;
            unlink(fifo.c_str());
            return false;
        }
        // Room for many thousands of levels should the thread be held up.
        fcntl(s.reset_fd, F_SETPIPE_SZ, 1 << 20);
    }
    if (!(s.log = open_peer_log(out_dir))) return false;
    s.t0 = now_s();
    s.say_line("dvd %s", spec.c_str());
    s.say_line("chip: columns %d, rows %d, %d banks; runs its firmware until a reset pulse", s.spec.cols,
               s.spec.rows, s.spec.banks4 ? 4 : 2);
    if (s.reset_fd < 0) s.say_line("reset line: none (the unit has no /sys/zeqver/reset8288)");
    return true;
}

std::string DvdSim::slave_path() const {
    return s_->port.slave_name;
}

void DvdSim::start() {
    s_->running = true;
    s_->log_thread = std::thread([this] { s_->log_writer(); });
    s_->thread = std::thread([this] {
        // The chip must echo a word command within the program's 2 ms window
        // even when the build machine is busy: a real-time thread is woken
        // at once and not preempted by ordinary work.  It only ever waits in
        // poll, so it cannot starve the machine.
        struct sched_param sp = {};
        sp.sched_priority = 10;
        int e = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
        s_->say_line("thread: %s", e ? ("ordinary scheduling (no real-time priority: " + std::string(strerror(e)) + ")").c_str()
                                     : "real-time priority (SCHED_FIFO 10)");
        s_->run();
    });
}

void DvdSim::stop() {
    State& s = *s_;
    if (s.running) {
        s.port.request_stop();
        s.thread.join();
        s.running = false;
        // What was written after the thread's last read; a stream ends the
        // text it was in.
        while (s.reset_event()) {
        }
        s.reset_cut();
        if (!write_file(s.out_dir + "/flash.bin", std::string(s.flash.begin(), s.flash.end())))
            say("cannot write %s/flash.bin", s.out_dir.c_str());
        s.say_line("end: %zu bytes of flash, %zu packages programmed; %ld word commands, %s", s.flash.size(),
                   s.programmed, s.words_total, s.latency_summary().c_str());
    }
    s.port.close_all();
    s.restore_reset_line();
    s.close_log();
}

}  // namespace bench
