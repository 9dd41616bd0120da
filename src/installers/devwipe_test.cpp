/*
 * Runs parse_build_date over valid, saturating and malformed texts and checks both its result and
 * the number it writes.
 */
#include "installers/devwipe.h"

#include <gtest/gtest.h>

TEST(BuildDate, Parse) {
    struct Case {
        const char* text;
        bool ok;
        int32_t date;
    } cases[] = {
        {"1535515102", true, 1535515102},
        {"0", true, 0},
        {"-12", true, -12},
        {" 1535415333", true, 1535415333},  // leading blanks, as strtol skips them
        {"99999999999", true, INT32_MAX},   // saturates as on the unit
        {"-99999999999", true, INT32_MIN},
        {"", false, 0},
        {"1535515102 ", false, 0},
        {"1535515102\r", false, 0},
        {"15355x", false, 0},
        {"abc", false, 0},
        {"+", false, 0},
    };
    for (const Case& c : cases) {
        // A start value that no row expects, so a write on failure would show.
        int32_t date = 7;
        EXPECT_EQ(parse_build_date(c.text, &date), c.ok) << c.text;
        EXPECT_EQ(date, c.ok ? c.date : 7) << c.text;
    }
    // The null date is fine here: a null text returns before it is written.
    EXPECT_FALSE(parse_build_date(nullptr, nullptr));
}
