/*
 * Plays the boot loader of a microcontroller on one end of a serial port, in a thread of its own,
 * and can spoil its answers on request. run() waits for bytes, receive() collects them, parse()
 * cuts them into frames, and frame() hands each to the STM32 page protocol or the STM8 block
 * protocol. Their answers pass through answer(), which applies the configured fault, into a queue
 * of timed chunks that run() writes when they fall due. Protocol state, queue and flash image have
 * no lock: open() fills them before start(), the thread owns them while it runs, and stop() joins
 * it before saving the flash.
 */
#include "mcusim.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <thread>
#include <vector>

#include "peerport.h"
#include "util.h"

namespace bench {
namespace {

using Bytes = std::vector<unsigned char>;

const char kDefaultVersion[] = "2020.09.28 14:00:00 NOR_93_932_S32P32F32_V1.00";
constexpr unsigned kStm32Speed = 115200, kStm8Speed = 38400;
constexpr unsigned kMaxPages = 0x1000;  // page requests are codes 0x0000 to 0x0FFF
// In seconds, like the other times here; drop_stale() compares it with the time since the last
// byte came in.
constexpr double kStaleFrame = 0.1;     // a frame quiet this long mid-way is dropped
constexpr double kEraseTime = 0.01;     // between "busy" and the first page request

// kRefuse is acted on by the protocol handlers through refuses(), because it changes what is
// answered. The other faults are applied in answer(), which changes how an answer is sent.
enum class Behaviour { kHealthy, kSilent, kRefuse, kBadcheck, kDropbyte, kGap, kSlow };
const struct {
    const char* name;
    Behaviour b;
} kBehaviours[] = {{"healthy", Behaviour::kHealthy},   {"silent", Behaviour::kSilent},
                   {"refuse", Behaviour::kRefuse},     {"badcheck", Behaviour::kBadcheck},
                   {"dropbyte", Behaviour::kDropbyte}, {"gap", Behaviour::kGap},
                   {"slow", Behaviour::kSlow}};

// The parsed SPEC. The defaults describe a healthy STM32 that is running its application; ms keeps
// -1 until parse_spec has seen all the settings.
struct Spec {
    Behaviour behaviour = Behaviour::kHealthy;
    bool stm8 = false;
    std::string at;        // empty: every reply; a number: data frame N; or a phase's name
    int times = 1;         // with at: how many answers to that frame the fault hits (0: all)
    int ms = -1;           // gap and slow: the pause (defaults 5 and 100)
    unsigned code = 0xF004;  // refuse (STM32): the failure status
    bool paced = false;    // bytes take their time on the line at the port's speed
    bool loader = false;   // STM32: starts in its boot loader (answers the version query so)
    int retry_ms = 500;    // STM32: an unanswered page request is repeated after this
    std::string version = kDefaultVersion;
};

// Fills *s from the text, or returns false with the reason in *why; *s may then be partly filled
// and must not be used.
bool parse_spec(const std::string& text, Spec* s, std::string* why) {
    std::vector<SpecSetting> settings;
    if (!split_spec(text, kBehaviours, &s->behaviour, &settings, why)) return false;
    for (const SpecSetting& setting : settings) {
        const std::string &k = setting.key, &v = setting.value;
        unsigned long n = 0;
        // A setting without a value fails whatever its key is, so the chain below starts with an
        // empty branch for it.
        bool ok = setting.has_value;
        if (!ok) {
        } else if (k == "type") {
            ok = v == "stm32" || v == "stm8";
            s->stm8 = v == "stm8";
        } else if (k == "at") {
            s->at = v;
            ok = parse_uint(v, 10, 100000, &n) || v == "version" || v == "start" || v == "wake" ||
                 v == "customer" || v == "end";
        } else if (k == "times") {
            ok = parse_uint(v, 10, 100000, &n);
            s->times = static_cast<int>(n);
        } else if (k == "ms") {
            ok = parse_uint(v, 10, 600000, &n);
            s->ms = static_cast<int>(n);
        } else if (k == "retry") {
            // Zero is refused: run() would find the retry due on each pass and send requests
            // without a pause.
            ok = parse_uint(v, 10, 600000, &n) && n > 0;
            s->retry_ms = static_cast<int>(n);
        } else if (k == "code") {
            ok = parse_uint(v, 16, 0xFFFF, &n);
            s->code = static_cast<unsigned>(n);
        } else if (k == "baud") {
            ok = v == "paced" || v == "instant";
            s->paced = v == "paced";
        } else if (k == "mode") {
            ok = v == "loader" || v == "app";
            s->loader = v == "loader";
        } else if (k == "version") {
            // Stays well under the 254 characters at which version_frame() cuts the text.
            ok = v.size() <= 200;
            s->version = v;
        } else {
            *why = "unknown setting " + k +
                   " (type, at, times, ms, code, baud, mode, version, retry)";
            return false;
        }
        if (!ok) {
            *why = "bad setting " + setting.text;
            return false;
        }
    }
    // The default pause depends on the fault: "slow" alone waits 100 ms and "gap" 5 ms. An
    // explicit ms=0 is kept.
    if (s->ms < 0) s->ms = s->behaviour == Behaviour::kSlow ? 100 : 5;
    // Checked after the loop because type= may follow at=: "badcheck,at=wake,type=stm8" is valid,
    // but "badcheck,at=wake" is refused, as the type stays STM32. Frame numbers suit both
    // protocols.
    const std::vector<std::string> stm32_only = {"version", "start"}, stm8_only = {"wake", "customer", "end"};
    for (const std::string& w : s->stm8 ? stm32_only : stm8_only)
        if (s->at == w) {
            *why = "at=" + s->at + " names no frame of the " + (s->stm8 ? "STM8" : "STM32") + " protocol";
            return false;
        }
    return true;
}

// XOR of the bytes from "from" up to but not including "to"; the STM32 page and both chips'
// command frames are checked with it.
unsigned char xor_of(const Bytes& f, size_t from, size_t to) {
    unsigned char x = 0;
    for (size_t i = from; i < to; ++i) x ^= f[i];
    return x;
}

// The sum modulo 256 over the same kind of half-open range, used for the 0xDD block frames.
unsigned char sum_of(const Bytes& f, size_t from, size_t to) {
    unsigned s = 0;
    for (size_t i = from; i < to; ++i) s += f[i];
    return static_cast<unsigned char>(s);
}

// MCU to host frames.
Bytes status_frame(unsigned code) {
    // Bytes 2 and 3 are the length, which counts the kind byte 0xEA and the two code bytes. The
    // check is the XOR of bytes 2 to 6: for F003 that is 00^03^EA^F0^03 = 1A.
    Bytes f = {0x88, 0x55, 0x00, 0x03, 0xEA, static_cast<unsigned char>(code >> 8),
               static_cast<unsigned char>(code)};
    f.push_back(xor_of(f, 2, 7));
    return f;
}

Bytes version_frame(const std::string& text) {
    // The length counts the kind byte too and has to fit in the low length byte, hence 254
    // characters at most. A text of 3 characters gives length 4 and a frame of 9 bytes.
    size_t n = text.size() > 254 ? 254 : text.size();
    Bytes f = {0x88, 0x55, 0x00, static_cast<unsigned char>(n + 1), 0xE0};
    f.insert(f.end(), text.begin(), text.begin() + static_cast<long>(n));
    f.push_back(xor_of(f, 2, f.size()));
    return f;
}

// Builds an 8-byte STM8 answer with a 24-bit address, high byte first. Kind 0x55 is an
// acknowledgement (b6 = 1) or a refusal (0), kind 0x44 tells busy from idle.
Bytes block_reply(unsigned char kind, unsigned address, unsigned char b5, unsigned char b6) {
    Bytes f = {0xDD, kind, static_cast<unsigned char>(address >> 16),
               static_cast<unsigned char>(address >> 8), static_cast<unsigned char>(address), b5, b6};
    // Makes all eight bytes add up to 0 modulo 256. For kind 0x55, address 0, b5 = b6 = 1 the
    // first seven add up to 0x134, so the last byte is 0xCC.
    f.push_back(static_cast<unsigned char>(-sum_of(f, 0, 7)));
    return f;
}

}  // namespace

struct McuSim::State {
    Spec spec;
    std::string out_dir;
    PeerPort port;
    FILE* log = nullptr;
    std::thread thread;
    bool running = false;
    double t0 = 0;

