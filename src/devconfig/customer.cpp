#include "devconfig/customer.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "devconfig/panel_board.h"
#include "driver/fileutil.h"
#include "driver/pipe.h"
#include "driver/zeqdata.h"
#include "platform/clock.h"

namespace {

constexpr char kCustomerFile[] = "customercfg.txt";
constexpr char kStampName[] = "customercfg";  // written with its NUL
constexpr int kUnset = 0xFFFF;                 // a key that is missing, or "NULL"

// The key's value as a 32-bit integer, converted as strtol does.  The
// clamp keeps a 64-bit build's result equal to the unit's 32-bit one.
int32_t limit_value(const char* path, const char* key) {
    char* text = getfileprop(path, key, "NULL");
    int32_t v = kUnset;
    if (text != nullptr && strcmp(text, "NULL") != 0) {
        long l = strtol(text, nullptr, 10);
        v = l > INT32_MAX ? INT32_MAX : l < INT32_MIN ? INT32_MIN : static_cast<int32_t>(l);
    }
    free(text);
    return v;
}

// The C asctime form: 24 characters, a line break and the NUL (longer only
// for years past 9999, still inside the field).
void asctime_text(const struct tm& t, char* out, size_t size) {
    static const char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    snprintf(out, size, "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n", kDays[t.tm_wday % 7],
             kMonths[t.tm_mon % 12], t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, 1900 + t.tm_year);
}

}  // namespace

int UpdateCustcfg(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0) {
        print_qmvmsg(8, "%s lstat is wrong.! \n", kCustomerFile);
        return -1;
    }
    const int32_t max = limit_value(path, "set-blduty-max");
    const int32_t min = limit_value(path, "set-blduty-min");
    if (static_cast<uint32_t>(max) > 100 || static_cast<uint32_t>(min) > static_cast<uint32_t>(max)) {
        // Refused, but looked at: the step counts as done.
        print_msg("backlight data warn max=%d min:%d limit!\n", max, min);
        return 0;
    }
    ZeqdataMapping m(ZeqMapMode::ReadWrite);
    if (!m.ok()) {
        print_qmvmsg(8, " mmap fail!\n");
        sleep_seconds(1);
        return 2;
    }
    if (m.u32(zeq::kBacklightMarker) == kBacklightSet && m.u16(zeq::kBacklightMax) == max &&
        m.u16(zeq::kBacklightMin) == min) {
        print_msg("Same value Backlight max:%d , min:%d !\n", max, min);
        return 0;
    }
    struct tm t;
    if (localtime_r(&st.st_mtime, &t) != nullptr) {
        char text[48];
        asctime_text(t, text, sizeof(text));
        memcpy(m.data() + zeq::kCustomerTime, text, strlen(text) + 1);
    }
    memcpy(m.data() + zeq::kCustomerName, kStampName, sizeof(kStampName));
    print_msg("Backlight max:%d , min:%d !\n", max, min);
    m.put_u16(zeq::kBacklightMin, static_cast<uint16_t>(min));
    m.put_u32(zeq::kBacklightMarker, kBacklightSet);
    m.put_u16(zeq::kBacklightMax, static_cast<uint16_t>(max));
    m.sync();
    return 0;
}

int CheckAndUpdatacustcfg() {
    char path[200];
    // A path that does not fit has no status, as a missing file.
    if (!root_file_path(path, sizeof(path), kCustomerFile)) path[0] = '\0';
    addHeader("%s%s ...", used_str[12], used_str[33]);
    print_msg("start update customer config %s !\n", kCustomerFile);
    if (UpdateCustcfg(path) != 0) {
        changeHeader("%s%s(%s)", used_str[12], used_str[33], used_str[10]);
        print_qmvmsg(8, "update board config fail!\n");
        return 1;
    }
    changeHeader("%s%s(%s)", used_str[12], used_str[33], used_str[9]);
    print_msg("done %s !\n", kCustomerFile);
    return 0;
}
