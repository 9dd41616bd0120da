// bench: a simulated head unit in a directory, in which the unmodified
// updater runs (see the README's section on the bench).
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "demo.h"
#include "dvdsim.h"
#include "fmsim.h"
#include "hdmisim.h"
#include "launcher.h"
#include "mcusim.h"
#include "unit.h"
#include "util.h"

namespace {

const char kUsage[] =
    "usage:\n"
    "  bench new DIR                       make a simulated unit in DIR\n"
    "  bench prop DIR KEY=VALUE ...        set system properties\n"
    "  bench prop DIR KEY                  print one (exit status 1 when unset)\n"
    "  bench run DIR [--timeout S] [--mounted LIST] [--root-device NAME]\n"
    "                [--mcu SPEC] [--dvd SPEC] [--hdmi SPEC] [--fm SPEC] -- ARG...\n"
    "                                      run updater in the unit with ARG...; \"@pipe\" stands for\n"
    "                                      the pipe's descriptor; pipe lines go to standard output,\n"
    "                                      the program's own output to DIR/console.log\n"
    "  bench exec DIR [--timeout S] [--mounted LIST] [--root-device NAME] [--mcu SPEC] [--dvd SPEC]\n"
    "                 [--hdmi SPEC] [--fm SPEC] -- COMMAND ...\n"
    "                                      run a command in the unit (updater, probe on its PATH)\n"
    "  bench demo                          run both passes on sample content, show the screen\n"
    "LIST: comma-separated; \"root\" (the update root /storage/sdcard1) and volume mount points\n"
    "      such as /cache, /data, /oem; default root,/cache,/data; \"none\" for nothing.\n"
    "SPEC of --mcu (the MCU on /dev/ttyS0; DIR/peers/mcu/flash.bin and log.txt):\n"
    "      healthy|silent|refuse|badcheck|dropbyte|gap|slow[,type=stm32|stm8][,at=N|version|start|\n"
    "      wake|customer|end][,times=K][,ms=MS][,code=HEX][,baud=paced][,mode=loader][,version=TEXT]\n"
    "      [,retry=MS]\n"
    "SPEC of --dvd (the DVD controller on /dev/ttyS1, its reset line /sys/zeqver/reset8288;\n"
    "      DIR/peers/dvd/flash.bin and log.txt):\n"
    "      healthy|nosync|lateecho|wrongecho|dropbyte|stuckflush|noalias|silent|refuse|verifyfail|quit\n"
    "      [,at=N|0xADDR|cols|rows|sync|words|start|speed|erase|transfer|finish][,times=K][,ms=MS]\n"
    "      [,answer=L|X|N|P][,cols=6..12][,rows=6..14][,banks=2|4][,erase=MS][,baud=paced]\n"
    "      (what the chip answers and what each fault does: bench/README.md)\n"
    "SPEC of --hdmi (the HDMI bridge LT6911C at 0x2b on /dev/i2c-0; DIR/peers/hdmi/flash.bin, log.txt):\n"
    "      [healthy|nobus|nodevice|nak,at=N|flip[,addr=HEX][,bit=B]|slowerase[,ms=MS]]\n"
    "      [,chipid=HEX][,flash=PATH]   (N: the transaction's number in log.txt, from 1)\n"
    "SPEC of --fm (the FM tuner's /dev/qmvradio, made after the load of\n"
    "      /lib/modules/nxp685x_fm.ko; DIR/peers/fm/log.txt):\n"
    "      [healthy|absent|failopen|failioctl][,delay=MS][,name=TEXT][,insmod=fail]\n"
    "      (--hdmi and --fm in full, with their sockets' message format: bench/README.md)\n"
    "exit status of run and exec: the program's; 124 time-out; 125 ended by the bench because\n"
    "the program waits forever by design (the line on standard error says which); 126 the bench\n"
    "could not set up the run; 128+N killed by signal N.\n";

// Prints the whole help text and hands back the bench's failure status, so callers can write
// "return usage();" for a malformed command line.
int usage() {
    fputs(kUsage, stderr);
    return bench::kBenchFailed;
}

// The simulators: their option, the check of their SPEC and
// where the launch keeps it.
struct Simulator {
    const char* option;
    // Checks the SPEC text; on refusal it returns false and leaves the reason in *why, which
    // parse_launch prints.
    bool (*valid)(const std::string& spec, std::string* why);
    // A pointer to the member of Launch that takes the SPEC, so one branch in parse_launch serves
    // the whole table.
    std::string bench::Launch::*spec;
};
// A simulator's option exists through its row here: parse_launch finds the row by name, validates
// the value and stores it through the member pointer.
const Simulator kSimulators[] = {{"--mcu", bench::mcu_spec_valid, &bench::Launch::mcu},
                                 {"--dvd", bench::dvd_spec_valid, &bench::Launch::dvd},
                                 {"--hdmi", bench::hdmi_spec_valid, &bench::Launch::hdmi},
                                 {"--fm", bench::fm_spec_valid, &bench::Launch::fm}};

// Returns a pointer into the static table. A null result sends parse_launch on to its "unknown
// option" branch.
const Simulator* simulator(const std::string& option) {
    for (const Simulator& s : kSimulators)
        if (option == s.option) return &s;
    return nullptr;
}

// Parses the options of run and exec up to "--"; the rest is the argument
// vector.  Returns 0, or the exit status for a refusal.
int parse_launch(int argc, char** argv, bool run, bench::Launch* l) {
    if (argc < 3) return usage();
    l->dir = argv[2];
    l->run = run;
    int i = 3;
    for (; i < argc; ++i) {
        std::string o = argv[i];
        if (o == "--") break;
        // Options all take exactly one value, so this test can come before the name is known. A
        // lone unknown option in last place is therefore reported as needing a value.
        if (i + 1 >= argc) {
            bench::say("%s needs a value", o.c_str());
            return usage();
        }
        // The value is taken without looking at it: a "--" straight after an option is that
        // option's value and does not end the options.
        const char* v = argv[++i];
        if (o == "--timeout") {
            if (!bench::parse_seconds(v, &l->timeout)) {
                bench::say("--timeout: %s is not a number of seconds", v);
                return bench::kBenchFailed;
            }
        } else if (o == "--mounted") {
            // A given list replaces the default root, /cache and /data instead of adding to it,
            // and a repeated --mounted replaces the earlier one.
            l->mounted.clear();
            if (strcmp(v, "none") != 0 && *v)
                for (std::string m : bench::split(v, ',')) {
                    if (m == "/storage/sdcard1") m = "root";
                    while (m.size() > 1 && m.back() == '/') m.pop_back();
                    // Trailing slashes are gone by now: "/data//" is stored as "/data", while a
                    // lone "/" stays as it is.
                    l->mounted.push_back(m);
                }
        } else if (o == "--root-device") {
            // An empty name is refused because an empty root_device in Launch is the state of an
            // option that was not given.
            if (!*v) {
                bench::say("--root-device needs a device name");
                return bench::kBenchFailed;
            }
            l->root_device = v;
        } else if (const Simulator* sim = simulator(o)) {
            std::string why;
            // Checked while parsing, so that a mistyped SPEC is refused before launch() is called.
            // Only the text is kept.
            if (!sim->valid(v, &why)) {
                bench::say("%s %s: %s", sim->option, v, why.c_str());
                return bench::kBenchFailed;
            }
            l->*(sim->spec) = v;
        } else {
            bench::say("unknown option %s", o.c_str());
            return usage();
        }
    }
    // The loop ran out without meeting "--". The separator is required even when no arguments
    // follow it.
    if (i >= argc) {
        bench::say("the arguments follow \"--\"");
        return usage();
    }
    // Steps over the "--" first; from here on nothing is read as an option of the bench.
    for (++i; i < argc; ++i) {
        std::string a = argv[i];
        // Only a whole argument is replaced, and only for run: "@pipe" becomes "9", while "x@pipe"
        // is passed on unchanged.
        if (run && a == "@pipe") a = std::to_string(bench::kPipeFd);
        l->argv.push_back(a);
    }
    // run accepts an empty list, since the program is fixed there; exec has nothing to start
    // without a command.
    if (!run && l->argv.empty()) {
        bench::say("exec: no command given");
        return usage();
    }
    return 0;
}

// One argument without "=" reads a property; anything else is taken as a list of assignments. All
// assignments are checked and collected before props_set is called, so a malformed one means that
// none is written.
int cmd_prop(int argc, char** argv) {
    if (argc < 4) return usage();
    std::string dir = argv[2];
    if (!bench::is_unit(dir)) {
        bench::say("%s is not a unit (make one with: bench new DIR)", dir.c_str());
        return bench::kBenchFailed;
    }
    if (argc == 4 && !strchr(argv[3], '=')) {
        std::string value;
        // An unset property gives status 1 with no message, which a script can tell from an empty
        // value: that prints an empty line and returns 0.
        if (!bench::props_get(dir, argv[3], &value)) return 1;
        printf("%s\n", value.c_str());
        return 0;
    }
    std::vector<std::pair<std::string, std::string>> kv;
    for (int i = 3; i < argc; ++i) {
        const char* eq = strchr(argv[i], '=');
        // The first "=" divides key from value, so "a=b=c" sets a to "b=c" and "a=" sets an empty
        // value. An empty key or a newline anywhere in the argument is refused.
        if (!eq || eq == argv[i] || strchr(argv[i], '\n')) {
            bench::say("prop: %s is not KEY=VALUE (one line)", argv[i]);
            return bench::kBenchFailed;
        }
        kv.emplace_back(std::string(argv[i], static_cast<size_t>(eq - argv[i])), std::string(eq + 1));
    }
    if (!bench::props_set(dir, kv)) {
        bench::say("cannot write %s/props", dir.c_str());
        return bench::kBenchFailed;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Descriptors 0 to 2 open, so that nothing the bench opens lands there
    // and is handed to the program as its standard input or output.
    int fd;
    // open() returns the lowest free descriptor, so the loop fills whichever of 0 to 2 are closed
    // and ends with the first one above 2, which is surplus and closed below. If open() fails, fd
    // is negative and there is nothing to close.
    while ((fd = open("/dev/null", O_RDWR)) >= 0 && fd <= 2) {
    }
    if (fd > 2) close(fd);
    if (argc < 2) return usage();
    std::string cmd = argv[1];
    // A known command with the wrong number of arguments falls through to the usage text at the
    // end.
    if (cmd == "new" && argc == 3) return bench::unit_new(argv[2]);
    if (cmd == "prop") return cmd_prop(argc, argv);
    if (cmd == "run" || cmd == "exec") {
        bench::Launch l;
        // Zero means the options were accepted; any other value is already the exit status, and
        // its message has been printed.
        int refused = parse_launch(argc, argv, cmd == "run", &l);
        return refused ? refused : bench::launch(l);
    }
    if (cmd == "demo" && argc == 2) return bench::demo();
    return usage();
}