    // The line.
    Bytes rx;
    double rx_last = 0;       // when the last byte came in
    double rx_line = 0;       // paced: when the line has carried the bytes received so far
    std::string line_text;    // last line settings logged
    // Result of the last check_line(); while it is false, receive() throws away what it reads.
    bool line_ok = false;
    unsigned line_speed = 0;
    struct Chunk {
        double at;
        Bytes bytes;
    };
    // Ordered by time, since queue() never files a chunk before tx_last; run() therefore needs to
    // look only at the front.
    std::deque<Chunk> tx;
    // The earliest time the next chunk may have. On a paced line this is when the last queued byte
    // has been carried.
    double tx_last = 0;

    // The fault's bookkeeping.
    std::map<std::string, int> hits;
    // Once set it stays set: no further answers or retries are sent, and frame() only logs what
    // comes in.
    bool silenced = false;

    // The MCU.
    bool in_loader = false;
    // Grows as pages or blocks arrive, with 0xFF in places not yet written; stop() saves it as
    // flash.bin.
    Bytes flash;
    // STM32
    bool started = false, failed = false, done = false, progress_sent = false;
    // pages is 0 until the first page of an update tells the count; expect is the page last asked
    // for.
    unsigned pages = 0, expect = 0;
    // Zero means that no page request is waiting for its answer.
    double retry_at = 0;
    // The trigger under which the request was first sent, so that its repeats count against the
    // same at= frame.
    std::string retry_trigger;
    // STM8
    int wake_seq = 0;
    bool synced = false, customer_ok = false;
    // Numbers the data blocks by first arrival, which gives at=N its meaning for the STM8.
    std::map<unsigned, int> block_index;

