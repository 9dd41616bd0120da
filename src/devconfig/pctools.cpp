/*
 * Writes the marker, state and use count of the PC-tools record through a mapping of the parameter
 * partition. The menu step wraps that write with a fixed count and shows the outcome on its menu
 * line.
 */
#include "devconfig/pctools.h"

#include "driver/pipe.h"
#include "driver/zeqdata.h"

namespace {
constexpr size_t kState = zeq::kPcTools + 4;
constexpr size_t kUseCount = zeq::kPcTools + 8;
constexpr int kUses = 5;
}  // namespace

int SetPCtools(int count) {
    ZeqdataMapping m(ZeqMapMode::ReadWrite);
    if (!m.ok()) {
        print_qmvmsg(8, "map device fail!\n");
        return 2;
    }
    if (count >= 1) {
        m.put_u32(kState, kPcToolsEnabled);
        m.put_u32(kUseCount, static_cast<uint32_t>(count));
        m.put_u32(zeq::kPcTools, kPcToolsMarker);
    } else {
        m.put_u32(kState, kPcToolsDisabled);
        m.put_u32(kUseCount, 0);
    }
    // Shows the count as passed: -3 prints -3, though 0 is stored.
    print_msg("setusepctools %d  times.", count);
    m.sync();
    return 0;
}

int CheckAndSetUsbTools() {
    addHeader("%s ...", used_str[41]);
    print_msg("start pctools config!\n");
    if (SetPCtools(kUses) != 0) {
        changeHeader("%s(%s)", used_str[41], used_str[10]);
        print_qmvmsg(8, "set pctools fail!\n");
        return 1;
    }
    changeHeader("%s(%s)", used_str[41], used_str[9]);
    return 0;
}
