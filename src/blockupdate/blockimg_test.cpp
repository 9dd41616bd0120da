// Whole block image updates on a plain file standing in for the device, or
// on a loop device over it, with /cache under a temporary root.  (Resume
// after a kill is covered by the bench scenarios.)
#include "blockupdate/blockimg.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "base/strings.h"
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "blockupdate/cache_space.h"
#include "blockupdate/stash.h"
#include "blockupdate/test_util.h"
#include "driver/pipe.h"

namespace {

// The image is 32 blocks of 4096 bytes, so valid block numbers in the lists below run from 0 to 31
// and a range may end at 32.
constexpr size_t kBlocks = 32;

// Hex SHA-1 text, the form in which commands give source hashes and stash ids; StashDir also
// applies it to the device path.
std::string Sha1Of(const std::string& data) {
    uint8_t d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const uint8_t*>(data.data()), data.size(), d);
    return print_sha1(d);
}

class BlockImgTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SetCacheRootForTest(tmp_.path());
        ASSERT_EQ(mkdir((tmp_.path() + "/cache").c_str(), 0755), 0);
        device_ = tmp_.path() + "/dev/block/system";
        ASSERT_EQ(mkdir((tmp_.path() + "/dev").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((tmp_.path() + "/dev/block").c_str(), 0755), 0);
        source_ = SomeBytes(kBlocks * 4096, 41);
        ASSERT_TRUE(base::WriteStringToFile(source_, device_));
    }
    void TearDown() override { SetCacheRootForTest(""); }

    // Blocks [a, b) of the source image.
    std::string Src(uint32_t a, uint32_t b) { return source_.substr(a * 4096, (b - a) * 4096); }
    // Reads the first 32 blocks and no more; growth of the file past them would not show here.
    std::string Device() { return ReadAt(device_, 0, kBlocks * 4096); }
    // The folder name is the hash of the device path, so it follows device_ when a test points
    // that at another path.
    std::string StashDir() {
        std::string base = Sha1Of(device_);
        return GetStashFileName(base, "", "");
    }
    bool StashDirExists() {
        struct stat st;
        return stat(StashDir().c_str(), &st) == 0;
    }

    int Run(const std::string& list, const std::string& new_data = "", const std::string& patch = "",
            const std::string& new_name = "new.dat") {
        std::string l = tmp_.path() + "/list", n = tmp_.path() + "/" + new_name, p = tmp_.path() + "/patch";
        EXPECT_TRUE(base::WriteStringToFile(list, l));
        EXPECT_TRUE(base::WriteStringToFile(new_data, n));
        EXPECT_TRUE(base::WriteStringToFile(patch, p));
        char* buf = nullptr;
        size_t len = 0;
        cmd_pipe = open_memstream(&buf, &len);
        int r = BlockImageUpdate(device_, l, n, p);
        fclose(cmd_pipe);
        cmd_pipe = nullptr;
        pipe_.assign(buf, len);
        free(buf);
        return r;
    }
    bool PipeHas(const std::string& line) { return pipe_.find("ui_print " + line + "\n") != std::string::npos; }

    TempTree tmp_;
    std::string device_;
    std::string source_;
    std::string pipe_;
};