    // Returns void so that handlers can log and leave in one statement. Each line is flushed, so
    // the log is complete up to the moment even if the bench is killed.
    void say_line(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (!log) return;
        fprintf(log, "%9.3f ", now_s() - t0);
        va_list ap;
        va_start(ap, fmt);
        vfprintf(log, fmt, ap);
        va_end(ap);
        fputc('\n', log);
        fflush(log);
    }

    // A byte at 8N1 takes 10 bits with its start and stop bit: about 87 microseconds at 115200
    // baud. Zero while the speed is unknown.
    double byte_time() const { return line_speed ? 10.0 / line_speed : 0; }

    // Does the fault hit this answer?  Counts the hit.
    bool hit(const std::string& trigger) {
        // Without at= the fault hits each answer and times= has no effect.
        if (spec.at.empty()) return true;
        if (trigger != spec.at) return false;
        int& n = hits[trigger];
        // With times=1 the first answer to the trigger is hit and later ones pass; 0 sets no
        // limit. As a hit is counted here, this may be asked only once per answer.
        if (spec.times && n >= spec.times) return false;
        ++n;
        return true;
    }

    // The behaviour is tested first so that other faults do not use up a hit here. answer() in
    // turn leaves kRefuse out, so a refusal is counted once.
    bool refuses(const std::string& trigger) { return spec.behaviour == Behaviour::kRefuse && hit(trigger); }

    // Sends an answer made of frames, as the fault shapes it; returns the
    // note for the log line.
    std::string answer(const std::string& trigger, std::vector<Bytes> frames, double base) {
        Behaviour b = spec.behaviour;
        // Silence does not go through hit(): the first matching answer silences the MCU for good,
        // whatever times= says.
        if (b == Behaviour::kSilent && (spec.at.empty() || trigger == spec.at)) silenced = true;
        if (silenced) return " (silent: nothing sent)";
        std::string note;
        double at = base, pause = spec.ms / 1000.0;
        // hit() comes last because it counts; it is reached only when there is a frame to spoil.
        bool faulty = b != Behaviour::kHealthy && b != Behaviour::kRefuse && !frames.empty() && hit(trigger);
        if (faulty && b == Behaviour::kBadcheck) {
            // The last byte is the check, and XOR with a non-zero value is certain to change it.
            // Only the first frame of an answer is spoiled.
            frames[0][frames[0].size() - 1] ^= 0x5A;
            note = " [badcheck]";
        }
        if (faulty && b == Behaviour::kDropbyte) {
            // The check byte is left as computed for the whole frame, and the length field is not
            // adjusted, so the host sees a frame one byte short.
            frames[0].erase(frames[0].begin() + 2);
            note = " [dropbyte: byte 2 not sent]";
        }
        if (faulty && b == Behaviour::kSlow) {
            at += pause;
            note = " [slow: " + std::to_string(spec.ms) + " ms late]";
        }
        for (Bytes& f : frames) {
            // Applies to each frame long enough to be split; the single byte sent after a version
            // text goes out whole.
            if (faulty && b == Behaviour::kGap && f.size() > 4) {
                queue(Bytes(f.begin(), f.begin() + 4), at);
                // Counted from the end of the first part, which on a paced line is later than the
                // time it was queued for.
                at = tx_last + pause;
                queue(Bytes(f.begin() + 4, f.end()), at);
                note = " [gap: " + std::to_string(spec.ms) + " ms after byte 4]";
            } else {
                queue(f, at);
            }
        }
        return note;
    }

