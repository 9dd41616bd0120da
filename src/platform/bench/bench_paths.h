// Where the bench flavour keeps what the host cannot provide, as the program
// sees it inside a unit.  The launcher binds the unit's directory DIR at
// /.bench, so these are DIR/props, DIR/records/... on the host.
#pragma once

namespace bench {
constexpr const char* kPropsPath = "/.bench/props";        // key=value lines
constexpr const char* kRecordsDir = "/.bench/records";     // modules, reboot, pmsg/
constexpr const char* kSleepScalePath = "/.bench/sleep";   // "0": whole-second waits skipped
constexpr const char* kKmsgPath = "/.bench/kmsg";          // what klogctl returns
// The FM tuner simulator's word on its driver module: "insmod=fail" makes
// its load fail.
constexpr const char* kFmBehaviourPath = "/.bench/peers/fm/behaviour";
constexpr const char* kFmModuleName = "nxp685x_fm.ko";
}  // namespace bench
