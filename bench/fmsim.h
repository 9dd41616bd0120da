// The FM tuner's driver on the unit: its device /dev/qmvradio, a socket
// (bench/README.md) that appears only once the driver module
// /lib/modules/nxp685x_fm.ko has been loaded (the bench flavour of the
// module loader records loads in DIR/records/modules), and that answers the
// chip-name request 0xC004F60F.  Its log goes to DIR/peers/fm/log.txt; what
// the module loader must do with the load is in DIR/peers/fm/behaviour.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace bench {

// True when SPEC is understood; else false with the reason in *why.
bool fm_spec_valid(const std::string& spec, std::string* why);

// A run without --fm: module loads succeed (removes DIR/peers/fm/behaviour).
bool fm_clear_behaviour(const std::string& unit_dir);

class FmSim {
public:
    FmSim();
    ~FmSim();  // stops it
    // Writes the loader's behaviour file, opens the log and notes how far
    // DIR/records/modules goes; false with a message said.
    bool open(const std::string& spec, const std::string& unit_dir);
    // `ns_pid` is a process in the unit's mount namespace whose root is the
    // host's; `unit_root` the host path of the unit's root.
    void start(pid_t ns_pid, const std::string& unit_root);
    void stop();  // idempotent

    struct State;

private:
    std::unique_ptr<State> s_;
};

}  // namespace bench