    void queue(const Bytes& bytes, double at) {
        // Keeps chunks in order and stops answers from overlapping when the previous one is still
        // on the line.
        if (at < tx_last) at = tx_last;
        double bt = spec.paced ? byte_time() : 0;
        if (bt > 0) {
            // Paced bytes are queued one by one, each at the time it starts: at 38400 baud 8 bytes
            // are spread over about 2.1 ms.
            for (unsigned char c : bytes) {
                tx.push_back({at, Bytes{c}});
                at += bt;
            }
        } else {
            tx.push_back({at, bytes});
        }
        tx_last = at;
    }

    // Describes the frames for the log as they were meant, before any fault; the note from
    // answer() tells what was done to them.
    static std::string codes(const std::vector<Bytes>& frames) {
        std::string s;
        // The longest entry, " refuse:" and six hex digits, takes 14 characters and the
        // terminator.
        char b[16];
        for (const Bytes& f : frames) {
            if (f.size() == 8 && f[4] == 0xEA) {
                snprintf(b, sizeof b, " %02X%02X", f[5], f[6]);
                s += b;
            } else if (f.size() == 8 && f[0] == 0xDD) {
                snprintf(b, sizeof b, " %s%02x%02x%02x", f[1] == 0x44 ? (f[6] ? "busy:" : "idle:")
                                                                       : (f[6] ? "ack:" : "refuse:"),
                         f[2], f[3], f[4]);
                s += b;
            } else if (f.size() > 5 && f[4] == 0xE0) {
                s += " version \"" + std::string(f.begin() + 5, f.end() - 1) + "\"";
            } else {
                s += " " + hex(f.data(), f.size());
            }
        }
        return s.empty() ? s : " ->" + s;
    }

    // Sends and logs in one step. answer() works on its own copy, so the frames logged here are
    // the unspoiled ones.
    void reply(const char* what, const std::string& trigger, const std::vector<Bytes>& frames, double base) {
        std::string note = answer(trigger, frames, base);
        say_line("%s%s%s", what, codes(frames).c_str(), note.c_str());
    }

    // --- the STM32 page protocol and version query
    void stm32_command(unsigned char c, unsigned char a1, unsigned char a2, double base) {
        if (c == 0x01 && a1 == 0xAA && a2 == 0x56) {
            say_line("rx enter-update%s", in_loader ? " (already in the boot loader)" : "");
            in_loader = true;
        } else if (c == 0x01 && a1 == 0 && a2 == 0) {
            std::vector<Bytes> f;
            if (refuses("version")) {
                f = {status_frame(spec.code)};
            } else if (in_loader) {
                // In the boot loader the version query brings F003 instead of the text, which lets
                // the host tell the two modes apart.
                f = {status_frame(0xF003)};
            } else {
                // The host's reader takes a text only when a byte follows it.
                f = {version_frame(spec.version), Bytes{0x00}};
            }
            reply("rx get-version", "version", f, base);
        } else if (c == 0xEB && a1 == 0 && a2 == 1) {
            if (!in_loader) return say_line("rx start (ignored: not in the boot loader)");
            // After a failure a new start is ignored too, until a leave command has cleared the
            // state.
            if (started || failed) return say_line("rx start (ignored: the update runs)");
            started = true;
            done = progress_sent = false;
            pages = 0;
            if (refuses("start")) return fail("rx start", "start", base, spec.code);
            // Two separate answers, so the second can follow after the erase time. Both count as
            // "start": times=1 spoils only F003, times=2 also the 0000, which is the request for
            // page 0.
            std::string note = answer("start", {status_frame(0xF003)}, base);
            note += answer("start", {status_frame(0)}, tx_last + kEraseTime);
            say_line("rx start -> F003 0000%s", note.c_str());
            request(0, "start");
        } else if (c == 0xEB && a1 == 0 && a2 == 0) {
            say_line("rx leave%s", started && !failed ? " (the update is not complete)" : "");
            in_loader = false;
            started = failed = false;
            // Stops the page requests from being repeated after the host has left.
            retry_at = 0;
        } else {
            say_line("rx unknown command %02x %02x %02x", c, a1, a2);
        }
    }