TEST_F(BlockImgTest, HeaderChecks) {
    struct {
        const char* list;
        int result;
        const char* message;  // a pipe line it must show, or null
    } cases[] = {
        {"4", 2, "transfer_list_value  failed!"},
        {"", 2, "transfer_list_value  failed!"},
        {"5\n10\n0\n0\n", 3, "transfer list version  failed!"},
        {"3.0\n10\n0\n0\n", 3, "transfer list version  failed!"},
        {"\n10\n0\n0\n", 3, "transfer list version  failed!"},
        {"4\r\n10\n0\n0\n", 3, "transfer list version  failed!"},
        {"4\n-1\n0\n0\n", 4, "unexpected block count [-1]"},
        {"4\n4294967296\n0\n0\n", 4, "unexpected block count [4294967296]"},
        {"4\n10x\n0\n0\n", 4, "unexpected block count [10x]"},
        {"4\n0\n0\n0\n", 5, nullptr},
        {"4\n-0\n0\n0\n", 5, nullptr},
        {"4\n10\n0", 6, "maximum stash entries 0!"},  // not printed before the check
        {"4\n10\n0\nnone\n", 7, "maximum stash entries 0!"},
        {"4\n10\n0\n4294967296\n", 7, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(Run(c.list), c.result);
        if (c.result == 6) {
            EXPECT_FALSE(PipeHas(c.message));
        } else if (c.message) {
            EXPECT_TRUE(PipeHas(c.message)) << pipe_;
        }
        EXPECT_EQ(pipe_.find("exit"), std::string::npos);
        EXPECT_FALSE(StashDirExists());
    }
    EXPECT_EQ(Device(), source_);

    // No room for the stash folder: 8.
    ASSERT_TRUE(base::WriteStringToFile("", tmp_.path() + "/cache/recovery"));
    EXPECT_EQ(Run("4\n10\n0\n0\n"), 8);
}

// A NUL inside a header number or a range piece is no end of it: the line
// or word is refused as a whole.
TEST_F(BlockImgTest, NulInsideANumberIsRefused) {
    using namespace std::string_literals;
    const struct {
        std::string list;
        int result;
    } cases[] = {
        {"4\0junk\n10\n0\n0\n"s, 3},
        {"4\n4\0junk\n0\n0\n"s, 4},
        {"4\n4\n0\n0\0junk\n"s, 7},
        {"4\n4\n0\n0\nzero 2,0,2\0junk\n"s, -1},
        {"4\n4\n0\n0\nzero 2\0x,0,2\n"s, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.list));
        EXPECT_EQ(Run(c.list), c.result);
        EXPECT_TRUE(Device() == source_) << "the device changed";
    }
}

// Accepted forms: no newline at the end, 0x numbers (0xa is 10), free or empty text for the stash
// entries, extra empty lines, and blanks or a plus sign before the digits.
TEST_F(BlockImgTest, AcceptedHeadersAndNoCommands) {
    for (const char* list : {"4\n10\n0\n0", "4\n10\n0\n0\n", "0x3\n0xa\nany text\n0\n\n\n", " +3\n 10\n\n0"}) {
        SCOPED_TRACE(list);
        EXPECT_EQ(Run(list), 0);
        EXPECT_NE(pipe_.find("ui_print exit 0 \n"), std::string::npos) << pipe_;
        EXPECT_TRUE(PipeHas("wrote 0 blocks; expected 10 \n"));
        EXPECT_TRUE(PipeHas("log bytes_written_system: 0\n"));
        EXPECT_FALSE(StashDirExists());
    }
    // pipe_ holds the last run, whose version line was " +3".
    EXPECT_TRUE(PipeHas("transfer list version  3 !"));
}

// A command's target is hashed for it during the flush after the command
// before; that must see what that command wrote.  Here block 10 already
// holds the move's data, the zero before the move clears it, so the move
// must find its target unwritten and move; and a move found done is
// skipped without reading its source (a stash that does not exist, which
// would be logged missing and fail the move).
TEST_F(BlockImgTest, TargetHashedAfterTheCommandBefore) {
    std::string missing = Sha1Of("no such stash");
    std::string list = "4\n3\n0\n0\n"
           "move " + Sha1Of(Src(3, 4)) + " 2,10,11 1 2,3,4\n"
           "zero 2,10,11\n"
           "move " + Sha1Of(Src(3, 4)) + " 2,10,11 1 2,3,4\n"
           "move " + Sha1Of(Src(3, 4)) + " 2,10,11 1 - " + missing + ":2,0,1\n";
    {
        std::string dev = source_;
        dev.replace(10 * 4096, 4096, Src(3, 4));
        ASSERT_TRUE(base::WriteStringToFile(dev, device_));
    }
    LogCapture log;
    ASSERT_EQ(Run(list), 0) << pipe_;
    std::string expected = source_;
    expected.replace(10 * 4096, 4096, Src(3, 4));
    EXPECT_EQ(Device(), expected);
    auto lines = log.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "skipping 0 already moved blocks"), 2)
        << base::Join(lines, "\n");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "  moving 1 blocks"), 1);
    EXPECT_FALSE(log.Has("failed to load stash " + missing));
}

