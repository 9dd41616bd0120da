// The vehicle MCU on the unit's /dev/ttyS0: a pseudo-terminal whose master
// side a thread of the bench holds, speaking the MCU's side of the STM32
// page protocol (with its version query) or of the STM8 block protocol.
// What it received goes to DIR/peers/mcu/: flash.bin (the rebuilt flash)
// and log.txt (one exchange a line).
#pragma once

#include <memory>
#include <string>

namespace bench {

// True when SPEC (BEHAVIOUR[,KEY=VALUE...]) is understood; else false with
// the reason in *why.
bool mcu_spec_valid(const std::string& spec, std::string* why);

class McuSim {
public:
    McuSim();
    ~McuSim();  // stops it
    // Makes the pseudo-terminal and opens the log; false with a message said.
    bool open(const std::string& spec, const std::string& out_dir);
    // The slave's path on the host (to bind at the unit's /dev/ttyS0).
    std::string slave_path() const;
    void start();
    // Ends the thread, writes flash.bin, closes the terminal.  Idempotent.
    void stop();

    struct State;

private:
    std::unique_ptr<State> s_;
};

}  // namespace bench