    // Only records which page is awaited and starts the retry clock; the caller sends the status
    // frame that carries the request.
    void request(unsigned page, const std::string& trigger) {
        expect = page;
        retry_trigger = trigger;
        retry_at = now_s() + spec.retry_ms / 1000.0;
    }

    void fail(const char* what, const std::string& trigger, double base, unsigned code) {
        failed = true;
        retry_at = 0;
        reply(what, trigger, {status_frame(code)}, base);
    }

    void stm32_page(const Bytes& f, double base) {
        // Both numbers are big-endian. The 256 data bytes follow at 9 to 264 and the check at 265.
        unsigned page = f[5] << 8 | f[6], count = f[7] << 8 | f[8];
        char what[64];
        snprintf(what, sizeof what, "rx page %u/%u", page, count);
        if (!started || failed) return say_line("%s (ignored: no update runs)", what);
        // A damaged page is answered by asking for the awaited page again, under the same trigger,
        // and the retry clock starts anew.
        if (xor_of(f, 2, 265) != f[265]) {
            std::string note = answer(retry_trigger, {status_frame(expect)}, base);
            request(expect, retry_trigger);
            return say_line("%s (bad check) -> %04X%s", what, expect, note.c_str());
        }
        // No answer is sent, so a repeat of a page already stored does no harm; the retry clock
        // brings the next request.
        if (page != expect) return say_line("%s (ignored: page %u was asked for)", what, expect);
        if (pages == 0) pages = count;
        if (count != pages) say_line("%s: the page count differs from the first page's %u", what, pages);
        std::string trigger = std::to_string(page);
        // A request is sent as a status code equal to the page number, so numbers must stay below
        // 0x1000: 4096 pages end with 0x0FFF.
        if (pages > kMaxPages) {
            return fail(what, trigger, base, 0xF002);
        }
        // Sized for the whole image at the first page: 3 pages give 768 bytes. It never shrinks,
        // so a shorter image sent later leaves the old tail in place.
        if (flash.size() < static_cast<size_t>(pages) * 256) flash.resize(static_cast<size_t>(pages) * 256, 0xFF);
        // Comes before the copy, so a refused page does not reach the flash.
        if (refuses(trigger)) return fail(what, trigger, base, spec.code);
        if (static_cast<size_t>(page + 1) * 256 <= flash.size())
            memcpy(&flash[static_cast<size_t>(page) * 256], &f[9], 256);
        std::vector<Bytes> frames;
        if (!progress_sent) frames.push_back(status_frame(0xF006)), progress_sent = true;
        // For an image of 3 pages the answers are F006 0001, then 0002, then F005. The request for
        // page 1 belongs to trigger "0", as at=N names the page being answered.
        if (page + 1 < pages) {
            frames.push_back(status_frame(page + 1));
            request(page + 1, trigger);
        } else {
            frames.push_back(status_frame(0xF005));
            // Done: the MCU starts its new firmware.
            done = true;
            // Back in the application: a version query now brings the text again, and another
            // update needs a new enter-update.
            in_loader = started = false;
            retry_at = 0;
        }
        reply(what, trigger, frames, base);
    }

