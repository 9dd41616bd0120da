/*
 * Collects the commands registered by static objects in other source files, then runs the one
 * named by the first argument, or lists them all and exits with 2 when none matches.
 */
#include "probe.h"

#include <stdio.h>
#include <string.h>

namespace probe {
namespace {

struct Entry {
    const char* name;
    const char* usage;
    Command fn;
};

std::vector<Entry>& table() {
    // Built on first use, because registrations run during static initialisation, whose order
    // across source files is not fixed.
    static std::vector<Entry> t;
    return t;
}

}  // namespace

Registration::Registration(const char* name, const char* usage, Command fn) {
    table().push_back({name, usage, fn});
}

}  // namespace probe

int main(int argc, char** argv) {
    if (argc >= 2) {
        for (const auto& e : probe::table()) {
            // Shifts the arguments by one, so `probe mount /x` calls its function with argc 2.
            if (strcmp(e.name, argv[1]) == 0) return e.fn(argc - 1, argv + 1);
        }
    }
    fprintf(stderr, "usage: probe COMMAND ARGS...\n");
    for (const auto& e : probe::table()) fprintf(stderr, "  probe %s %s\n", e.name, e.usage);
    return 2;
}
