#include "driver/logs.h"

#include <sys/stat.h>

#include <string>

#include "base/file.h"
#include "base/stringprintf.h"
#include <gtest/gtest.h>

namespace {

std::string numbered(const std::string& base, int i) {
    return i == 0 ? base : base::StringPrintf("%s.%d", base.c_str(), i);
}

// Rotation happens once per process, so the whole behaviour is one test.
TEST(RotateLogs, ShiftsTenCopiesOnlyOnce) {
    TemporaryDir tmp;
    std::string log = std::string(tmp.path) + "/last_log";
    std::string kmsg = std::string(tmp.path) + "/last_kmsg";
    for (int i = 0; i <= 10; i++) {
        ASSERT_TRUE(base::WriteStringToFile("log" + std::to_string(i), numbered(log, i)));
    }
    // last_kmsg has only the plain file and a gap at .1.
    ASSERT_TRUE(base::WriteStringToFile("kmsg0", kmsg));
    ASSERT_TRUE(base::WriteStringToFile("kmsg2", numbered(kmsg, 2)));

    rotate_logs(log.c_str(), kmsg.c_str());
    std::string s;
    EXPECT_FALSE(base::ReadFileToString(log, &s));
    for (int i = 1; i <= 10; i++) {
        ASSERT_TRUE(base::ReadFileToString(numbered(log, i), &s)) << i;
        EXPECT_EQ("log" + std::to_string(i - 1), s);
    }
    EXPECT_FALSE(base::ReadFileToString(numbered(log, 11), &s));
    ASSERT_TRUE(base::ReadFileToString(numbered(kmsg, 1), &s));
    EXPECT_EQ("kmsg0", s);
    ASSERT_TRUE(base::ReadFileToString(numbered(kmsg, 3), &s));
    EXPECT_EQ("kmsg2", s);
    EXPECT_FALSE(base::ReadFileToString(numbered(kmsg, 2), &s));

    ASSERT_TRUE(base::WriteStringToFile("again", log));
    rotate_logs(log.c_str(), kmsg.c_str());
    ASSERT_TRUE(base::ReadFileToString(log, &s));
    EXPECT_EQ("again", s);
}

}  // namespace