// One list with stash, zero, new, free and three kinds of move. Written blocks add up as 3 (zero),
// 3 (new), 2, 3 and 2 (moves), 13 in all; stashed ones as 2 for the stash command and 3 for the
// overlapping move.
TEST_F(BlockImgTest, CommandsRebuildThePartition) {
    std::string fresh = SomeBytes(3 * 4096, 42);
    // The same hash is the stash's id and the first move's source hash. The stash has to come
    // first, since "new" overwrites block 0 before that move needs its old contents.
    std::string stash_id = Sha1Of(Src(0, 2));
    // Overlapping move: source 20..23 onto 21..24.
    // The last move packs blocks 3 and 8 and spreads them to locations 1
    // and 0: a location set that descends.
    std::string list = "4\n16\n1\n3\n"
           "stash " + stash_id + " 2,0,2\n"
           "zero 4,10,12,30,31\n"
           "new 4,0,1,14,16\n"
           "move " + stash_id + " 2,4,6 2 - " + stash_id + ":2,0,2\n"
           "free " + stash_id + "\n"
           "move " + Sha1Of(Src(20, 23)) + " 2,21,24 3 2,20,23\n"
           "\n"
           "move " + Sha1Of(Src(8, 9) + Src(3, 4)) + " 2,6,8 2 4,3,4,8,9 4,1,2,0,1\n";
    // Built from the original image, not from the device's state between commands: blocks 4 and 5
    // get the old blocks 0 and 1 although block 0 has changed by then.
    std::string expected = source_;
    std::string block8 = Src(8, 9), block3 = Src(3, 4);
    expected.replace(10 * 4096, 2 * 4096, std::string(2 * 4096, '\0'));
    expected.replace(30 * 4096, 4096, std::string(4096, '\0'));
    expected.replace(0, 4096, fresh.substr(0, 4096));
    expected.replace(14 * 4096, 2 * 4096, fresh.substr(4096));
    expected.replace(4 * 4096, 2 * 4096, Src(0, 2));
    expected.replace(21 * 4096, 3 * 4096, Src(20, 23));
    // The source is read as block 3, then block 8. Locations 1 and 0 put block 3 second and block
    // 8 first, so the hash covers 8 then 3, and blocks 6 and 7 receive them in that order.
    expected.replace(6 * 4096, 2 * 4096, block8 + block3);

    LogCapture log;
    ASSERT_EQ(Run(list, fresh), 0) << pipe_;
    EXPECT_EQ(Device(), expected);
    EXPECT_FALSE(StashDirExists());
    // Source 20 to 22 and target 21 to 23 share blocks 21 and 22, so the whole source is saved
    // before the target is written.
    EXPECT_TRUE(log.Has("stashing 3 overlapping blocks to " + Sha1Of(Src(20, 23))));
    EXPECT_TRUE(PipeHas("\b set_progress 0.1875"));   // after zero: 3 of 16
    EXPECT_TRUE(PipeHas("\b set_progress 0.5000"));   // after the first move: 8 of 16
    EXPECT_TRUE(PipeHas("\b set_progress 0.8125"));   // at the end: 13 of 16
    EXPECT_TRUE(PipeHas("wrote 13 blocks; expected 16 \n"));
    EXPECT_TRUE(PipeHas("stashed 5 blocks; \n"));
    // 13 * 4096 is 53248 and 5 * 4096 is 20480.
    EXPECT_TRUE(PipeHas("log bytes_written_system: 53248\n"));
    EXPECT_TRUE(PipeHas("log bytes_stashed_system: 20480\n"));
    EXPECT_NE(pipe_.find("ui_print 222---------------------------------------\n"), std::string::npos);
    EXPECT_NE(pipe_.find("ui_print exit 0 \n"), std::string::npos);

    // Run again on the result: every move finds its target done.
    std::string again = "4\n16\n1\n3\n"
                        "move " + Sha1Of(Src(20, 23)) + " 2,21,24 3 2,20,23\n";
    LogCapture log2;
    // The first run overwrote source blocks 21 and 22 and removed the stash, so the source hash
    // can no longer be met; the move passes because its target already has that hash.
    ASSERT_EQ(Run(again), 0);
    EXPECT_TRUE(log2.Has("skipping 0 already moved blocks"));
    EXPECT_EQ(Device(), expected);
}

