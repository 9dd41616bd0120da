#include "driver/runstate.h"

#include <string.h>
#include <sys/stat.h>

#include <string>

#include "base/file.h"
#include <gtest/gtest.h>

#include "platform/selinux.h"

namespace {

TEST(UpdateRoot, IsCutAtTheLastSlash) {
    struct Case {
        const char* arg;
        const char* root;
    } cases[] = {
            {"/storage/sdcard1/tiqa7351update/a.zip", "/storage/sdcard1/tiqa7351update"},
            {"/storage/sdcard1/a.zip", "/storage/sdcard1"},
            {"/storage/usbdisk/dir/x", "/storage/usbdisk/dir"},
            {"/a.zip", ""},
            {"/storage/sdcard1/", "/storage/sdcard1"},
            {"a.zip", "a.zip"},  // no parent: left as given
    };
    // "/a.zip" has its only slash at the start, so the root becomes empty; a path ending in "/"
    // loses just that slash.
    for (const Case& c : cases) {
        char root[kUpdateRootSize] = {};
        ASSERT_TRUE(set_update_root(root, c.arg)) << c.arg;
        EXPECT_STREQ(root, c.root) << c.arg;
    }
}

TEST(UpdateRoot, RefusesWhatDoesNotFit) {
    char root[kUpdateRootSize];
    // Filled with a known byte so that a partial copy before the refusal would show.
    memset(root, 'z', sizeof(root));
    // 1 + 250 + 6 = 257 bytes. Cutting at the last slash would leave 251, which would fit, but the
    // limit applies to the full path before the cut.
    std::string fits = "/" + std::string(250, 'd') + "/a.zip";  // 257 bytes
    EXPECT_FALSE(set_update_root(root, fits.c_str()));
    EXPECT_EQ(root[0], 'z');  // untouched
    // 1 + 249 + 5 = 255 bytes, the longest that fits with its NUL. Removing "/a.zi" leaves 250.
    // One more byte, as in the last check, is refused.
    std::string max = "/" + std::string(249, 'd') + "/a.zi";  // 255 bytes
    ASSERT_TRUE(set_update_root(root, max.c_str()));
    EXPECT_EQ(strlen(root), 250u);
    EXPECT_FALSE(set_update_root(root, (max + "p").c_str()));  // 256 bytes
}

TEST(ConfigArgument, ParsesUntilTheFirstBadField) {
    struct Case {
        const char* text;
        int pass_type, switch_file, marker;
    } cases[] = {
            {"1,0,0,0,0,0,0", 1, 0, 0},
            {"2,1,1364610132,0,0,0,0", 2, 1, kQuvelitMarker},
            {"-1,0,0,0,0,0,0", -1, 0, 0},
            {"2,0", 2, 0, 0},
            {"3,x,7", 3, 0, 0},
            {"abc", 0, 0, 0},
            {"", 0, 0, 0},
    };
    for (const Case& c : cases) {
        // A new object per case starts at zero, so fields after the parse stops show 0: "3,x,7"
        // sets only the first, and the 7 is not reached.
        ConfigArgument a;
        parse_config_argument(c.text, &a);
        EXPECT_EQ(a.pass_type, c.pass_type) << c.text;
        EXPECT_EQ(a.switch_file, c.switch_file) << c.text;
        EXPECT_EQ(a.board_marker, c.marker) << c.text;
    }
}

TEST(PipeArgument, OnlyPlainDecimalNumbers) {
    // Leading zeros are read as decimal, so "0012" is 12. Signs, blanks and "0x" are refused,
    // although strtol would accept them. The values around 2147483647 test the overflow check on
    // both sides.
    struct Case {
        const char* text;
        int fd;
    } cases[] = {{"0", 0},     {"7", 7},     {"0012", 12}, {"2147483647", 2147483647},
                 {"", -1},     {"-1", -1},   {"+3", -1},   {" 3", -1},
                 {"3 ", -1},   {"3x", -1},   {"0x3", -1},  {"2147483648", -1},
                 {"99999999999999999999", -1}};
    for (const Case& c : cases) EXPECT_EQ(parse_pipe_fd(c.text), c.fd) << c.text;
}

TEST(DeviceMountPoint, LastExactEntryWins) {
    TemporaryFile mounts;
    ASSERT_TRUE(base::WriteStringToFile(
            "/dev/block/sda1 /storage/sdcard1 vfat rw 0 0\n"
            "/dev/block/spiusbblk0 /storage ext4 rw 0 0\n"
            "/dev/block/spiusbblk1 /storage/sdcard1/sub vfat rw 0 0\n"
            "/dev/block/spiusbblk2 /storage/sdcard1 vfat rw 0 0\n"
            "/dev/block/sdb1 /storage/sdcard10 vfat rw 0 0\n",
            mounts.path));
    char device[kUpdateRootSize] = "untouched";
    testing::internal::CaptureStdout();
    ASSERT_EQ(GetDeviceMountPointIn(mounts.path, device, "/storage/sdcard1"), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_STREQ(device, "/dev/block/spiusbblk2");
    EXPECT_EQ(out,
              "Device:/dev/block/sda1  mountpointis:/storage/sdcard1\n"
              "Device:/dev/block/spiusbblk2  mountpointis:/storage/sdcard1\n");

    strcpy(device, "untouched");
    ASSERT_EQ(GetDeviceMountPointIn(mounts.path, device, "/storage/usb"), 0);
    EXPECT_STREQ(device, "untouched");
    EXPECT_EQ(GetDeviceMountPointIn("/nonexistent/mounts", device, "/storage"), -1);
    EXPECT_STREQ(device, "untouched");
}

std::string label_for(const char* path) {
    char* con = nullptr;
    if (selabel_lookup(sehandle, &con, path, S_IFREG) != 0) return "";
    std::string label = con;
    freecon(con);
    return label;
}

// Start-up opens the file contexts and the snapshot restore opens them again:
// each handle replaces the one before, and a missing file leaves none.  The
// replaced handles are never used again (LeakSanitizer fails a run that
// keeps them).
TEST(FileContexts, EachOpenReplacesTheHandle) {
    TemporaryDir dir;
    const std::string contexts = std::string(dir.path) + "/file_contexts";
    ASSERT_TRUE(base::WriteStringToFile("/data(/.*)?  u:object_r:system_data_file:s0\n",
                                        contexts));
    open_file_contexts(contexts.c_str());
    ASSERT_NE(sehandle, nullptr);
    EXPECT_EQ(label_for("/data/a"), "u:object_r:system_data_file:s0");

    ASSERT_TRUE(base::WriteStringToFile("/data(/.*)?  u:object_r:other_data_file:s0\n",
                                        contexts));
    open_file_contexts(contexts.c_str());
    ASSERT_NE(sehandle, nullptr);
    EXPECT_EQ(label_for("/data/a"), "u:object_r:other_data_file:s0");

    open_file_contexts((std::string(dir.path) + "/missing").c_str());
    EXPECT_EQ(sehandle, nullptr);
}

}  // namespace
