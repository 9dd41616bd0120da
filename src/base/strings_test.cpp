/*
 * Checks the text helpers, the printf wrappers and the number parsers on small inputs chosen at
 * their edges: empty text, a missing delimiter, an affix longer than the text, and values just
 * inside or outside a range. The parser cases run from tables, with the failing text printed
 * beside each mismatch.
 */
#include "base/strings.h"

#include <errno.h>
#include <stdint.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/parseint.h"
#include "base/stringprintf.h"

namespace {

using Pieces = std::vector<std::string>;

TEST(Strings, SplitKeepsEmptyPieces) {
    EXPECT_EQ(base::Split("a,,b", ","), (Pieces{"a", "", "b"}));
    EXPECT_EQ(base::Split("", ","), (Pieces{""}));
    EXPECT_EQ(base::Split(",", ","), (Pieces{"", ""}));
    // Each character of the second argument is a delimiter by itself, not the pair as one.
    EXPECT_EQ(base::Split("a b\tc", " \t"), (Pieces{"a", "b", "c"}));
    EXPECT_EQ(base::Split("no delimiter", ","), (Pieces{"no delimiter"}));
}

TEST(Strings, TrimJoinAndAffixes) {
    EXPECT_EQ(base::Trim(" \t a b \r\n"), "a b");
    EXPECT_EQ(base::Trim(" \n "), "");
    EXPECT_EQ(base::Join(Pieces{"a", "", "b"}, ","), "a,,b");
    EXPECT_EQ(base::Join(Pieces{}, ","), "");
    // A set has no index access and iterates in sorted order, so this also shows that Join needs
    // nothing but iterators.
    EXPECT_EQ(base::Join(std::set<int>{3, 1, 2}, ' '), "1 2 3");
    EXPECT_TRUE(base::StartsWith("/storage/x", "/storage"));
    EXPECT_TRUE(base::StartsWith("x", ""));
    EXPECT_FALSE(base::StartsWith("/st", "/storage"));
    EXPECT_TRUE(base::StartsWith("/x", '/'));
    EXPECT_FALSE(base::StartsWith("", '/'));
    EXPECT_TRUE(base::EndsWith("lib.so", ".so"));
    EXPECT_FALSE(base::EndsWith("so", ".so"));
    EXPECT_TRUE(base::EndsWith("dir/", '/'));
    EXPECT_TRUE(base::EndsWithIgnoreCase("A.APK", ".apk"));
    EXPECT_TRUE(base::StartsWithIgnoreCase("USB", "us"));
    EXPECT_TRUE(base::EqualsIgnoreCase("Yes", "yES"));
    EXPECT_FALSE(base::EqualsIgnoreCase("Yes", "Ye"));
}

TEST(Strings, StringPrintfOfAnyLength) {
    EXPECT_EQ(base::StringPrintf("%s-%03d", "a", 7), "a-007");
    // Far longer than the 256-byte stack buffer of StringAppendV, so the second formatting pass is
    // used.
    std::string long_text(5000, 'z');
    EXPECT_EQ(base::StringPrintf("<%s>", long_text.c_str()), "<" + long_text + ">");
    std::string s = "x";
    base::StringAppendF(&s, "%d%s", 1, long_text.c_str());
    EXPECT_EQ(s, "x1" + long_text);
}

TEST(ParseNumbers, WholeTextInRangeOrRefusedWithErrno) {
    // "010" is 10 because a leading zero does not mean octal. "12 " fails since white space is
    // skipped only in front, and "0x" fails because the number ends after the 0 and leaves the x
    // as trailing text.
    const struct {
        const char* text;
        bool ok;
        int64_t value;
        int error;
    } signed_cases[] = {
        {"12", true, 12, 0},         {"-12", true, -12, 0},      {"  7", true, 7, 0},
        {"0x1f", true, 31, 0},       {"0X1F", true, 31, 0},      {"010", true, 10, 0},
        {"", false, 0, EINVAL},      {"12a", false, 0, EINVAL},  {"12 ", false, 0, EINVAL},
        {"0x", false, 0, EINVAL},    {"1000", false, 0, ERANGE}, {"-1001", false, 0, ERANGE},
        {"99999999999999999999", false, 0, ERANGE},
    };
    for (const auto& c : signed_cases) {
        // A value no case yields, so a write on failure would show.
        int32_t v = -5;
        errno = 0;
        // The limits are far inside int32_t: "1000" fits the type but must still be refused with
        // ERANGE.
        EXPECT_EQ(base::ParseInt(c.text, &v, -1000, 999), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        } else {
            EXPECT_EQ(v, -5) << c.text << ": untouched on failure";
            EXPECT_EQ(errno, c.error) << c.text;
        }
    }
    // strtoull itself accepts a minus sign and wraps the value, so both "-1" and " -1" depend on
    // ParseUint's own test after the white space.
    const struct {
        const char* text;
        bool ok;
        uint64_t value;
        int error;
    } unsigned_cases[] = {
        {"4294967295", true, 4294967295u, 0}, {"4294967296", false, 0, ERANGE},
        {"-1", false, 0, EINVAL},             {" -1", false, 0, EINVAL},
        {"0xffffffff", true, 0xffffffffu, 0}, {"1.5", false, 0, EINVAL},
    };
    for (const auto& c : unsigned_cases) {
        uint32_t v = 5;
        errno = 0;
        EXPECT_EQ(base::ParseUint(std::string(c.text), &v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : 5) << c.text;
        if (!c.ok) {
            EXPECT_EQ(errno, c.error) << c.text;
        }
    }
    uint64_t size = 0;
    EXPECT_TRUE(base::ParseUint("4k", &size, UINT64_MAX, true));
    EXPECT_EQ(size, 4096u);
    EXPECT_TRUE(base::ParseUint("2MB", &size, UINT64_MAX, true));
    EXPECT_EQ(size, 2u << 20);
    // The same text as above, but suffixes are off by default, so the k counts as trailing text.
    EXPECT_FALSE(base::ParseUint("4k", &size));
    EXPECT_FALSE(base::ParseUint("4kx", &size, UINT64_MAX, true));
    // 16777216 is 2^24 and t stands for 2^40, so the product is 2^64, one more than the type
    // holds. The loop notices before its fourth multiplication, when the result is 2^54.
    EXPECT_FALSE(base::ParseUint("16777216t", &size, UINT64_MAX, true));
    EXPECT_EQ(errno, ERANGE);
}

}  // namespace