TEST_F(BlockImgTest, TargetFoundWrittenAfterWritesIsWarned) {
    // After the first move, the second one's target already holds its contents.
    std::string list = "4\n3\n0\n0\n"
                       "move " + Sha1Of(Src(0, 2)) + " 2,10,12 2 2,0,2\n"
                       "move " + Sha1Of(Src(0, 2)) + " 2,10,12 2 2,0,2\n"
                       "bsdiff 0 0 " + Sha1Of("x") + " " + Sha1Of(Src(0, 1)) + " 2,0,1 1 2,5,6\n";
    LogCapture log;
    // The patch is empty and the hash of "x" matches no block; bsdiff still succeeds because block
    // 0 already has the target hash. The warnings come from finding a finished target after this
    // run has written blocks.
    ASSERT_EQ(Run(list), 0) << pipe_;
    EXPECT_TRUE(log.Has("warning: commands executed out of order [move]"));
    EXPECT_TRUE(log.Has("warning: commands executed out of order [bsdiff]"));
    EXPECT_TRUE(log.HasPrefix("skipping 0 blocks already patched to 1 [bsdiff 0 0 "));
    std::string expected = source_;
    expected.replace(10 * 4096, 2 * 4096, Src(0, 2));
    EXPECT_EQ(Device(), expected);
}

TEST_F(BlockImgTest, ResumesFromTheOverlapStash) {
    // State left by a run killed while an overlapping move wrote its target:
    // the source's stash is on /cache and the target is half written.
    std::string src_hash = Sha1Of(Src(20, 23));
    std::string list = "4\n3\n1\n3\nmove " + src_hash + " 2,21,24 3 2,20,23\n";
    std::string base;
    ASSERT_EQ(CreateStash(3, device_, base), 1);
    std::string src = Src(20, 23);
    ASSERT_EQ(WriteStash(base, src_hash, 3, ByteBuffer(src.begin(), src.end()), false, nullptr), 0);
    {
        base::unique_fd fd(open(device_.c_str(), O_RDWR));
        ASSERT_EQ(pwrite(fd.get(), src.data(), 4096, 21 * 4096), 4096);
    }
    std::string expected = source_;
    expected.replace(21 * 4096, 3 * 4096, src);
    LogCapture log;
    ASSERT_EQ(Run(list), 0) << pipe_;
    EXPECT_EQ(Device(), expected);
    EXPECT_FALSE(StashDirExists());
}

// Blocks 2 and 3 do not have the hash the move names and no stash has that id, so the source
// cannot be obtained from anywhere.
TEST_F(BlockImgTest, UnexpectedSourceWithoutStash) {
    std::string good = Sha1Of(Src(0, 2));
    std::string wrong = Sha1Of("something else");
    std::string list = "4\n4\n1\n2\n"
                       "stash " + good + " 2,0,2\n"
                       "move " + wrong + " 2,10,12 2 2,2,4\n"
                       "zero 2,12,13\n";
    LogCapture log;
    EXPECT_EQ(Run(list), -1);
    EXPECT_EQ(Device(), source_);  // the target is untouched, nothing after runs
    EXPECT_TRUE(log.Has("partition has unexpected contents"));
    EXPECT_TRUE(log.Has("unexpected contents of source blocks in cmd:"));
    EXPECT_TRUE(log.Has("move " + wrong + " 2,10,12 2 2,2,4"));
    EXPECT_TRUE(log.Has("printing hash in hex for 2 source blocks"));
    // The range 2,2,4 covers blocks 2 and 3; the log gives a hash per block to show what the
    // device really holds.
    EXPECT_TRUE(log.Has("  block number: 3, SHA-1: " + Sha1Of(Src(3, 4))));
    EXPECT_TRUE(log.Has("failed to read blocks for move"));
    EXPECT_TRUE(PipeHas("failed to execute command[move " + wrong + " 2,10,12 2 2,2,4]"));
    // The command loop was reached, so unlike a header refusal this failure prints the "exit"
    // line.
    EXPECT_NE(pipe_.find("ui_print exit -1 \n"), std::string::npos);
    EXPECT_FALSE(StashDirExists());  // unresumable: the stashes go too
}

// The range 5,3 runs backwards and is refused. Nothing marks the update unresumable, so the blocks
// stashed before it stay on disk, unlike in the test above.
TEST_F(BlockImgTest, FailedCommandKeepsTheStash) {
    std::string good = Sha1Of(Src(0, 2));
    std::string list = "4\n4\n1\n2\nstash " + good + " 2,0,2\nzero 2,5,3\n";
    EXPECT_EQ(Run(list), -1);
    EXPECT_TRUE(StashDirExists());
    struct stat st;
    EXPECT_EQ(stat(GetStashFileName(Sha1Of(device_), good, "").c_str(), &st), 0);
}

