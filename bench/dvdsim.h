// The DVD player's controller chip on the unit's /dev/ttyS1: a
// pseudo-terminal whose master side a thread of the bench holds, playing the
// chip's boot ROM (sync, word commands, registers, SDRAM with its geometry)
// and then the loader the program downloads into it (speed switch, erase,
// ROM packages, final check).  It reads the unit's reset line,
// /sys/zeqver/reset8288, which is a FIFO during the run and a plain file
// holding the last word again after it.  What it received goes to DIR/peers/dvd/:
// flash.bin (the programmed ROM) and log.txt (one exchange a line).
//
// SPEC is BEHAVIOUR[,KEY=VALUE...].  Behaviours (each fault counts its own
// events from 0; at=N hits event N and, with times=K, the K-1 after it;
// without at= every event is hit, unless times=K limits it to the first K):
//   healthy     a chip that does what it is asked
//   nosync      the boot ROM answers no 'a' (event: each release of the reset line)
//   lateecho    a word command's answer comes ms=MS late (default 5)
//   wrongecho   its first byte comes with bit 5 flipped ('w', 'r')
//   dropbyte    a read-word answer loses its last byte (events: reads)
//               (these three: event = each W or R command; at=0xADDR: only
//               those on that address, the first K of them, default 1)
//   stuckflush  the flush register stays busy and nothing reaches SDRAM
//               (event: each flush write)
//   noalias     the SDRAM never wraps while the probes run (event: each geometry
//               write that claims more columns or rows than the chip has;
//               at=cols or at=rows: only those)
//   silent      nothing is answered from a stage on: at=sync (default), words,
//               start ('T' 'X'), speed ('A'), erase ('K'), transfer ('T'),
//               N (package N on), finish
//   refuse      package at=N (default 0) is answered answer=L|X|N|P (default L),
//               times=K (default 3) times, then accepted
//   verifyfail  the final check answers 'W'; quit: it answers 'Q'
// Settings: cols=6..12, rows=6..14, banks=2|4 (the SDRAM: the geometry value
// the probes should find is 0xA00 | rows << 4 | cols, | 0x1000 with four
// banks; default 9, 11, 4), erase=MS (default 30), baud=paced.
//
// Log lines (after a time column): "reset \"setio0\": chip held in reset",
// "reset \"setio1\": chip released after S s in reset: ...", "rx a -> a (boot ROM
// in sync at 115200)", "rx W ADDR VALUE -> W[ (note)]", "rx R ADDR -> R VALUE",
// "rx w FIRST..LAST (N words) -> w xN", "rx C", "rx T X: ...", "start: reset
// vector ...", "start: loader at a0019000 recognised: \"NAME\", N bytes" (or
// "not recognised ..."), "start: params BaudNew=...", "start: size word
// a00257fc = N (K packages)", "rx A at 921600 -> K", "rx K: ...", "rx T -> T
// (packages follow)", "rx package I[ (last)]: N data bytes, checksum C ok|bad
// -> O|L|X|N|P", "no package N: the ROM ends at the package boundary" (a
// size word that also fits a ROM of whole packages, see bench/README.md),
// "check: ... -> E|W|Q", and last "end: N bytes of flash, K
// packages programmed; N word commands, echo latency over N answers: p50 ..,
// p99 .. us, max .. us".  Repeats are one line ending "xN".  Addresses and
// values are 8 lowercase hex digits.

#include <memory>
#include <string>

namespace bench {

// True when SPEC (BEHAVIOUR[,KEY=VALUE...]) is understood; else false with
// the reason in *why.
bool dvd_spec_valid(const std::string& spec, std::string* why);

// The unit's built-in loader, /res/DVDBOOT_7731.bin: a stand-in that the
// simulator runs when it finds it in the chip's SDRAM.  Its layout:
// "BENCHLDR", length (u32), FNV-1a of bytes 16 to length-1 (u32), a
// 48-byte name (NUL-padded), then filler; integers little-endian.  Any
// loader of that layout is recognised (a test may make its own).
std::string dvd_standin_loader();

// A reset line that a bench which died mid-run left as a FIFO becomes an
// empty plain file again, so that no open of it waits for a reader; false
// with a message said.  For a run without the simulator.
bool dvd_reset_line_plain(const std::string& unit_root);

class DvdSim {
public:
    DvdSim();
    ~DvdSim();  // stops it
    // Makes the pseudo-terminal and the reset line's FIFO and opens the log;
    // false with a message said.
    bool open(const std::string& spec, const std::string& out_dir, const std::string& unit_root);
    // The slave's path on the host (to bind at the unit's /dev/ttyS1).
    std::string slave_path() const;
    void start();
    // Ends the thread, writes flash.bin, closes the terminal, makes the reset
    // line a plain file again.  Idempotent.
    void stop();

    struct State;

private:
    std::unique_ptr<State> s_;
};

}  // namespace bench
