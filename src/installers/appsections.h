// The stages after an application package's main section: the
// uninstallable section (into /oem/vital-app, with its placement script
// userinstallpath.txt), the 64-bit-library section (into /oem/lib64) and
// the install script /oem/app/tiqa_auto.sh.  Their files go straight to
// their final paths and are not recorded in list.app.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

constexpr size_t kPlacementCommandSize = 2048;
constexpr size_t kPlacementLineSize = 4097;  // the whole file and a NUL

// 0 (done, or the package has no such section) or -1.
int readUninstallableApk(const char* path);
int readLib64File(const char* path);
// Runs /oem/vital-app/userinstallpath.txt with `work` (kPlacementCommandSize
// bytes) for its commands and `line` (kPlacementLineSize) for its text; 0, or
// -1 when a buffer is missing or the file does not open, is over 4096 bytes
// or lacks its first line.  The file is removed after it ran.
int parsefilesforuser(char* work, char* line);
// Runs and removes /oem/app/tiqa_auto.sh; 0 (also when there is none) or -1
// when it is refused.
int phase_tiqa_shfile();

// One line of a placement script, as it is to be carried out.
struct PlacementLine {
    enum Kind { Skip, Command, Place } kind = Skip;
    std::string text;  // the line up to its first NUL, carriage return or line feed
    // A placement "name=dest" or "name=dest:mode" (empty when not given).
    std::string name, dest, mode;
};
enum class PlacementFile { Empty, BadSignature, Ok };
// The lines of a placement script after its first line ("copy user
// files!"), at most 60 of them.
PlacementFile parse_placement_file(const std::string& content, std::vector<PlacementLine>* lines);