TEST_F(BlockImgTest, MalformedCommandsFail) {
    std::string h = Sha1Of(Src(0, 2));
    std::string victim = tmp_.path() + "/cache/x";
    ASSERT_TRUE(base::WriteStringToFile("keep", victim));
    struct {
        std::string line;
        const char* log;  // a line the failure logs, or null
    } cases[] = {
        {" zero 2,0,1", "unexpected command []"},
        {"zero\r", "unexpected command [zero\r]"},
        {"zero  2,0,1", "Invalid range text: "},
        {"zero", "missing target blocks for zero"},
        {"new", "missing target blocks for new"},
        {"new 2,0,1", "missing 4096 bytes of new data"},
        {"erase 2,0,1", "not a block device; skipping erase"},
        {"free", "missing stash id in free command"},
        {"free ../../x", "invalid stash id \"../../x\""},
        {"stash " + h, "missing id and/or src range fields in stash command"},
        {"stash ../../x 2,0,2", "invalid stash id \"../../x\""},
        {"move", "missing source hash"},
        {"move " + h + " 2,4,6 2", "invalid parameters"},
        {"move " + h + " 2,4,6 x 2,0,2", "invalid src_block_count \"x\""},
        {"move " + h + " 2,4,6 -1 2,0,2", "invalid src_block_count \"-1\""},
        {"move " + h + " 2,4,6 4294967296 2,0,2", "invalid src_block_count \"4294967296\""},
        {"move " + h + " 2,4,7 2 2,0,2", "move target of 3 blocks exceeds its source of 2 blocks"},
        {"move " + h + " 2,4,6 2 2,0,3", nullptr},
        {"move " + h + " 2,4,6 4 2,0,2 2,2,5", "location set of 3 blocks for a source of 2 blocks"},
        {"move " + h + " 2,4,6 2 2,0,2 2,1,3", "location 2 beyond the source of 2 blocks"},
        {"move " + h + " 2,4,6 2 - " + h, "invalid parameter"},
        {"move " + h + " 2,4,6 2 - ../x:2,0,2", "invalid stash id \"../x\""},
        // A count beyond the device fails the command before any buffer grows.
        {"move " + h + " 2,4,5 4294967295 2,0,2",
         "source count of 4294967295 blocks exceeds the device of 32 blocks"},
        {"move " + h + " 2,4,6 2 2,0,2 ", nullptr},  // a trailing blank: an empty location word
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        LogCapture log;
        EXPECT_EQ(Run("4\n4\n1\n2\n" + c.line + "\n"), -1);
        if (c.log) {
            EXPECT_TRUE(log.Has(c.log));
        }
        if (c.line[0] == ' ') {
            EXPECT_TRUE(PipeHas("222---unexpected command------------------------------"));
        }
        EXPECT_EQ(Device(), source_);
    }
    struct stat st;
    EXPECT_EQ(stat(victim.c_str(), &st), 0);
}

