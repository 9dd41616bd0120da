#include "blockupdate/rangeset.h"

#include <gtest/gtest.h>

#include "blockupdate/test_util.h"

namespace {

// An empty ranges list marks a rejected text, which works because no accepted text gives an empty
// set.
struct ParseCase {
    const char* text;
    std::vector<RangeSet::Range> ranges;  // empty: the parse fails
    uint32_t blocks;
    const char* message;  // the logged line on failure; null: any line
};

TEST(RangeSetTest, ParseTable) {
    // Totals at the edge: two ranges of 2147483647 blocks sum to 4294967294 and fit; a third of 2
    // blocks makes 4294967296, one past the 32-bit maximum.
    const std::vector<ParseCase> cases = {
        {"2,10,20", {{10, 20}}, 10, nullptr},
        {"4,10,12,100,101", {{10, 12}, {100, 101}}, 3, nullptr},
        {"2,0x10,0X20", {{16, 32}}, 16, nullptr},
        {"2,010,12", {{10, 12}}, 2, nullptr},
        {"4,0,2,1,3", {{0, 2}, {1, 3}}, 4, nullptr},
        {"4,5,7,0,1", {{5, 7}, {0, 1}}, 3, nullptr},
        {"2,1,2147483647", {{1, 2147483647}}, 2147483646, nullptr},
        {"4,0,2147483647,0,2147483647", {{0, 2147483647}, {0, 2147483647}}, 4294967294u, nullptr},
        {"2, 1,+2", {{1, 2}}, 1, nullptr},  // what strtoull takes before the digits passes
        {"1,5", {}, 0, "Invalid range text: 1,5"},
        {"", {}, 0, "Invalid range text: "},
        {"0,1,2", {}, 0, "Invalid number of tokens: 0,1,2"},
        {"3,1,2,3", {}, 0, "Number of tokens must be even: 3,1,2,3"},
        {"4,1,2", {}, 0, "Mismatching number of tokens: 4,1,2"},
        {"2,1,2,", {}, 0, "Mismatching number of tokens: 2,1,2,"},
        {"a,1,2", {}, 0, "Failed to parse the number of tokens: a,1,2"},
        {",1,2", {}, 0, "Failed to parse the number of tokens: ,1,2"},
        {"2147483648,1,2", {}, 0, "Failed to parse the number of tokens: 2147483648,1,2"},
        {"2,5,5", {}, 0, "Empty or negative range: 5, 5"},
        {"2,6,5", {}, 0, "Empty or negative range: 6, 5"},
        {"2,1,-0", {}, 0, "Empty or negative range: 1, 0"},
        {"2,1,2147483648", {}, 0, nullptr},
        {"2,1,-1", {}, 0, nullptr},
        {"2,1,x", {}, 0, nullptr},
        {"2,1,", {}, 0, nullptr},
        {"2,,5", {}, 0, nullptr},
        {"2,1,2 ", {}, 0, nullptr},
        {"2,1,0x", {}, 0, nullptr},
        {"2,1,99999999999999999999999", {}, 0, nullptr},
        {"6,0,2147483647,0,2147483647,0,2", {}, 0, "RangeSet size overflow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh capture for each row, so the line count below belongs to this text alone.
        LogCapture log;
        RangeSet rs = RangeSet::Parse(c.text);
        if (c.ranges.empty()) {
            EXPECT_TRUE(rs.empty());
            EXPECT_EQ(rs.blocks(), 0u);
            auto lines = log.Lines();
            // A rejection logs exactly once, whichever stage finds it. ASSERT also guards
            // lines[0], and a failure here ends the whole table.
            ASSERT_EQ(lines.size(), 1u);
            if (c.message) {
                EXPECT_EQ(lines[0], c.message);
            }
            continue;
        }
        EXPECT_TRUE(log.Lines().empty());
        // Compared as a sequence: ranges out of order or overlapping must come back as written,
        // neither sorted nor merged.
        EXPECT_EQ(std::vector<RangeSet::Range>(rs.begin(), rs.end()), c.ranges);
        EXPECT_EQ(rs.size(), c.ranges.size());
        EXPECT_EQ(rs.blocks(), c.blocks);
    }
}

// A NUL ends the C string but not the piece: the number must run to the
// piece's end.
TEST(RangeSetTest, NulInsideAPieceFails) {
    using namespace std::string_literals;
    const struct {
        std::string text;
        const char* message;  // the start of the logged line
    } cases[] = {
        {"2,0,2\0junk"s, "Failed to parse range number 2"},
        {"2,0\0,2"s, "Failed to parse range number 1"},
        {"2\0x,0,2"s, "Failed to parse the number of tokens: 2"},
        {"2,0,2\0"s, "Failed to parse range number 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        LogCapture log;
        EXPECT_TRUE(RangeSet::Parse(c.text).empty());
        auto lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].compare(0, strlen(c.message), c.message), 0) << lines[0];
    }
}

// The number in the message is the piece's index in the split text, counting the leading count as
// 0: "y" is met at i = 2 as the second of its pair, so 4.
TEST(RangeSetTest, RangeNumberFailureNamesThePiece) {
    LogCapture log;
    EXPECT_TRUE(RangeSet::Parse("4,1,2,3,y").empty());
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("4"), std::string::npos);
    EXPECT_NE(lines[0].find("\"y\""), std::string::npos);
    EXPECT_NE(lines[0].find("4,1,2,3,y"), std::string::npos);
}

