// Runs a program inside a unit: private mount and process namespaces, the
// partition images on loop devices at their device paths, the host's /usr
// and libraries read-only, the unit's root entered with chroot, a clean
// environment and the capabilities that reach the host kernel dropped.
#pragma once

#include <string>
#include <vector>

namespace bench {

// The descriptor number of the recovery pipe in the program ("@pipe").
constexpr int kPipeFd = 9;

struct Launch {
    std::string dir;                 // the unit
    bool run = true;                 // run: updater with the pipe; else exec a command
    std::vector<std::string> argv;   // run: the program's arguments; exec: the command
    double timeout = 120;            // seconds
    std::vector<std::string> mounted = {"root", "/cache", "/data"};
    std::string root_device;         // device name of the update root's mount
    std::string mcu;                 // SPEC of the MCU simulator on /dev/ttyS0, or empty
    std::string dvd;                 // SPEC of the DVD controller simulator on /dev/ttyS1, or empty
    std::string hdmi;                // SPEC of the HDMI bridge on /dev/i2c-0, or empty
    std::string fm;                  // SPEC of the FM tuner on /dev/qmvradio, or empty
};

// The exit status as `bench run` / `bench exec` report it.
int launch(const Launch& l);

}  // namespace bench
