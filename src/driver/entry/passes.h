// What the two passes share: a pass walks tables of step entries, each
// naming when the step runs, the step, and what its result does to the pass.
// The program's own tables (src/driver/entry/) name the steps of every
// subsystem; a step joins its pass by adding its row there.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "driver/pass_services.h"

enum class StepUse {
    Stop,    // a nonzero result ends the pass with that result
    Ignore,  // the result is not looked at
    Assign,  // the result becomes the pass result
    Or,      // the result is ORed into the pass result
    OrOne,   // a nonzero result ORs 1 into the pass result
    Record,  // a record step: skipped while its done bit is set; ORed into the
             // pass result, and a result of 0 sets the done bit
};

struct PassStep {
    const char* name;
    std::function<bool()> when;
    std::function<int()> run;
    StepUse use;
    uint32_t done_bit = 0;  // Record rows only
};

using StepTable = std::vector<PassStep>;

// The update root a pass works in: `path` up to its last "/".
std::string pass_root(const char* path);

// The marker folder "tiqa7351update" that every update root carries; its
// absence is told on the console.
bool has_marker_folder(const std::string& root);
// Notes and parses the update root's updatecfg.txt, when there is one.
void read_command_words(const std::string& root);

// Runs one step row; false when the pass must stop with *result.
bool run_step(const PassStep& step, int* result);

// The headline and version lines: "%s(%s<n>):" and the build's texts.
void open_headline(int n);
// "endmenu \n", straight into the pipe.
void end_menu();

extern const char kUpdaterVersion[];  // "V11.4"