TEST(RangeSetTest, PairConstructor) {
    LogCapture log;
    EXPECT_TRUE(RangeSet(std::vector<RangeSet::Range>{}).empty());
    EXPECT_TRUE(log.Has("Invalid number of tokens"));
    // The constructor has no 2147483647 limit, only the 32-bit total.
    RangeSet big({{0, 4294967295u}});
    EXPECT_EQ(big.blocks(), 4294967295u);
    // The product needs 64 bits; in 32 it would wrap.
    EXPECT_EQ(big.bytes(), 4294967295ull * 4096);
    // Each range is valid alone, but 4294967295 + 1 is one more than the total can hold.
    EXPECT_TRUE(RangeSet({{0, 4294967295u}, {0, 1}}).empty());
    EXPECT_TRUE(log.Has("RangeSet size overflow"));
}

TEST(RangeSetTest, BlockNumbers) {
    RangeSet a = RangeSet::Parse("4,10,12,100,101");
    EXPECT_EQ(a.GetBlockNumber(0), 10u);
    EXPECT_EQ(a.GetBlockNumber(1), 11u);
    EXPECT_EQ(a.GetBlockNumber(2), 100u);
    RangeSet b = RangeSet::Parse("4,5,7,0,1");
    // The range 5..7 takes indexes 0 and 1, so index 2 falls in the later range although its block
    // number is lower.
    EXPECT_EQ(b.GetBlockNumber(2), 0u);
    RangeSet c = RangeSet::Parse("4,0,2,1,3");
    std::vector<uint32_t> got;
    for (uint32_t i = 0; i < c.blocks(); ++i) got.push_back(c.GetBlockNumber(i));
    // Block 1 lies in both ranges and so appears twice.
    EXPECT_EQ(got, (std::vector<uint32_t>{0, 1, 1, 2}));
    // Index 3 equals blocks(), the first one out of bounds. The abort happens in the death test's
    // child process.
    EXPECT_DEATH(a.GetBlockNumber(3), "Out of bound index 3 \\(total blocks: 3\\)");
}

TEST(RangeSetTest, Overlaps) {
    struct {
        const char* a;
        const char* b;
        bool overlap;
    } cases[] = {
        {"2,1,3", "2,3,5", false},
        {"2,1,4", "2,3,5", true},
        {"4,0,1,10,20", "4,30,40,19,20", true},
        {"4,0,1,10,20", "4,1,10,20,30", false},
        {"2,5,6", "2,0,100", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " " + c.b);
        RangeSet a = RangeSet::Parse(c.a), b = RangeSet::Parse(c.b);
        EXPECT_EQ(a.Overlaps(b), c.overlap);
        // Swapping the sets must not change the answer.
        EXPECT_EQ(b.Overlaps(a), c.overlap);
    }
    // With no ranges there is nothing to compare, even against a set that starts at block 0.
    EXPECT_FALSE(RangeSet().Overlaps(RangeSet::Parse("2,0,100")));
}

}  // namespace
