// The HDMI bridge (an LT6911C at 7-bit address 0x2B) on the unit's I2C bus
// /dev/i2c-0: a socket (bench/README.md) served by a thread of the bench.
// It keeps register banks, the chip id and a 1 MiB NOR flash reached through
// the flash registers; it takes the flash sequences the bridge is driven
// with (erase, 16-byte programming, reading through register 0x5F) and marks
// every transaction that fits none.  Its output goes to DIR/peers/hdmi/:
// flash.bin (the flash at the end) and log.txt (one transaction a line).
#pragma once

#include <memory>
#include <string>

namespace bench {

// True when SPEC is understood; else false with the reason in *why.
bool hdmi_spec_valid(const std::string& spec, std::string* why);

class HdmiSim {
public:
    HdmiSim();
    ~HdmiSim();  // stops it
    // Reads the seed flash, makes the socket (unless the bus is absent) and
    // opens the log; false with a message said.
    bool open(const std::string& spec, const std::string& out_dir);
    // The socket's path on the host, to bind at the unit's /dev/i2c-0;
    // empty when the unit has no bus.
    std::string socket_path() const;
    void start();
    // Ends the thread, writes flash.bin, removes the socket.  Idempotent.
    void stop();

    struct State;

private:
    std::unique_ptr<State> s_;
};

}  // namespace bench