// A range that a command reads and that ends past the device, or a move or
// diff source count beyond the device's blocks, is refused before any
// buffer grows for it.  Each list runs in a child, whose peak resident size
// must not rise by the 400 MB that 100000 blocks would take.
TEST_F(BlockImgTest, ReadsPastTheDeviceRefusedBeforeBuffersGrow) {
    std::string h = Sha1Of(Src(0, 2));
    std::string diff = "0 0 " + Sha1Of("x") + " " + Sha1Of("x");
    std::string past = " ends past the device of 32 blocks";
    std::string count = " blocks exceeds the device of 32 blocks";
    const struct {
        std::string line;
        std::string log;
    } cases[] = {
        {"stash " + h + " 2,0,100000", "range [0, 100000)" + past},
        {"stash " + h + " 4,0,2,31,33", "range [31, 33)" + past},
        {"move " + h + " 2,4,100000 2 2,0,2", "range [4, 100000)" + past},
        {"move " + h + " 2,4,6 100000 2,0,2", "source count of 100000" + count},
        {"move " + h + " 2,4,6 33 - " + h + ":2,0,2", "source count of 33" + count},
        {"move " + h + " 2,4,6 32 2,10,40", "range [10, 40)" + past},
        {"bsdiff " + diff + " 2,4,100000 2 2,0,2", "range [4, 100000)" + past},
        {"imgdiff " + diff + " 2,4,6 100000 2,0,2", "source count of 100000" + count},
        {"imgdiff " + diff + " 2,4,6 2 2,31,33", "range [31, 33)" + past},
    };
    struct Outcome {
        int result;
        bool logged;
        long rss_growth_kb;
    };
    auto run_in_child = [this](const std::string& list, const std::string& line) {
        Outcome out{0, false, -1};
        int fds[2];
        if (pipe(fds) != 0) return out;
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            struct rusage before, after;
            getrusage(RUSAGE_SELF, &before);
            Outcome r;
            {
                LogCapture log;
                r.result = Run(list);
                r.logged = log.Has(line);
            }
            getrusage(RUSAGE_SELF, &after);
            r.rss_growth_kb = after.ru_maxrss - before.ru_maxrss;
            _exit(write(fds[1], &r, sizeof(r)) == static_cast<ssize_t>(sizeof(r)) ? 0 : 1);
        }
        close(fds[1]);
        if (pid != -1 && read(fds[0], &out, sizeof(out)) != static_cast<ssize_t>(sizeof(out))) {
            out.rss_growth_kb = -1;
        }
        close(fds[0]);
        int status;
        if (pid != -1) waitpid(pid, &status, 0);
        return out;
    };

    // On the plain file (its length) and on a loop device (BLKGETSIZE64).
    LoopDevice loop(device_);
    std::vector<std::string> devices = {device_};
    if (!loop.path().empty()) devices.push_back(loop.path());
    for (const std::string& device : devices) {
        device_ = device;
        for (const auto& c : cases) {
            SCOPED_TRACE(device + ": " + c.line);
            Outcome out = run_in_child("4\n4\n1\n2\n" + c.line + "\n", c.log);
            EXPECT_EQ(out.result, -1);
            EXPECT_TRUE(out.logged) << "no line \"" << c.log << "\"";
            EXPECT_GE(out.rss_growth_kb, 0);
            EXPECT_LT(out.rss_growth_kb, 64 * 1024);
            EXPECT_TRUE(Device() == source_) << "the device changed";
        }
        // Up to the last block, and a source count of all the device's
        // blocks, are read as before.
        std::string all = Sha1Of(source_);
        EXPECT_EQ(Run("4\n1\n1\n32\nstash " + all + " 2,0,32\nmove " + all + " 2,0,1 32 2,0,32\n"), 0)
            << pipe_;
        EXPECT_TRUE(PipeHas("wrote 1 blocks; expected 1 \n")) << pipe_;
        EXPECT_TRUE(Device() == source_) << "the device changed";
    }
    if (loop.path().empty()) GTEST_SKIP() << loop.error() << " (checked on the plain file only)";
}

