#include "driver/update_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "base/file.h"
#include <gtest/gtest.h>

#include "driver/testing.h"

namespace {

void put(const std::string& path, const std::string& text, mode_t mode = 0644) {
    ASSERT_TRUE(base::WriteStringToFile(text, path));
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

std::string get(const std::string& path) {
    std::string s;
    EXPECT_TRUE(base::ReadFileToString(path, &s)) << path;
    return s;
}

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
    put(t / "private", "secret");
    ASSERT_EQ(symlink((t / "private").c_str(), (t / (dir + "/link")).c_str()), 0);
    ASSERT_EQ(symlink(t.path.c_str(), (t / (dir + "/sub/dirlink")).c_str()), 0);
    ASSERT_EQ(mkfifo((t / (dir + "/fifo")).c_str(), 0644), 0);
    ASSERT_EQ(mknod((t / (dir + "/null")).c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string sock = t / (dir + "/sock");
    ASSERT_LT(sock.size(), sizeof(a.sun_path));
    memcpy(a.sun_path, sock.c_str(), sock.size() + 1);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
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
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    close(fd);
    // A FIFO without a writer would block a plain open for ever.
    for (const char* name : {"d/fifo", "d/link", "d/null", "d/sub", "d/sock"}) {
        errno = 0;
        EXPECT_EQ(open_update_file((t / name).c_str()), -1) << name;
        EXPECT_EQ(errno, EINVAL) << name;
    }
    EXPECT_EQ(open_update_file((t / "d/none").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(fopen_update_file((t / "d/fifo").c_str()), nullptr);
}

TEST(UpdateFiles, TreeCopyLeavesOutWhatIsNotAFileOrFolder) {
    TempDir t;
    hostile_folder(t, "src");
    ASSERT_EQ(copy_update_tree((t / "src").c_str(), (t / "dst").c_str()), 0);
    EXPECT_EQ(get(t / "dst/a.bin"), "aaa");
    EXPECT_EQ(get(t / "dst/sub/b.txt"), "bee");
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
    ASSERT_EQ(symlink((t / "outside").c_str(), (t / "dst/sub").c_str()), 0);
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
    EXPECT_EQ(copy_update_tree((t / "none").c_str(), (t / "x").c_str()), 1);
    // A file where a folder goes: that part fails, the rest is copied.
    ASSERT_EQ(mkdir((t / "dst").c_str(), 0755), 0);
    put(t / "dst/sub", "file");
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
    EXPECT_EQ(copy_update_entries((t / "dots").c_str(), (t / "dst").c_str()), 1);
    ASSERT_EQ(symlink((t / "src").c_str(), (t / "srclink").c_str()), 0);
    ASSERT_EQ(mkdir((t / "dst2").c_str(), 0755), 0);
    EXPECT_EQ(copy_update_entries((t / "srclink").c_str(), (t / "dst2").c_str()), 1);
    EXPECT_FALSE(present(t / "dst2/a.bin"));
}

}  // namespace
