#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

#include "base/file.h"
#include <gtest/gtest.h>

#include "platform/selinux.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define LEAK_CHECK() __lsan_do_recoverable_leak_check()
#else
#define LEAK_CHECK() 0
#endif

namespace {

// Whether files in `dir` keep user extended attributes (errno tells why not).
bool keeps_user_attributes(const std::string& dir) {
    const std::string probe = dir + "/probe";
    if (!base::WriteStringToFile("x", probe)) return false;
    bool kept = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    int e = errno;
    unlink(probe.c_str());
    errno = e;
    return kept;
}

// A folder whose files keep user extended attributes, where the bench keeps
// labels: a temporary folder when /tmp keeps them, else the root of a small
// ext4 volume, mounted from a loop device (mount's own, detached with the
// mount) in a mount namespace of this process's own, gone with the process.
// `path` is empty when neither works, and `why` then tells why /tmp keeps
// none.
class AttributeDir {
  public:
    AttributeDir() {
        if (keeps_user_attributes(tmp_.path)) {
            path = tmp_.path;
            return;
        }
        why = strerror(errno);
        const std::string image = std::string(tmp_.path) + "/volume.img";
        const std::string top = std::string(tmp_.path) + "/volume";
        if (!base::WriteStringToFile("", image) || truncate(image.c_str(), 16 << 20) != 0 ||
            mkdir(top.c_str(), 0755) != 0 ||
            system(("/usr/sbin/mke2fs -F -q -t ext4 -b 4096 '" + image + "' >/dev/null 2>&1")
                           .c_str()) != 0 ||
            unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            system(("/bin/mount -t ext4 -o loop '" + image + "' '" + top + "' >/dev/null 2>&1")
                           .c_str()) != 0) {
            return;
        }
        mounted_ = top;
        if (keeps_user_attributes(top)) path = top;
    }
    ~AttributeDir() {
        if (!mounted_.empty()) umount2(mounted_.c_str(), MNT_DETACH);
    }

    std::string path;
    std::string why;

  private:
    TemporaryDir tmp_;
    std::string mounted_;
};

// The stored label has no NUL, so its length comes from the call. A file without a label gives the
// empty string.
std::string label_of(const std::string& path) {
    char buf[256];
    ssize_t n = lgetxattr(path.c_str(), "user.bench.selinux", buf, sizeof(buf));
    return n < 0 ? std::string() : std::string(buf, n);
}

// restorecon looks each file up by path and type in the file contexts and
// records the label; the recursive form walks the tree.
TEST(Restorecon, LabelsByPathAndTypeAndWalksTrees) {
    AttributeDir dir;
    if (dir.path.empty()) GTEST_SKIP() << "no user extended attributes here: " << dir.why;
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

// With no handle set, restorecon loads /file_contexts for itself; a handle
// set later takes its place, and the one it loaded is closed (under
// LeakSanitizer the check below finds it otherwise).  Run in a child
// chrooted into a folder of the test's, whose /file_contexts it wrote.
TEST(Restorecon, ClosesTheHandleItLoadedWhenOneIsSet) {
    if (geteuid() != 0) GTEST_SKIP() << "chroot needs root";
    AttributeDir dir;
    if (dir.path.empty()) GTEST_SKIP() << "no user extended attributes here: " << dir.why;
    const std::string top = dir.path;
    ASSERT_TRUE(base::WriteStringToFile("/f  --  u:object_r:own_file:s0\n",
                                        top + "/file_contexts"));
    ASSERT_TRUE(base::WriteStringToFile("x", top + "/f"));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        selinux_android_set_sehandle(nullptr);
        int outside = open("/", O_RDONLY | O_DIRECTORY);
        if (outside < 0 || chroot(top.c_str()) != 0 || chdir("/") != 0) _exit(10);
        const int restored = selinux_android_restorecon("/f", 0);
        const std::string label = label_of("/f");
        selinux_android_set_sehandle(nullptr);
        // Back out, so that the leak check can read /proc.
        if (fchdir(outside) != 0 || chroot(".") != 0) _exit(11);
        if (restored != 0) _exit(12);
        if (label != "u:object_r:own_file:s0") _exit(13);
        _exit(LEAK_CHECK() ? 14 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