    // --- the STM8 block protocol
    void stm8_command(unsigned char c, unsigned char a1, unsigned char a2, double base) {
        if (c == 0x01 && a1 == 0xAA && a2 == 0x56) {
            say_line("rx enter-update%s", in_loader ? " (already in the boot loader)" : "");
            in_loader = true;
        } else if (c == 0x01 && a1 == 0x55 && (a2 == 0xEE || a2 == 0x99 || a2 == 0x44)) {
            int k = a2 == 0xEE ? 1 : a2 == 0x99 ? 2 : 3;
            if (!in_loader) return say_line("rx wake-%d (ignored: not in the boot loader)", k);
            // A wake out of turn starts the count over, but wake-1 is always a valid beginning:
            // after 1, 2, 1 the next one expected is 2.
            if (k != wake_seq + 1) {
                wake_seq = k == 1 ? 1 : 0;
                return say_line("rx wake-%d (out of order)", k);
            }
            wake_seq = k == 3 ? 0 : k;
            // The first two wakes get no answer; only the third is acknowledged.
            if (k < 3) return say_line("rx wake-%d", k);
            synced = true;
            reply("rx wake-3", "wake", {block_reply(0x55, 0, 1, refuses("wake") ? 0 : 1)}, base);
        } else {
            say_line("rx unknown command %02x %02x %02x", c, a1, a2);
        }
    }

    void stm8_block(const Bytes& f, double base) {
        unsigned address = f[2] << 16 | f[3] << 8 | f[4];
        char what[64];
        snprintf(what, sizeof what, "rx block %06x", address);
        if (!synced) return say_line("%s (ignored: no handshake yet)", what);
        // The bytes of a sound block add up to 0 modulo 256. The empty trigger matches no at=
        // name, so this refusal is spoiled only by a fault that has no at=.
        if (sum_of(f, 0, f.size()) != 0) return reply((what + std::string(" (bad sum)")).c_str(), "", {block_reply(0x55, address, 1, 0)}, base);
        // Not stored in flash: accepting this block is what opens the way for the data blocks.
        if (address == 0x100) {
            bool ok = !refuses("customer");
            if (ok) customer_ok = true;
            std::string w = what + std::string(" customer ") + hex(&f[6], 16, 16);
            return reply(w.c_str(), "customer", {block_reply(0x55, address, 1, ok)}, base);
        }
        if (address == 0x200) {
            bool ok = !refuses("end");
            if (ok) done = true;
            std::string w = what + std::string(f[6] == 1 ? " end" : " end (first byte not 01)");
            return reply(w.c_str(), "end", {block_reply(0x55, address, 1, ok)}, base);
        }
        if (!customer_ok)
            return reply((what + std::string(" (refused: before the customer block)")).c_str(), "",
                         {block_reply(0x55, address, 1, 0)}, base);
        // A block sent again keeps its number: 0x8000, 0x8080, 0x8000 are #0, #1, #0, so at= and
        // times= also work on repeats.
        if (!block_index.count(address)) {
            int next = static_cast<int>(block_index.size());
            block_index[address] = next;
        }
        int index = block_index[address];
        std::string trigger = std::to_string(index);
        snprintf(what, sizeof what, "rx block %06x #%d", address, index);
        if (refuses(trigger)) return reply(what, trigger, {block_reply(0x55, address, 1, 0)}, base);
        // The address is used directly as the offset, so the image starts at address 0: a first
        // block at 0x8000 makes it 0x8080 bytes long, with 0xFF before the block.
        if (flash.size() < address + 128u) flash.resize(address + 128u, 0xFF);
        memcpy(&flash[address], &f[6], 128);
        // The acknowledgement is followed by an idle report, which shows that the write has
        // finished.
        reply(what, trigger, {block_reply(0x55, address, 1, 1), block_reply(0x44, 0, 1, 0)}, base);
    }

    // --- framing
    void frame(const Bytes& f, double base) {
        if (silenced) return say_line("rx %zu bytes (silent: not taken)", f.size());
        if (f[0] == 0xDD) {
            if (spec.stm8) return stm8_block(f, base);
        } else if (f.size() == 8) {
            // Commands have the same framing for both chips, so the check is made here once; a bad
            // one gets no answer.
            if (xor_of(f, 2, 7) != f[7]) return say_line("rx command %s (bad check: ignored)", hex(f.data(), 8).c_str());
            return spec.stm8 ? stm8_command(f[4], f[5], f[6], base) : stm32_command(f[4], f[5], f[6], base);
        } else if (f.size() == 266 && f[4] == 0xEC) {
            if (!spec.stm8) return stm32_page(f, base);
        }
        say_line("rx frame %s (%zu bytes: not a frame of the %s protocol)", hex(f.data(), f.size()).c_str(),
                 f.size(), spec.stm8 ? "STM8" : "STM32");
    }

