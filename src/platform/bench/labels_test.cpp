#include <errno.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

#include "base/file.h"
#include <gtest/gtest.h>

#include "platform/selinux.h"

namespace {

std::string label_of(const std::string& path) {
    char buf[256];
    ssize_t n = lgetxattr(path.c_str(), "user.bench.selinux", buf, sizeof(buf));
    return n < 0 ? std::string() : std::string(buf, n);
}

// restorecon looks each file up by path and type in the file contexts and
// records the label; the recursive form walks the tree.
TEST(Restorecon, LabelsByPathAndTypeAndWalksTrees) {
    TemporaryDir dir;
    const std::string top = dir.path;
    const std::string contexts = top + "/file_contexts";
    ASSERT_TRUE(base::WriteStringToFile(
            top + "/tree(/.*)?   u:object_r:tree_file:s0\n" +
            top + "/tree/sub  -d  u:object_r:sub_dir:s0\n" +
            top + "/tree/sub/.*  --  u:object_r:sub_file:s0\n",
            contexts));
    ASSERT_EQ(mkdir((top + "/tree").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((top + "/tree/sub").c_str(), 0755), 0);
    ASSERT_TRUE(base::WriteStringToFile("x", top + "/tree/sub/f"));
    ASSERT_TRUE(base::WriteStringToFile("x", top + "/outside"));
    if (setxattr((top + "/outside").c_str(), "user.probe", "1", 1, 0) != 0) {
        GTEST_SKIP() << "no user extended attributes here: " << strerror(errno);
    }

    struct selinux_opt opts[] = {{SELABEL_OPT_PATH, contexts.c_str()}};
    struct selabel_handle* h = selabel_open(SELABEL_CTX_FILE, opts, 1);
    ASSERT_NE(h, nullptr);
    selinux_android_set_sehandle(h);

    EXPECT_EQ(selinux_android_restorecon((top + "/tree/sub").c_str(),
                                         SELINUX_ANDROID_RESTORECON_NOCHANGE),
              0);
    EXPECT_EQ(label_of(top + "/tree/sub"), "");

    EXPECT_EQ(selinux_android_restorecon((top + "/tree/sub").c_str(), 0), 0);
    EXPECT_EQ(label_of(top + "/tree/sub"), "u:object_r:sub_dir:s0");
    EXPECT_EQ(label_of(top + "/tree/sub/f"), "");  // not recursive

    EXPECT_EQ(selinux_android_restorecon((top + "/tree").c_str(),
                                         SELINUX_ANDROID_RESTORECON_RECURSE),
              0);
    EXPECT_EQ(label_of(top + "/tree"), "u:object_r:tree_file:s0");
    EXPECT_EQ(label_of(top + "/tree/sub"), "u:object_r:sub_dir:s0");
    EXPECT_EQ(label_of(top + "/tree/sub/f"), "u:object_r:sub_file:s0");

    // No entry for the path: nothing set, no failure.
    EXPECT_EQ(selinux_android_restorecon((top + "/outside").c_str(), 0), 0);
    EXPECT_EQ(label_of(top + "/outside"), "");
    EXPECT_EQ(selinux_android_restorecon((top + "/missing").c_str(), 0), -1);

    selinux_android_set_sehandle(nullptr);
    selabel_close(h);
}

}  // namespace
