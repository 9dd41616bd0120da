#include "platform/fs_mgr.h"

#include <sys/mount.h>

#include <string>

#include "base/file.h"
#include <gtest/gtest.h>

namespace {

struct FstabFile {
    TemporaryFile file;
    explicit FstabFile(const std::string& text) {
        EXPECT_TRUE(base::WriteStringToFile(text, file.path));
    }
    fstab* read() { return fs_mgr_read_fstab(file.path); }
};

constexpr const char* kByName = "/dev/block/platform/soc/soc:ap-ahb/20600000.sdio/by-name/";

// The four lines vary the layout on purpose: single spaces, a leading tab with mixed blanks, a
// long flag list, and a CRLF line end.
TEST(Fstab, ParsesColumnsFlagsAndOptions) {
    std::string text = std::string("# comment\n\n") + kByName +
                       "userdata /data ext4 noatime,nosuid,nodev,discard,data=ordered "
                       "wait,check,formattable,encryptable=footer,length=-16384\n" +
                       "\t" + kByName + "cache\t/cache  ext4 ro,sync,remount defaults\n" +
                       "/dev/block/mmcblk1p1 /storage/sdcard0 vfat defaults "
                       "forceencrypt=/dev/block/metadata,eraseblk=524288,logicalblk=4096,"
                       "recoveryonly,voldmanaged=sdcard0:auto\n" +
                       kByName + "system /system ext4 ro wait,forcefdeorfbe=footer\r\n";
    FstabFile f(text);
    fstab* t = f.read();
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->num_entries, 4);

    const fstab_rec& data = t->recs[0];
    EXPECT_STREQ(data.blk_device, (std::string(kByName) + "userdata").c_str());
    EXPECT_STREQ(data.mount_point, "/data");
    EXPECT_STREQ(data.fs_type, "ext4");
    EXPECT_EQ(data.flags, static_cast<unsigned long>(MS_NOATIME | MS_NOSUID | MS_NODEV));
    // Words that are no mount flag keep their order and their commas.
    EXPECT_STREQ(data.fs_options, "discard,data=ordered");
    EXPECT_EQ(data.fs_mgr_flags, MF_WAIT | MF_CHECK | MF_FORMATTABLE | MF_CRYPT | MF_LENGTH);
    EXPECT_STREQ(data.key_loc, "footer");
    EXPECT_EQ(data.length, -16384);
    EXPECT_TRUE(fs_mgr_is_encryptable(&data));
    EXPECT_TRUE(fs_mgr_is_formattable(&data));

    const fstab_rec& cache = t->recs[1];
    EXPECT_EQ(cache.flags, static_cast<unsigned long>(MS_RDONLY | MS_SYNCHRONOUS | MS_REMOUNT));
    // "ro,sync,remount" are all known words, so nothing remains for mount's data.
    EXPECT_EQ(cache.fs_options, nullptr);
    EXPECT_EQ(cache.fs_mgr_flags, 0);
    EXPECT_FALSE(fs_mgr_is_encryptable(&cache));
    EXPECT_FALSE(fs_mgr_is_formattable(&cache));

    const fstab_rec& sd = t->recs[2];
    // The unknown "voldmanaged" flag sets no bit and does not spoil the line.
    EXPECT_EQ(sd.fs_mgr_flags, MF_FORCECRYPT | MF_RECOVERYONLY);
    EXPECT_STREQ(sd.key_loc, "/dev/block/metadata");
    EXPECT_EQ(sd.erase_blk_size, 524288u);
    EXPECT_EQ(sd.logical_blk_size, 4096u);
    EXPECT_TRUE(fs_mgr_is_encryptable(&sd));

    const fstab_rec& system = t->recs[3];
    EXPECT_EQ(system.flags, static_cast<unsigned long>(MS_RDONLY));
    EXPECT_EQ(system.fs_mgr_flags, MF_WAIT | MF_FORCEFDEORFBE);
    // Would read "footer\r" if the line end were not trimmed.
    EXPECT_STREQ(system.key_loc, "footer");
    EXPECT_TRUE(fs_mgr_is_encryptable(&system));
    fs_mgr_free_fstab(t);
}

// One bad line is enough to lose the table. The last two cases have the right number of columns
// and fail on a flag's value: "12k" is not a whole number, and the key location is empty.
TEST(Fstab, RefusesMalformedTables) {
    for (const char* text : {"/dev/x /data ext4 defaults\n",           // four columns
                             "/dev/x /data ext4 defaults wait extra\n",  // six
                             "/dev/x /data ext4 defaults length=12k\n",
                             "/dev/x /data ext4 defaults encryptable=\n"}) {
        FstabFile f(text);
        EXPECT_EQ(f.read(), nullptr) << text;
    }
    EXPECT_EQ(fs_mgr_read_fstab("/nonexistent/fstab"), nullptr);
}

TEST(Fstab, EntryForMountPointMatchesWholeComponents) {
    FstabFile f("/dev/a /data ext4 defaults defaults\n"
                "/dev/b /data/media ext4 defaults defaults\n"
                "/dev/c /cache ext4 defaults defaults\n");
    fstab* t = f.read();
    ASSERT_NE(t, nullptr);
    // An added entry goes last, after the three from the file, and lookups find it like the
    // others.
    ASSERT_EQ(fs_mgr_add_entry(t, "/tmp", "ramdisk", "ramdisk"), 0);
    ASSERT_EQ(t->num_entries, 4);
    EXPECT_STREQ(t->recs[3].fs_type, "ramdisk");
    // Fields that fs_mgr_add_entry does not take start as zero.
    EXPECT_EQ(t->recs[3].length, 0);

    struct Case {
        const char* path;
        const char* device;  // null: no entry
    } cases[] = {
            {"/data", "/dev/a"},          {"/data/media/0/logo.bmp", "/dev/a"},  // first wins
            {"/database", nullptr},       {"/dat", nullptr},
            {"/cache/recovery", "/dev/c"}, {"/tmp/x", "ramdisk"},
            {"/", nullptr},               {"", nullptr},
    };
    // "/dat" is shorter than any mount point it resembles, and "/database" continues without a
    // '/', so neither may match.
    for (const Case& c : cases) {
        fstab_rec* r = fs_mgr_get_entry_for_mount_point(t, c.path);
        if (c.device == nullptr) {
            EXPECT_EQ(r, nullptr) << c.path;
        } else {
            ASSERT_NE(r, nullptr) << c.path;
            EXPECT_STREQ(r->blk_device, c.device) << c.path;
        }
    }
    EXPECT_EQ(fs_mgr_get_entry_for_mount_point(nullptr, "/data"), nullptr);
    fs_mgr_free_fstab(t);
}

// The type is checked before the device is opened or a tool is run, so the missing path plays no
// part. The record borrows string literals and must not go to the freeing code.
TEST(Fstab, FormatRefusesUnknownTypes) {
    fstab_rec rec = {};
    rec.blk_device = const_cast<char*>("/nonexistent");
    rec.fs_type = const_cast<char*>("vfat");
    EXPECT_EQ(fs_mgr_do_format(&rec, false), -1);
}

}  // namespace