    void junk(size_t n) {
        if (n == 0) return;
        say_line("rx junk %s (%zu bytes)", hex(rx.data(), n).c_str(), n);
        rx.erase(rx.begin(), rx.begin() + static_cast<long>(n));
    }

    // Takes what complete frames the received bytes hold.
    void parse(double base) {
        // Goes on until the rest is too short for a frame. What is left stays in rx for the next
        // read or until drop_stale() clears it.
        for (;;) {
            size_t skip = 0;
            while (skip < rx.size() && rx[skip] != 0x88 && rx[skip] != 0xDD) ++skip;
            junk(skip);
            if (rx.size() < 2) return;
            // Both kinds of frame have 0x55 second. Only one byte is dropped, because the next may
            // be the real start, as in 88 88 55.
            if (rx[1] != 0x55) {
                junk(1);
                continue;
            }
            size_t need;
            if (rx[0] == 0x88) {
                if (rx.size() < 4) return;
                size_t len = rx[2] << 8 | rx[3];
                // Only a command (3, 8 bytes in all) and a page (0x105, 266 bytes) exist. Any
                // other length is rejected at once, or the parser would wait for bytes that never
                // come.
                if (len != 3 && len != 0x105) {
                    junk(1);
                    continue;
                }
                need = 5 + len;
            } else {
                if (rx.size() < 6) return;
                // Six header bytes, the data counted by byte 5, and the sum: 128 data bytes make a
                // frame of 135.
                need = 7 + rx[5];
            }
            if (rx.size() < need) return;
            Bytes f(rx.begin(), rx.begin() + static_cast<long>(need));
            rx.erase(rx.begin(), rx.begin() + static_cast<long>(need));
            frame(f, base);
        }
    }

    // The port's settings as the program left them.
    void check_line() {
        struct termios t;
        if (tcgetattr(port.slave, &t) != 0) return;
        line_speed = speed_of(cfgetospeed(&t));
        unsigned in_speed = speed_of(cfgetispeed(&t));
        bool eight_n_one = (t.c_cflag & CSIZE) == CS8 && !(t.c_cflag & (PARENB | CSTOPB));
        unsigned want = spec.stm8 ? kStm8Speed : kStm32Speed;
        // Both directions must have the chip's speed; a wrong one loses the bytes, as a real
        // receiver could not read them.
        line_ok = line_speed == want && in_speed == want && eight_n_one;
        char text[160];
        snprintf(text, sizeof text, "line %u/%u baud %s", line_speed, in_speed, eight_n_one ? "8N1" : "not 8N1");
        if (!line_ok)
            snprintf(text + strlen(text), sizeof text - strlen(text), " (the MCU listens at %u 8N1: bytes lost)", want);
        // Logged only when the settings differ from those logged last, not at each read.
        if (line_text != text) say_line("%s", text);
        line_text = text;
    }

    // Called by run() to clear a fragment during quiet, and by receive() before new bytes are
    // added, so that late bytes are not joined to an old fragment.
    void drop_stale(double now) {
        if (rx.empty() || now - rx_last <= kStaleFrame) return;
        say_line("rx incomplete frame %s (%zu bytes, then quiet)", hex(rx.data(), rx.size()).c_str(), rx.size());
        rx.clear();
    }

    void receive() {
        unsigned char buf[4096];
        ssize_t got = read(port.master, buf, sizeof buf);
        if (got <= 0) return;
        double now = now_s();
        // Checked at each read because the program may change the settings between frames.
        check_line();
        if (!line_ok) return;
        drop_stale(now);
        rx_last = now;
        // Paced: a frame is complete when the line has carried its last byte.
        double bt = spec.paced ? byte_time() : 0;
        // An idle line starts carrying now; a busy one goes on from its backlog. At 115200 baud a
        // page frame of 266 bytes adds about 23 ms, and the answer is timed from then.
        if (rx_line < now) rx_line = now;
        rx_line += bt * static_cast<double>(got);
        rx.insert(rx.end(), buf, buf + got);
        parse(spec.paced ? rx_line : now);
    }