// A list that names a device range ending past the device (one made for a
// bigger partition) is refused before its first command runs and before the
// stash folder is made: -1, the range logged, the pipe naming the line as a
// failed command, the device unchanged.  Every list zeroes block 0 first,
// so a refusal that comes only when the bad line runs shows.
TEST_F(BlockImgTest, ListPastTheDeviceRefusedBeforeItsFirstCommand) {
    constexpr uint32_t kSmall = 16;
    const std::string image = source_.substr(0, kSmall * 4096);
    const std::string backing = device_;
    std::string h = Sha1Of(Src(0, 2));
    std::string diff = "0 0 " + h + " " + Sha1Of("x");
    std::string past = " ends past the device of 16 blocks";
    const struct {
        std::string lines;  // after the zero of block 0; the last line is refused
        std::string log;
    } cases[] = {
        {"zero 4,0,1,15,17", "range [15, 17)" + past},
        {"new 2,14,17", "range [14, 17)" + past},
        {"erase 4,0,1,15,17", "range [15, 17)" + past},
        {"move " + h + " 2,15,17 2 2,0,2", "range [15, 17)" + past},
        {"bsdiff " + diff + " 2,15,17 2 2,0,2", "range [15, 17)" + past},
        {"imgdiff " + diff + " 2,15,17 2 2,0,2", "range [15, 17)" + past},
        {"move " + h + " 2,4,6 2 2,15,17", "range [15, 17)" + past},
        {"bsdiff " + diff + " 2,4,6 2 2,15,17", "range [15, 17)" + past},
        {"imgdiff " + diff + " 2,4,6 2 4,0,1,16,17", "range [16, 17)" + past},
        {"move " + h + " 2,4,7 3 2,20,21 2,0,1 " + h + ":2,1,3", "range [20, 21)" + past},
        {"stash " + h + " 2,15,17", "range [15, 17)" + past},
        // Past a line that does not parse, which is left to its command.
        {"zero 2,5,3\nzero 2,16,17", "range [16, 17)" + past},
    };
    auto check = [&](bool block_device) {
        for (const auto& c : cases) {
            SCOPED_TRACE(device_ + ": " + c.lines);
            std::string bad = c.lines.substr(c.lines.rfind('\n') + 1);
            LogCapture log;
            EXPECT_EQ(Run("4\n3\n1\n2\nzero 2,0,1\n" + c.lines + "\n", SomeBytes(3 * 4096, 45)), -1);
            EXPECT_TRUE(log.Has(c.log)) << "no line \"" << c.log << "\"";
            EXPECT_TRUE(PipeHas("failed to execute command[" + bad + "]")) << pipe_;
            EXPECT_NE(pipe_.find("ui_print exit -1 \n"), std::string::npos);
            EXPECT_FALSE(log.HasPrefix("  zeroing "));
            EXPECT_FALSE(StashDirExists());
            EXPECT_TRUE(ReadAt(backing, 0, (kSmall + 1) * 4096) == image) << "the device changed";
        }

        // A resumed run: the stash that the interrupted run made does not
        // let the line pass, and the stash folder is left as it was.
        {
            SCOPED_TRACE(device_ + ": resumed");
            std::string base;
            ASSERT_EQ(CreateStash(2, device_, base), 1);
            std::string src = Src(0, 2);
            ASSERT_EQ(WriteStash(base, h, 2, ByteBuffer(src.begin(), src.end()), false, nullptr), 0);
            std::string partial = GetStashFileName(base, Sha1Of("torn"), ".partial");
            ASSERT_TRUE(base::WriteStringToFile("torn", partial));
            LogCapture log;
            std::string bad = "stash " + h + " 2,15,17";
            EXPECT_EQ(Run("4\n1\n1\n2\nzero 2,0,1\n" + bad + "\n"), -1);
            EXPECT_TRUE(log.Has("range [15, 17)" + past));
            EXPECT_TRUE(PipeHas("failed to execute command[" + bad + "]")) << pipe_;
            EXPECT_TRUE(ReadAt(backing, 0, (kSmall + 1) * 4096) == image) << "the device changed";
            struct stat st;
            EXPECT_EQ(stat(GetStashFileName(base, h, "").c_str(), &st), 0);
            EXPECT_EQ(stat(partial.c_str(), &st), 0);  // reusing the folder would remove it
            DeleteStash(base);
            ASSERT_FALSE(StashDirExists());
        }

        // Ranges that end at the last block pass.
        std::string fresh = SomeBytes(4096, 46);
        std::string last = Sha1Of(Src(14, 16));
        std::string list = "4\n4\n1\n2\n"
                           "stash " + last + " 2,14,16\n"
                           "move " + last + " 2,0,2 2 2,14,16\n"
                           "zero 2,15,16\n" +
                           (block_device ? "erase 2,15,16\n" : "") +
                           "new 2,15,16\n";
        EXPECT_EQ(Run(list, fresh), 0) << pipe_;
        std::string expected = image;
        expected.replace(0, 2 * 4096, Src(14, 16));
        expected.replace(15 * 4096, 4096, fresh);
        EXPECT_TRUE(ReadAt(backing, 0, (kSmall + 1) * 4096) == expected) << "not rebuilt as listed";
        ASSERT_TRUE(base::WriteStringToFile(image, backing));
    };

    // On the plain file (its length) and on a loop device (BLKGETSIZE64).
    ASSERT_TRUE(base::WriteStringToFile(image, backing));
    check(false);
    LoopDevice loop(backing);
    if (loop.path().empty()) GTEST_SKIP() << loop.error() << " (checked on the plain file only)";
    device_ = loop.path();
    check(true);
}

TEST_F(BlockImgTest, StashOfChangedBlocksIsSkipped) {
    // The id names other contents: logged, no file, the command succeeds.
    std::string id = Sha1Of("other");
    LogCapture log;
    // The third header line allows for one stash, yet a stash whose blocks do not match its id is
    // no failure and adds nothing to the count.
    EXPECT_EQ(Run("4\n4\n1\n2\nstash " + id + " 2,0,2\n"), 0);
    EXPECT_TRUE(log.Has("failed to load source blocks for stash " + id));
    EXPECT_TRUE(PipeHas("stashed 0 blocks; \n"));
    // The id's range is remembered even though no file was written.
    EXPECT_TRUE(stash_ranges.count(id));
}

