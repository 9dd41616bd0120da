/*
 * Runs the update-medium helpers against real files, links, FIFOs, sockets and device nodes, and
 * checks bytes, modes, owners, labels and errno afterwards. Most tests build a TempDir, let
 * hostile_folder or put fill it, call one helper and then look at the result with lstat-based
 * probes, so a link is judged as itself. The replacement tests go further and force failures with
 * a file-size limit, an unreadable source and tiny tmpfs mounts. Making the device node and
 * changing owners need root's privileges. The ASSERT macros inside the void helpers leave just the
 * helper, so a test carries on after a failed setup step.
 */
#include "driver/update_files.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "base/file.h"
#include <gtest/gtest.h>

#include "driver/testing.h"

namespace {

// The chmod comes after the write, so the file ends with exactly `mode` whatever the umask is, and
// an existing file gets its mode reset too.
void put(const std::string& path, const std::string& text, mode_t mode = 0644) {
    ASSERT_TRUE(base::WriteStringToFile(text, path));
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

std::string get(const std::string& path) {
    std::string s;
    EXPECT_TRUE(base::ReadFileToString(path, &s)) << path;
    return s;
}

// With lstat a dangling link still counts as present, so a link wrongly copied can't pass for an
// absent entry.
bool present(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

mode_t mode_of(const std::string& path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A stick folder holding every kind of entry: two files, a subfolder, a
// dot file, and the entries that must never be copied.
void hostile_folder(const TempDir& t, const std::string& dir) {
    ASSERT_EQ(mkdir((t / dir).c_str(), 0755), 0);
    ASSERT_EQ(mkdir((t / (dir + "/sub")).c_str(), 0700), 0);
    put(t / (dir + "/a.bin"), "aaa", 0600);
    put(t / (dir + "/sub/b.txt"), "bee");
    put(t / (dir + "/.hidden"), "dot");
    // This file sits beside `dir`, not in it, so its text could reach a copy only through the link
    // made next.
    put(t / "private", "secret");
    ASSERT_EQ(symlink((t / "private").c_str(), (t / (dir + "/link")).c_str()), 0);
    ASSERT_EQ(symlink(t.path.c_str(), (t / (dir + "/sub/dirlink")).c_str()), 0);
    ASSERT_EQ(mkfifo((t / (dir + "/fifo")).c_str(), 0644), 0);
    ASSERT_EQ(mknod((t / (dir + "/null")).c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string sock = t / (dir + "/sock");
    // Strictly less, because the terminating NUL must fit in sun_path as well; the memcpy below
    // copies size() + 1 bytes.
    ASSERT_LT(sock.size(), sizeof(a.sun_path));
    memcpy(a.sun_path, sock.c_str(), sock.size() + 1);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    // Closing the descriptor does not remove the name: the socket node stays in the folder for the
    // tests to meet.
    close(s);
}

TEST(UpdateFiles, KindsWithoutFollowingLinks) {
    TempDir t;
    hostile_folder(t, "d");
    struct Case {
        const char* name;
        SourceKind kind;
    } cases[] = {
            {"d/a.bin", SourceKind::File},  {"d/sub", SourceKind::Directory},
            {"d/link", SourceKind::Other},  {"d/sub/dirlink", SourceKind::Other},
            {"d/fifo", SourceKind::Other},  {"d/null", SourceKind::Other},
            {"d/sock", SourceKind::Other},  {"d/none", SourceKind::Missing},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(update_source_kind((t / c.name).c_str()), c.kind) << c.name;
        // The expected answer is derived from the kind, so each row checks both functions; Missing
        // and Other both count as no source.
        bool source = c.kind == SourceKind::File || c.kind == SourceKind::Directory;
        EXPECT_EQ(is_update_source((t / c.name).c_str()), source) << c.name;
    }
}

TEST(UpdateFiles, OpensOnlyRegularFilesAndNeverBlocks) {
    TempDir t;
    hostile_folder(t, "d");
    int fd = open_update_file((t / "d/a.bin").c_str());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    // open_update opens with O_NONBLOCK and clears it through F_SETFL once fstat has shown a
    // regular file; a caller would otherwise inherit the flag.
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    close(fd);
    // A FIFO without a writer would block a plain open for ever.
    for (const char* name : {"d/fifo", "d/link", "d/null", "d/sub", "d/sock"}) {
        // Cleared on each round, or the EINVAL of the name before would satisfy the check below
        // even if this call left errno alone.
        errno = 0;
        // Two paths lead here. The link and the socket already fail in open (ELOOP, ENXIO), which
        // is turned into EINVAL; the FIFO, the device and the folder do open, and are refused by
        // the S_ISREG test on the descriptor.
        EXPECT_EQ(open_update_file((t / name).c_str()), -1) << name;
        EXPECT_EQ(errno, EINVAL) << name;
    }
    EXPECT_EQ(open_update_file((t / "d/none").c_str()), -1);
    // Only ELOOP and ENXIO are rewritten, so the ENOENT of a missing name reaches the caller and
    // can be told from a refused entry.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(fopen_update_file((t / "d/fifo").c_str()), nullptr);
}

TEST(UpdateFiles, TreeCopyLeavesOutWhatIsNotAFileOrFolder) {
    TempDir t;
    hostile_folder(t, "src");
    // The result is 0 although five entries are left out: tell_ignored prints a line but does not
    // set failed_.
    ASSERT_EQ(copy_update_tree((t / "src").c_str(), (t / "dst").c_str()), 0);
    EXPECT_EQ(get(t / "dst/a.bin"), "aaa");
    EXPECT_EQ(get(t / "dst/sub/b.txt"), "bee");
    // A tree copy takes dot files because Folder calls Contents with `all` true;
    // copy_update_entries passes false for its top level.
    EXPECT_EQ(get(t / "dst/.hidden"), "dot");
    // New entries take the source's bits less the umask (022 here).
    EXPECT_EQ(mode_of(t / "dst/a.bin"), 0600u);
    EXPECT_EQ(mode_of(t / "dst/sub"), 0700u);
    for (const char* name : {"dst/link", "dst/sub/dirlink", "dst/fifo", "dst/null", "dst/sock"}) {
        EXPECT_FALSE(present(t / name)) << name;
    }
}

TEST(UpdateFiles, TreeCopyReplacesLinksInTheTargetInsteadOfWritingThroughThem) {
    TempDir t;
    hostile_folder(t, "src");
    ASSERT_EQ(mkdir((t / "dst").c_str(), 0755), 0);
    put(t / "outside_file", "keep");
    ASSERT_EQ(mkdir((t / "outside").c_str(), 0700), 0);
    // Left by an earlier copy of a stick with links.
    ASSERT_EQ(symlink((t / "outside_file").c_str(), (t / "dst/a.bin").c_str()), 0);
    // If this link were followed, b.txt would land in `outside`. Clear unlinks it first, and
    // Folder then makes a real folder under the name.
    ASSERT_EQ(symlink((t / "outside").c_str(), (t / "dst/sub").c_str()), 0);
    // Opening a FIFO for writing with no reader would block, so it too has to be removed before
    // File opens the target.
    ASSERT_EQ(mkfifo((t / "dst/.hidden").c_str(), 0644), 0);
    put(t / "dst/old", "stays", 0640);

    ASSERT_EQ(copy_update_tree((t / "src").c_str(), (t / "dst").c_str()), 0);
    EXPECT_EQ(get(t / "outside_file"), "keep");
    EXPECT_FALSE(present(t / "outside/b.txt"));
    EXPECT_EQ(get(t / "dst/a.bin"), "aaa");
    EXPECT_EQ(get(t / "dst/sub/b.txt"), "bee");
    EXPECT_EQ(get(t / "dst/.hidden"), "dot");
    EXPECT_EQ(get(t / "dst/old"), "stays");  // merged, as cp -rf into a folder

    // An existing regular file keeps its mode and takes the new bytes.
    put(t / "src/a.bin", "new");
    // 0664 differs from the source's 0644, so the check below can tell a kept mode from a copied
    // one. File truncates and refills an existing file without a chmod.
    ASSERT_EQ(chmod((t / "dst/a.bin").c_str(), 0664), 0);
    ASSERT_EQ(copy_update_tree((t / "src").c_str(), (t / "dst").c_str()), 0);
    EXPECT_EQ(get(t / "dst/a.bin"), "new");
    EXPECT_EQ(mode_of(t / "dst/a.bin"), 0664u);
}

TEST(UpdateFiles, TreeCopyFailures) {
    TempDir t;
    hostile_folder(t, "src");
    // A source that is a link copies nothing.
    EXPECT_EQ(copy_update_tree((t / "src/link").c_str(), (t / "x").c_str()), 0);
    EXPECT_FALSE(present(t / "x"));
    // A missing source fails in fstatat and counts as a failure, unlike the link above, which is
    // merely ignored.
    EXPECT_EQ(copy_update_tree((t / "none").c_str(), (t / "x").c_str()), 1);
    // A file where a folder goes: that part fails, the rest is copied.
    ASSERT_EQ(mkdir((t / "dst").c_str(), 0755), 0);
    put(t / "dst/sub", "file");
    // Clear finds a regular file where a folder must go and sets ENOTDIR. Folder gives up on `sub`
    // alone, and the loop in Contents goes on with the other names.
    EXPECT_EQ(copy_update_tree((t / "src").c_str(), (t / "dst").c_str()), 1);
    EXPECT_EQ(get(t / "dst/a.bin"), "aaa");
    EXPECT_EQ(get(t / "dst/sub"), "file");
    // No parent folder for the copy.
    EXPECT_EQ(copy_update_tree((t / "src").c_str(), (t / "no/dst").c_str()), 1);
}

TEST(UpdateFiles, EntriesCopyIsTheShellPattern) {
    TempDir t;
    hostile_folder(t, "src");
    ASSERT_EQ(mkdir((t / "dst").c_str(), 0755), 0);
    ASSERT_EQ(copy_update_entries((t / "src").c_str(), (t / "dst").c_str()), 0);
    EXPECT_EQ(get(t / "dst/a.bin"), "aaa");
    EXPECT_EQ(get(t / "dst/sub/b.txt"), "bee");
    EXPECT_FALSE(present(t / "dst/.hidden"));  // "*" does not match it
    EXPECT_FALSE(present(t / "dst/link"));
    EXPECT_FALSE(present(t / "dst/fifo"));

    // Only dot files, or a link as the folder: nothing to copy, a failure.
    ASSERT_EQ(mkdir((t / "dots").c_str(), 0755), 0);
    put(t / "dots/.a", "x");
    // Contents skips ".a", finds no names and returns false, which copy_update_entries turns into
    // ENOENT and a result of 1.
    EXPECT_EQ(copy_update_entries((t / "dots").c_str(), (t / "dst").c_str()), 1);
    ASSERT_EQ(symlink((t / "src").c_str(), (t / "srclink").c_str()), 0);
    ASSERT_EQ(mkdir((t / "dst2").c_str(), 0755), 0);
    // The folder behind the link has files to copy, but lstat sees the link itself and the call
    // fails with ENOTDIR before anything is opened.
    EXPECT_EQ(copy_update_entries((t / "srclink").c_str(), (t / "dst2").c_str()), 1);
    EXPECT_FALSE(present(t / "dst2/a.bin"));
}

// ---- replace_file

struct Owner {
    mode_t mode;
    uid_t uid;
    gid_t gid;
    bool operator==(const Owner& o) const { return mode == o.mode && uid == o.uid && gid == o.gid; }
};

Owner owner_of(const std::string& path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return {static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
}

TEST(ReplaceFile, NewBytesUnderTheOldOwnerAndMode) {
    TempDir t;
    put(t / "src", "new content", 0600);
    put(t / "dst", "old", 0640);
    // Owner and group differ from those a file made by root would have, so a replacement that
    // skipped fchown would show up in owner_of.
    ASSERT_EQ(chown((t / "dst").c_str(), 1234, 5678), 0);
    // An earlier run's leftovers: a cut copy, and a link that must not be written through.
    put(t / "dst.tmp", "cut");
    put(t / "outside", "keep");
    // replace_with unlinks "other.tmp" and creates it anew with O_EXCL; writing through the
    // leftover link would overwrite `outside`.
    ASSERT_EQ(symlink((t / "outside").c_str(), (t / "other.tmp").c_str()), 0);
    put(t / "other", "old other", 0644);

    ASSERT_EQ(replace_file((t / "src").c_str(), (t / "dst").c_str()), 0);
    EXPECT_EQ(get(t / "dst"), "new content");
    EXPECT_EQ(owner_of(t / "dst"), (Owner{0640, 1234, 5678}));
    EXPECT_FALSE(present(t / "dst.tmp"));
    ASSERT_EQ(replace_file((t / "src").c_str(), (t / "other").c_str()), 0);
    EXPECT_EQ(get(t / "other"), "new content");
    EXPECT_EQ(get(t / "outside"), "keep");
    EXPECT_FALSE(present(t / "other.tmp"));

    // No old file: the source's bits less the umask (022 here).
    put(t / "src", "x", 0666);
    ASSERT_EQ(replace_file((t / "src").c_str(), (t / "fresh").c_str()), 0);
    EXPECT_EQ(get(t / "fresh"), "x");
    EXPECT_EQ(owner_of(t / "fresh"), (Owner{0644, getuid(), getgid()}));
    // A link at the target is replaced, not followed.
    ASSERT_EQ(symlink((t / "outside").c_str(), (t / "linked").c_str()), 0);
    // A link is not a regular file, so has_old stays false and no owner or label is taken from it;
    // the rename then replaces the link itself.
    ASSERT_EQ(replace_file((t / "src").c_str(), (t / "linked").c_str()), 0);
    EXPECT_EQ(get(t / "linked"), "x");
    EXPECT_EQ(get(t / "outside"), "keep");
}

// Every failure leaves the old file as it was and no temporary file, an
// earlier run's included.
TEST(ReplaceFile, FailuresLeaveTheOldFile) {
    TempDir t;
    hostile_folder(t, "d");
    const std::string old(70000, 'o');
    // With the 100000-byte limit and chunks of 65536, the first chunk fits and the second stops
    // after 34464 bytes, so the failure comes with a partly written temporary.
    const std::string big(200000, 'n');
    put(t / "big", big);
    struct Case {
        const char* what;
        std::string src;
        rlim_t size_limit;  // 0: none
    } cases[] = {
            // A volume that takes only part of the new file.
            {"file-size limit", t / "big", 100000},
            // Reading a process's memory at offset 0 fails with EIO.
            {"read error", "/proc/self/mem", 0},
            {"missing source", t / "none", 0},
            {"link", t / "d/link", 0},
            {"fifo", t / "d/fifo", 0},
            {"device", t / "d/null", 0},
            {"folder", t / "d/sub", 0},
    };
    for (const Case& c : cases) {
        put(t / "dst", old, 0640);
        // Planted for each case, since even a source that can't be opened must clear it:
        // replace_from_file hands the temporary's name to replace_failed.
        put(t / "dst.tmp", "from an earlier run");
        int r;
        if (c.size_limit != 0) {
            struct rlimit saved, tight;
            ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
            // The default action of SIGXFSZ ends the process; ignored, the write past the limit
            // fails with EFBIG instead. That is not one of the out_of_room errors.
            sighandler_t handler = signal(SIGXFSZ, SIG_IGN);
            tight = saved;
            // Just the soft limit is lowered, so it can be raised again afterwards.
            tight.rlim_cur = c.size_limit;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
            r = replace_file(c.src.c_str(), (t / "dst").c_str());
            // The limit holds for the whole process, so it is lifted before the checks and before
            // the next round writes its files.
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
            signal(SIGXFSZ, handler);
        } else {
            r = replace_file(c.src.c_str(), (t / "dst").c_str());
        }
        EXPECT_EQ(r, 1) << c.what;
        EXPECT_TRUE(get(t / "dst") == old) << c.what;  // not the 70000 bytes in the log
        EXPECT_EQ(mode_of(t / "dst"), 0640u) << c.what;
        EXPECT_FALSE(present(t / "dst.tmp")) << c.what;
    }
    // A folder at the target, or no folder for it.
    ASSERT_EQ(mkdir((t / "dir").c_str(), 0755), 0);
    // The folder is found by the first lstat, so the call fails with EISDIR before a temporary is
    // made.
    EXPECT_EQ(replace_file((t / "big").c_str(), (t / "dir").c_str()), 1);
    EXPECT_FALSE(present(t / "dir.tmp"));
    EXPECT_EQ(replace_file((t / "big").c_str(), (t / "no/dst").c_str()), 1);
}

// The label as the bench keeps it; "" for none.
const char kLabel[] = "user.bench.selinux";
std::string label_of(const std::string& path) {
    char buf[256];
    // The value is stored without a NUL, so its length comes from the return value. Any error, a
    // missing attribute included, reads as "".
    ssize_t n = lgetxattr(path.c_str(), kLabel, buf, sizeof(buf));
    return n < 0 ? std::string() : std::string(buf, n);
}
void label(const std::string& path, const std::string& con) {
    ASSERT_EQ(lsetxattr(path.c_str(), kLabel, con.data(), con.size(), 0), 0) << strerror(errno);
}

#ifdef UPDATER_FLAVOUR_bench
// The old file's label goes to the new one, in both forms; a file without
// one, or a new file, gets none.  (The device's labels are the kernel's.)
TEST(ReplaceFile, TakesTheOldLabel) {
    TempDir t;
    put(t / "probe", "");
    // Not every filesystem takes user attributes, so a probe file decides whether the test can run
    // here at all.
    if (lsetxattr((t / "probe").c_str(), "user.probe", "1", 1, 0) != 0) {
        GTEST_SKIP() << "no user extended attributes here: " << strerror(errno);
    }
    put(t / "src", "new");
    put(t / "dst", "old");
    label(t / "dst", "u:object_r:config_file:s0");
    put(t / "bare", "old");
    ASSERT_EQ(replace_file((t / "src").c_str(), (t / "dst").c_str()), 0);
    EXPECT_EQ(label_of(t / "dst"), "u:object_r:config_file:s0");
    // A different label from the first round, so that one remembered or left from the earlier
    // replacement would not pass.
    label(t / "dst", "u:object_r:other_file:s0");
    ASSERT_EQ(replace_file_with_bytes((t / "dst").c_str(), "bytes"), 0);
    EXPECT_EQ(get(t / "dst"), "bytes");
    EXPECT_EQ(label_of(t / "dst"), "u:object_r:other_file:s0");
    // `bare` has an old file but no label, and `fresh` has no old file; neither case may fail or
    // invent a label.
    ASSERT_EQ(replace_file((t / "src").c_str(), (t / "bare").c_str()), 0);
    ASSERT_EQ(replace_file((t / "src").c_str(), (t / "fresh").c_str()), 0);
    for (const char* name : {"bare", "fresh"}) {
        EXPECT_EQ(get(t / name), "new") << name;
        EXPECT_EQ(label_of(t / name), "") << name;
    }
}
#endif

// A small tmpfs with an old file of 200 KiB and about 100 KiB free: a new
// file as big as the old one fits only in the old one's place.
class NearlyFull : public ::testing::Test {
  protected:
    static constexpr size_t kKiB = 1024;
    void SetUp() override {
        vol_ = t_ / "vol";
        ASSERT_EQ(mkdir(vol_.c_str(), 0755), 0);
        if (mount("tmpfs", vol_.c_str(), "tmpfs", 0, "size=1m") != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
        }
        // Set only once the mount has worked: TearDown also runs after a skip or a failed SetUp,
        // and must then leave the path alone.
        mounted_ = true;
        dst_ = vol_ + "/dst";
        put(dst_, old_, 0640);
        ASSERT_EQ(chown(dst_.c_str(), 1234, 5678), 0);
        label(dst_, "u:object_r:logo_file:s0");
        // Measured after the old file and its label are in place, so whatever they take is
        // counted. If the file's 200 KiB are all that is used of 1024, 824 are free and the filler
        // takes 724.
        const uint64_t fill = Free() - 100 * kKiB;
        put(vol_ + "/fill", std::string(fill, 'f'));
        ASSERT_EQ(Free(), 100 * kKiB);
    }
    void TearDown() override {
        // TearDown runs before t_ is destroyed. A volume still mounted would make the rm -rf in
        // ~TempDir fail on the busy mount point.
        if (mounted_) umount2(vol_.c_str(), MNT_DETACH);
    }
    uint64_t Free() {
        struct statfs sf;
        EXPECT_EQ(statfs(vol_.c_str(), &sf), 0);
        return static_cast<uint64_t>(sf.f_bavail) * sf.f_bsize;
    }
    // Tells the two ways of replacing apart: a rename brings a new inode, a rewrite in place keeps
    // the old one.
    ino_t Inode() {
        struct stat st;
        EXPECT_EQ(lstat(dst_.c_str(), &st), 0);
        return st.st_ino;
    }

    TempDir t_;
    std::string vol_, dst_;
    const std::string old_ = std::string(200 * kKiB, 'o');
    bool mounted_ = false;
};

TEST_F(NearlyFull, OnlyTheContentCopiesRewriteInPlace) {
    // Every refused case must print just this line. When the rewrite finds no room either, it
    // prints the temporary's failure rather than a second one of its own.
    const std::string tmp_full = "copy: can't write " + dst_ + ".tmp: No space left on device\n";
    using Replace = std::function<int(const std::string& src, const std::string& bytes)>;
    // All sizes below exceed the 100 KiB free, so the temporary runs out each time. The old file's
    // 200 KiB plus the free 100 can hold 200 or 150 KiB in place, but not 310.
    const Replace or_rewrite = [this](const std::string& src, const std::string&) {
        return replace_file_or_rewrite(src.c_str(), dst_.c_str());
    };
    struct Case {
        const char* what;
        size_t size;
        Replace replace;
        bool replaced;
    } cases[] = {
            {"as big as the old one", 200 * kKiB, or_rewrite, true},
            {"shorter, cut to its length", 150 * kKiB, or_rewrite, true},
            {"room for neither", 310 * kKiB, or_rewrite, false},
            {"plain replacement", 200 * kKiB,
             [this](const std::string& src, const std::string&) {
                 return replace_file(src.c_str(), dst_.c_str());
             },
             false},
            {"bytes in memory", 200 * kKiB,
             [this](const std::string&, const std::string& bytes) {
                 return replace_file_with_bytes(dst_.c_str(), bytes);
             },
             false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Restores content and size after a round that replaced them. Owner and label were set
        // once in SetUp, so this has to write into the same file, not make a new one.
        put(dst_, old_, 0640);
        ASSERT_EQ(Free(), 100 * kKiB);
        const ino_t inode = Inode();
        const std::string bytes(c.size, 'n');
        // The source lies outside the small volume and takes none of its room.
        put(t_ / "src", bytes, 0600);
        testing::internal::CaptureStdout();
        const int r = c.replace(t_ / "src", bytes);
        const std::string console = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(present(dst_ + ".tmp"));
        // Holds for every case: a successful rewrite works in the old file, and a refused one
        // never reaches the rename.
        EXPECT_EQ(Inode(), inode);
        EXPECT_EQ(owner_of(dst_), (Owner{0640, 1234, 5678}));
        EXPECT_EQ(label_of(dst_), "u:object_r:logo_file:s0");
        if (c.replaced) {
            EXPECT_EQ(r, 0);
            EXPECT_TRUE(get(dst_) == bytes);
            EXPECT_EQ(console, "");
            // For 150 KiB, 153600 bytes round up to 38 pages or 152 KiB, so 100 + 200 - 152 = 148
            // KiB are free. For 200 KiB the result is 100 again.
            EXPECT_EQ(Free(), 100 * kKiB + old_.size() - (c.size + 4095) / 4096 * 4096);  // whole pages
        } else {
            EXPECT_EQ(r, 1);
            EXPECT_TRUE(get(dst_) == old_);
            EXPECT_EQ(console, tmp_full);
            EXPECT_EQ(Free(), 100 * kKiB);  // nothing of a reservation kept
        }
    }
}

// A volume with no inode left for the temporary: the old file still takes
// the new bytes in its place.
TEST(NearlyFullOfFiles, ContentCopiesRewriteInPlace) {
    TempDir t;
    const std::string vol = t / "vol";
    ASSERT_EQ(mkdir(vol.c_str(), 0755), 0);
    // The root folder takes one of the two inodes and `dst` the other, so creating the temporary
    // fails with ENOSPC in open, before any byte is written.
    if (mount("tmpfs", vol.c_str(), "tmpfs", 0, "size=1m,nr_inodes=2") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
    }
    const std::string dst = vol + "/dst";
    put(dst, "old bytes", 0640);
    put(t / "src", "new", 0600);
    testing::internal::CaptureStdout();
    EXPECT_EQ(replace_file((t / "src").c_str(), dst.c_str()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "copy: can't write " + dst + ".tmp: No space left on device\n");
    EXPECT_EQ(get(dst), "old bytes");
    EXPECT_EQ(replace_file_or_rewrite((t / "src").c_str(), dst.c_str()), 0);
    // The shorter content also tests the final ftruncate: without it the file would read "new
    // bytes".
    EXPECT_EQ(get(dst), "new");
    EXPECT_EQ(owner_of(dst).mode, 0640u);
    // Must come before `t` goes out of scope, as its destructor removes the folder the volume is
    // mounted on.
    umount2(vol.c_str(), MNT_DETACH);
}

TEST(ReplaceFile, SameBytes) {
    TempDir t;
    hostile_folder(t, "d");
    put(t / "a", "same");
    put(t / "b", "same", 0600);
    // Same length as "same", so the size test passes and the bytes themselves must differ; "same!"
    // below is turned down by its size.
    put(t / "c", "sane");
    put(t / "e", "same!");
    ASSERT_EQ(symlink((t / "a").c_str(), (t / "la").c_str()), 0);
    EXPECT_TRUE(same_file_bytes((t / "a").c_str(), (t / "b").c_str()));
    for (const char* other : {"c", "e", "la", "none", "d/sub", "d/fifo"}) {
        EXPECT_FALSE(same_file_bytes((t / "a").c_str(), (t / other).c_str())) << other;
        // Both orders are tried because each argument has its own open and type check. `la` leads
        // to the very same bytes and still counts as different, since links are not followed.
        EXPECT_FALSE(same_file_bytes((t / other).c_str(), (t / "a").c_str())) << other;
    }
}

}  // namespace
