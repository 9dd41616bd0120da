/*
 * Clears space on /data on request and compares build dates to decide on a full wipe of /data and
 * on the MCU type. The device wipe deletes in stages and measures before each of the later ones,
 * while the date check reads both dates through parse_build_date and stops with 1 before acting if
 * one does not parse.
 */
#include "installers/devwipe.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <limits>

#include "driver/cmdwords.h"
#include "driver/fileutil.h"
#include "driver/pipe.h"
#include "driver/wipe.h"
#include "driver/zeqdata.h"
#include "installers/copies.h"
#include "platform/properties.h"
#include "platform/shell.h"

namespace {

constexpr int32_t kLowSpaceKb = 0xC8000;  // 800 MiB
constexpr int32_t kWipeDate = 1535415333;     // 2018-08-28 00:15:33 UTC
constexpr int32_t kMcuTypeDate = 1539940922;  // 2018-10-19 09:22:02 UTC
// Later than kWipeDate, so a system without the property is not wiped.
constexpr const char kDefaultDate[] = "1535515102";

// Whether /data has less than 800 MiB free; a volume that cannot be
// measured counts as short of space.
bool data_is_short() {
    int32_t kb;
    // The order matters: measure_free sets kb only on success, so it must not be read after a
    // failure.
    return !measure_free("/data", &kb) || kb < kLowSpaceKb;
}

}  // namespace

bool parse_build_date(const char* text, int32_t* date) {
    if (text == nullptr || text[0] == '\0') return false;
    char* end = nullptr;
    long long v = strtoll(text, &end, 10);
    // No digits, or something after the number. The date is left untouched then.
    if (end == text || *end != '\0') return false;
    // The unit's long is 32 bits wide: strtol saturates there.
    if (v > std::numeric_limits<int32_t>::max()) v = std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) v = std::numeric_limits<int32_t>::min();
    *date = static_cast<int32_t>(v);
    return true;
}

int CheckAndWipeDevice(unsigned int bits) {
    if (!(bits & CMD_SP7351WIPE)) return 0;
    sh_system("rm -rf /data/gnss");
    // rm -f without -r: only plain files go, folders stay.
    if (data_is_short()) sh_system("rm -f /data/data/*");
    if (data_is_short()) sh_system("rm -f /data/media/0/!(amapauto*)");
    return 0;
}

int CheckAndWipeData() {
    char value[PROPERTY_VALUE_MAX];
    property_get("ro.build.date.utc", value, kDefaultDate);
    int32_t current = 0;
    if (!parse_build_date(value, &current)) {
        print_msg("%s get utc fail!\n", "CheckAndWipeData");
        return 1;
    }
    int32_t update = 0;
    if (char* text = getfileprop("/system/build.prop", "ro.build.date.utc", "")) {
        bool ok = parse_build_date(text, &update);
        free(text);
        if (!ok) {
            print_msg("%s  utc fail!\n", "CheckAndWipeData");
            return 1;
        }
    }
    print_msg("%s get utc %d  %d  %d!\n", "CheckAndWipeData", current, kWipeDate, update);
    // When getfileprop gives null, update is still 0: MCU type 1 is set and the wipe below cannot
    // happen.
    if (update <= kMcuTypeDate) {
        qmv_setmcutype(1);
        print_msg("set mcutype!\n");
    } else {
        print_msg("no need set mcutype!\n");
    }
    // Both comparisons are strict, so a build dated exactly kWipeDate on either side causes no
    // wipe.
    if (current < kWipeDate && update > kWipeDate) {
        print_msg("%s get   wipe data !\n", "CheckAndWipeData");
        wipe_data();
    }
    return 0;
}