TEST_F(BlockImgTest, BrotliNewDataByName) {
    std::string fresh = SomeBytes(5 * 4096, 43);
    std::string raw = tmp_.path() + "/raw";
    ASSERT_TRUE(base::WriteStringToFile(fresh, raw));
    ASSERT_EQ(TempTree::Run({"/usr/bin/brotli", "-f", "-o", raw + ".br", raw}), 0);
    std::string compressed;
    ASSERT_TRUE(base::ReadFileToString(raw + ".br", &compressed));
    ASSERT_EQ(Run("4\n5\n0\n0\nnew 2,3,5\nnew 4,9,10,0,2\n", compressed, "", "new.dat.br"), 0) << pipe_;
    std::string expected = source_;
    expected.replace(3 * 4096, 2 * 4096, fresh.substr(0, 2 * 4096));
    expected.replace(9 * 4096, 4096, fresh.substr(2 * 4096, 4096));
    expected.replace(0, 2 * 4096, fresh.substr(3 * 4096));
    EXPECT_EQ(Device(), expected);
}

// Erase needs a real block device, so the image is attached to a loop device; where that cannot be
// set up the test is skipped.
TEST_F(BlockImgTest, EraseAndTheDeviceEnd) {
    LoopDevice loop(device_);
    if (loop.path().empty()) GTEST_SKIP() << loop.error();
    std::string backing = device_;
    // From here on the helpers and Run work on the loop device; backing keeps the file's path for
    // the size check at the end.
    device_ = loop.path();
    std::string h = Sha1Of(Src(0, 2));
    LogCapture log;
    EXPECT_EQ(Run("4\n4\n0\n0\nerase 4,0,2,8,10\n"), 0) << pipe_;
    EXPECT_FALSE(log.HasPrefix("BLKDISCARD ioctl failed"));
    // Targets past the end of the 32 blocks fail, whatever the command.
    for (const std::string& line : {std::string("erase 2,30,33"), std::string("zero 2,31,33"),
                                    std::string("new 2,31,33"),
                                    "move " + h + " 2,31,33 2 2,0,2", "stash " + h + " 2,31,33"}) {
        SCOPED_TRACE(line);
        // The range 31,33 covers block 32, the first one past the end. Two blocks of new data are
        // supplied, so "new" cannot fail for want of data.
        EXPECT_EQ(Run("4\n4\n0\n2\n" + line + "\n", SomeBytes(2 * 4096, 44)), -1);
        EXPECT_TRUE(PipeHas("failed to execute command[" + line + "]")) << pipe_;
    }
    struct stat st;
    ASSERT_EQ(stat(backing.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(kBlocks * 4096));  // the device never grows
}

TEST_F(BlockImgTest, MissingFiles) {
    std::string l = tmp_.path() + "/list", n = tmp_.path() + "/n", p = tmp_.path() + "/p";
    ASSERT_TRUE(base::WriteStringToFile("4\n1\n0\n0\n", l));
    ASSERT_TRUE(base::WriteStringToFile("", n));
    ASSERT_TRUE(base::WriteStringToFile("", p));
    char* buf = nullptr;
    size_t len = 0;
    cmd_pipe = open_memstream(&buf, &len);
    EXPECT_EQ(BlockImageUpdate(device_, l + "x", n, p), -1);
    EXPECT_EQ(BlockImageUpdate(device_, l, n, p + "x"), -1);
    EXPECT_EQ(BlockImageUpdate(device_ + "x", l, n, p), -1);
    EXPECT_EQ(BlockImageUpdate(device_, l, n + "x", p), -1);
    fclose(cmd_pipe);
    cmd_pipe = nullptr;
    std::string out(buf, len);
    free(buf);
    EXPECT_NE(out.find("ui_print " + l + "x open fail\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ui_print " + p + "x open fail\n"), std::string::npos);
    EXPECT_NE(out.find("ui_print open " + device_ + "x fail!\n"), std::string::npos);
    EXPECT_NE(out.find("ui_print " + n + "x open fail\n"), std::string::npos);
    EXPECT_EQ(out.find("exit"), std::string::npos);
}

}  // namespace
