/*
 * Checks a get on a missing file, then a get and a set on a store whose keys and values could be
 * confused: one key begins with another, and a value contains "=".
 */
#include "platform/bench/prop_store.h"

#include <string>

#include "base/file.h"
#include <gtest/gtest.h>

namespace {

TEST(PropStore, SetReplacesAndKeepsOtherLines) {
    TemporaryDir dir;
    const std::string path = std::string(dir.path) + "/props";
    std::string v;
    EXPECT_FALSE(bench::prop_store_get(path, "a", &v));  // no file: nothing set

    ASSERT_TRUE(base::WriteStringToFile("ab=1\na=2\nro.x=y=z\n", path));
    ASSERT_TRUE(bench::prop_store_get(path, "a", &v));
    EXPECT_EQ(v, "2");  // "ab" is another key
    ASSERT_TRUE(bench::prop_store_get(path, "ro.x", &v));
    EXPECT_EQ(v, "y=z");

    ASSERT_EQ(bench::prop_store_set(path, "a", "3"), 0);
    ASSERT_EQ(bench::prop_store_set(path, "new", ""), 0);
    std::string content;
    ASSERT_TRUE(base::ReadFileToString(path, &content));
    // The line of "a" moved from second place to behind the kept ones, and an empty value is still
    // stored.
    EXPECT_EQ(content, "ab=1\nro.x=y=z\na=3\nnew=\n");
    ASSERT_TRUE(bench::prop_store_get(path, "new", &v));
    EXPECT_EQ(v, "");
}

}  // namespace
