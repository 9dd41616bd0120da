#include "installers/appsections.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Kind = PlacementLine::Kind;

TEST(Placement, LinesAreCutBeforeTheirFieldsAreTaken) {
    const std::string file =
        "copy user files!\r\n"
        "# a comment\r\n"
        "\r\n"
        "mkdir -p /oem/x\r\n"
        "a.so=/oem/x/a.so:644\r\n"
        "b.txt=/oem/x/b.txt\r\n"
        "nothing-to-place\n"
        "=/oem/x/c\n"
        "d=\n"
        "e=/oem/x/e:\n"
        "cpx\n"
        "last=/oem/last";  // no line end
    std::vector<PlacementLine> lines;
    ASSERT_EQ(parse_placement_file(file, &lines), PlacementFile::Ok);
    struct Want {
        Kind kind;
        const char *text, *name, *dest, *mode;
    };
    const Want want[] = {
        {Kind::Skip, "# a comment", "", "", ""},
        {Kind::Skip, "", "", "", ""},
        {Kind::Command, "mkdir -p /oem/x", "", "", ""},
        {Kind::Place, "a.so=/oem/x/a.so:644", "a.so", "/oem/x/a.so", "644"},
        {Kind::Place, "b.txt=/oem/x/b.txt", "b.txt", "/oem/x/b.txt", ""},
        {Kind::Place, "nothing-to-place", "", "", ""},
        {Kind::Place, "=/oem/x/c", "", "/oem/x/c", ""},
        {Kind::Place, "d=", "d", "", ""},
        {Kind::Place, "e=/oem/x/e:", "e", "/oem/x/e", ""},
        {Kind::Command, "cpx", "", "", ""},
        {Kind::Place, "last=/oem/last", "last", "/oem/last", ""},
    };
    ASSERT_EQ(lines.size(), std::size(want));
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[i].kind, want[i].kind);
        EXPECT_EQ(lines[i].text, want[i].text);
        EXPECT_EQ(lines[i].name, want[i].name);
        EXPECT_EQ(lines[i].dest, want[i].dest);
        EXPECT_EQ(lines[i].mode, want[i].mode);
    }
}

TEST(Placement, FirstLineAndLineLimit) {
    std::vector<PlacementLine> lines;
    EXPECT_EQ(parse_placement_file("", &lines), PlacementFile::Empty);
    EXPECT_EQ(parse_placement_file("\n", &lines), PlacementFile::BadSignature);
    EXPECT_EQ(parse_placement_file("copy user files\nmkdir /x\n", &lines), PlacementFile::BadSignature);
    EXPECT_EQ(parse_placement_file(" copy user files!\n", &lines), PlacementFile::BadSignature);
    EXPECT_EQ(parse_placement_file(std::string("copy user\0files!\n", 17), &lines), PlacementFile::BadSignature);
    EXPECT_EQ(parse_placement_file("copy user files! and more", &lines), PlacementFile::Ok);
    EXPECT_TRUE(lines.empty());

    // Every line counts towards the 60 after the first, blank ones too.
    std::string file = "copy user files!\n";
    for (int i = 1; i <= 61; ++i) file += (i % 2 ? "\n" : "mkdir /oem/d" + std::to_string(i) + "\n");
    ASSERT_EQ(parse_placement_file(file, &lines), PlacementFile::Ok);
    ASSERT_EQ(lines.size(), 60u);
    EXPECT_EQ(lines.back().text, "mkdir /oem/d60");
    // A NUL ends a line's text; at its start the line is skipped.
    ASSERT_EQ(parse_placement_file(std::string("copy user files!\nmkdir /a\0b\n\0x=y\n", 32), &lines),
              PlacementFile::Ok);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "mkdir /a");
    EXPECT_EQ(lines[1].kind, Kind::Skip);
}

}  // namespace