    // Each pass sends what is due, repeats an unanswered page request, clears a stale fragment and
    // then sleeps until the next event.
    void run() {
        for (;;) {
            double now = now_s();
            while (!tx.empty() && tx.front().at <= now) {
                // A port nobody reads fills up; what does not fit is lost,
                // as on a real line.
                const Bytes& b = tx.front().bytes;
                ssize_t put = write(port.master, b.data(), b.size());
                if (put < static_cast<ssize_t>(b.size()))
                    say_line("tx %zu bytes lost: the port's input is full",
                             b.size() - static_cast<size_t>(put < 0 ? 0 : put));
                tx.pop_front();
            }
            // The new deadline is counted from now, so a delayed pass does not cause a burst of
            // repeats.
            if (retry_at > 0 && now >= retry_at && !silenced) {
                std::string note = answer(retry_trigger, {status_frame(expect)}, now);
                say_line("retry -> %04X%s", expect, note.c_str());
                retry_at = now + spec.retry_ms / 1000.0;
            }
            drop_stale(now);
            // Wakes at least every 50 ms, so that a stale fragment is noticed even when no byte
            // arrives.
            double next = now + 0.05;
            if (!tx.empty() && tx.front().at < next) next = tx.front().at;
            if (retry_at > 0 && retry_at < next) next = retry_at;
            // Rounds down to whole milliseconds: a wait of 1.7 ms polls for 1 ms, and the next
            // pass sleeps the remaining part with nanosleep.
            int wait_ms = next <= now ? 0 : static_cast<int>((next - now) * 1000);
            struct pollfd fds[2] = {{port.master, POLLIN, 0}, {port.stop_r, POLLIN, 0}};
            // Below a millisecond: a short sleep instead of a busy poll.
            if (wait_ms == 0 && next > now) {
                struct timespec ts = {0, static_cast<long>((next - now) * 1e9)};
                nanosleep(&ts, nullptr);
            }
            int r = poll(fds, 2, wait_ms);
            if (r < 0 && errno != EINTR) break;
            if (r <= 0) continue;
            // A stop request wins over waiting input; bytes that arrive together with it are not
            // read.
            if (fds[1].revents) break;
            if (fds[0].revents & POLLIN) receive();
        }
    }
};

// Parses into a Spec that is thrown away; open() parses the text again for the run.
bool mcu_spec_valid(const std::string& spec, std::string* why) {
    Spec s;
    return parse_spec(spec, &s, why);
}

McuSim::McuSim() : s_(new State) {}
// Stops the thread if it still runs: destroying a std::thread that has not been joined ends the
// process.
McuSim::~McuSim() {
    stop();
}

// Must succeed before start(). What was opened before a failure is closed by stop(), which the
// destructor calls.
bool McuSim::open(const std::string& spec, const std::string& out_dir) {
    State& s = *s_;
    std::string why;
    if (!parse_spec(spec, &s.spec, &why)) {
        say("--mcu %s: %s", spec.c_str(), why.c_str());
        return false;
    }
    s.in_loader = s.spec.loader;
    s.out_dir = out_dir;
    if (!s.port.open("MCU")) return false;
    if (!(s.log = open_peer_log(out_dir))) return false;
    // Set before the first log line, since log times count from here.
    s.t0 = now_s();
    s.say_line("mcu %s%s", s.spec.stm8 ? "stm8" : "stm32", (", " + spec).c_str());
    return true;
}

std::string McuSim::slave_path() const {
    return s_->port.slave_name;
}

// The thread uses this object until stop() has joined it, so the object must stay alive and in
// place meanwhile.
void McuSim::start() {
    s_->running = true;
    s_->thread = std::thread([this] { s_->run(); });
}

// The flash is read only after the join, when no one else changes it, and the log is closed last.
// The running flag and the cleared log pointer let the destructor call this again after an
// explicit stop().
void McuSim::stop() {
    State& s = *s_;
    if (s.running) {
        s.port.request_stop();
        s.thread.join();
        s.running = false;
        if (!write_file(s.out_dir + "/flash.bin", std::string(s.flash.begin(), s.flash.end())))
            say("cannot write %s/flash.bin", s.out_dir.c_str());
        s.say_line("end: %zu bytes of flash", s.flash.size());
    }
    s.port.close_all();
    if (s.log) fclose(s.log), s.log = nullptr;
}

}  // namespace bench
