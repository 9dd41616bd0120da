// probe: runs one piece of the program on given files, for tests and for
// integrators.  `probe NAME ARGS...`; each command is a function of its own
// file that registers itself here.
#pragma once

#include <vector>

namespace probe {

using Command = int (*)(int argc, char** argv);  // argv[0] is the command's name

struct Registration {
    Registration(const char* name, const char* usage, Command fn);
};

}  // namespace probe

#define PROBE_CONCAT2(a, b) a##b
#define PROBE_CONCAT(a, b) PROBE_CONCAT2(a, b)
#define PROBE_COMMAND(name, usage, fn) \
    static ::probe::Registration PROBE_CONCAT(probe_reg_, __LINE__)(name, usage, fn)
