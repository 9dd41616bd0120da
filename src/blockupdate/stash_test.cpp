// The stash store under a temporary root standing in for /cache.
#include "blockupdate/stash.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "blockupdate/cache_space.h"
#include "blockupdate/test_util.h"

namespace {

// Hashes independently of the store, calling OpenSSL directly and sharing only print_sha1 for the
// text. An expected id built here has the same 40-digit form the store uses, so the two can be
// compared as strings.
std::string Sha1Of(const std::string& data) {
    uint8_t d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const uint8_t*>(data.data()), data.size(), d);
    return print_sha1(d);
}

ByteBuffer Bytes(const std::string& s) {
    return ByteBuffer(s.begin(), s.end());
}

// False for any stat failure, not only a missing file, so a false result also covers a path that
// cannot be reached.
bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own root, a
// 16-block file standing in for the device, and a newly created stash folder. The tests then pass
// params_.stash_base and params_.fd to the store as set up here.
class StashTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Must come before CreateStash, which builds its folder under the root in force at the
        // time of the call.
        SetCacheRootForTest(tmp_.path());
        ASSERT_EQ(mkdir((tmp_.path() + "/cache").c_str(), 0755), 0);
        device_ = tmp_.path() + "/device";
        // The fixed seed gives the same bytes on every run. Tests cut whole blocks out of
        // contents_ and compare them with what the store read or hashed.
        contents_ = SomeBytes(16 * 4096, 21);
        ASSERT_TRUE(base::WriteStringToFile(contents_, device_));
        params_.fd.reset(open(device_.c_str(), O_RDWR));
        // Besides filling stash_base, this checks the starting state: 1 means newly created, so
        // nothing is left over from another test.
        ASSERT_EQ(CreateStash(16, "/dev/block/by-name/system", params_.stash_base), 1);
    }
    // The root is set through a free function and outlives the fixture, so it is changed back
    // here, before the destructor of tmp_ removes the folder.
    void TearDown() override { SetCacheRootForTest(""); }

    // With no id and no postfix the name is the folder itself, ending in a slash.
    std::string Dir() { return GetStashFileName(params_.stash_base, "", ""); }

    // Declared first and so destroyed last: params_ closes its descriptor on the device file
    // before the tree is removed.
    TempTree tmp_;
    std::string device_;
    std::string contents_;
    CommandParameters params_;
};

TEST_F(StashTest, FolderIsNamedByTheDevicePath) {
    EXPECT_EQ(params_.stash_base, Sha1Of("/dev/block/by-name/system"));
    EXPECT_EQ(Dir(), tmp_.path() + "/cache/recovery/" + params_.stash_base + "/");
    struct stat st;
    ASSERT_EQ(stat(Dir().c_str(), &st), 0);
    // The mask drops the file type bits from st_mode but keeps setuid, setgid and sticky, so a
    // stray special bit would fail the comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_gid, 1000u);
    ASSERT_EQ(stat((tmp_.path() + "/cache/recovery").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    std::string same, other;
    EXPECT_EQ(CreateStash(16, "/dev/block/by-name/system", same), 0);  // reused
    EXPECT_EQ(same, params_.stash_base);
    EXPECT_EQ(CreateStash(16, "/dev/block/by-name/vendor", other), 1);
    EXPECT_NE(other, same);
    // An empty device path is refused rather than hashed into a folder name.
    EXPECT_EQ(CreateStash(16, "", other), -1);
}

TEST_F(StashTest, WriteIsNamedByContentsAndOwned) {
    std::string blocks = contents_.substr(0, 2 * 4096);
    std::string id = Sha1Of(blocks);
    ASSERT_EQ(WriteStash(params_.stash_base, id, 2, Bytes(blocks), false, nullptr), 0);
    std::string path = GetStashFileName(params_.stash_base, id, "");
    std::string got;
    ASSERT_TRUE(base::ReadFileToString(path, &got));
    EXPECT_EQ(got, blocks);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_gid, 1000u);
    EXPECT_FALSE(Exists(path + ".partial"));

    // With an exists flag an existing stash is kept as it is.
    LogCapture log;
    bool exists = false;
    // The count and buffer differ on purpose from what is stored: one block is offered while the
    // file holds two. If the store wrote anything, the comparison with blocks below would fail.
    EXPECT_EQ(WriteStash(params_.stash_base, id, 1, Bytes(contents_), false, &exists), 0);
    EXPECT_TRUE(exists);
    // The number logged is the count passed in, 1, not the two blocks in the file.
    EXPECT_TRUE(log.Has(" skipping 1 existing blocks in " + path));
    ASSERT_TRUE(base::ReadFileToString(path, &got));
    EXPECT_EQ(got, blocks);
    // Without it the file is rewritten.
    EXPECT_EQ(WriteStash(params_.stash_base, id, 1, Bytes(contents_), false, nullptr), 0);
    ASSERT_TRUE(base::ReadFileToString(path, &got));
    // The count sets the file's length, not the buffer: contents_ has 16 blocks and one is
    // written. The file no longer matches its id either, so WriteStash leaves checking the hash to
    // the load.
    EXPECT_EQ(got.size(), 4096u);

    // Never past the buffer.
    EXPECT_EQ(WriteStash(params_.stash_base, id, 3, Bytes(blocks), false, nullptr), -1);
}

TEST_F(StashTest, IdsMustBeFortyLowercaseHexDigits) {
    // A file the update must never reach through an id.
    std::string victim = tmp_.path() + "/cache/x";
    ASSERT_TRUE(base::WriteStringToFile("keep", victim));
    std::string good = Sha1Of("");
    std::string upper = good;
    for (char& c : upper) c = static_cast<char>(toupper(c));
    LogCapture log;
    // The first id would climb from the stash folder through recovery to cache and land on victim.
    // The others break one rule at a time: letter case, 39 digits, 41 digits, or the right length
    // with a letter that is no hexadecimal digit.
    for (const std::string& id : {std::string("../../x"), upper, good.substr(1), good + "0",
                                  std::string(40, 'g'), std::string("../../../../../cache/x")}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(IsValidStashId(id));
        EXPECT_EQ(FreeStash(params_.stash_base, id), -1);
        EXPECT_EQ(WriteStash(params_.stash_base, id, 1, Bytes(contents_), false, nullptr), -1);
        // Verification is off, so a hash mismatch cannot be the reason for the -1.
        EXPECT_EQ(LoadStash(params_, id, false, nullptr, params_.buffer, false), -1);
    }
    EXPECT_TRUE(Exists(victim));
    EXPECT_TRUE(IsValidStashId(good));
    EXPECT_EQ(FreeStash(params_.stash_base, good), 0);  // missing file: no failure
    EXPECT_EQ(FreeStash("", good), -1);
    EXPECT_EQ(FreeStash(params_.stash_base, ""), -1);
}

TEST_F(StashTest, LoadVerifiesAndDeletesCorruptStashes) {
    // Blocks 1 to 3 of the device, the same set that the range text "2,1,4" names further down:
    // two numbers, then the half-open range [1, 4).
    std::string blocks = contents_.substr(4096, 3 * 4096);
    std::string id = Sha1Of(blocks);
    ASSERT_EQ(WriteStash(params_.stash_base, id, 3, Bytes(blocks), false, nullptr), 0);
    uint32_t n = 0;
    // Ten bytes cannot hold three blocks, so the load has to grow the buffer itself.
    params_.buffer.assign(10, 0);
    ASSERT_EQ(LoadStash(params_, id, true, &n, params_.buffer, false), 0);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(std::string(params_.buffer.begin(), params_.buffer.begin() + 3 * 4096), blocks);

    // Wrong contents under the id: deleted, with the source's block hashes
    // listed when the source ranges are known.
    std::string path = GetStashFileName(params_.stash_base, id, "");
    ASSERT_TRUE(base::WriteStringToFile(contents_.substr(0, 4096), path));
    EXPECT_EQ(LoadStash(params_, id, false, nullptr, params_.buffer, false), 0);  // no verify: any size of whole blocks
    stash_ranges[id] = RangeSet::Parse("2,1,4");
    {
        LogCapture log;
        params_.buffer.assign(4096, 0);  // smaller than the source set: listed only as far as it goes
        EXPECT_EQ(LoadStash(params_, id, true, nullptr, params_.buffer, false), -1);
        EXPECT_TRUE(log.Has("unexpected contents in " + path));
        EXPECT_TRUE(log.Has("printing hash in hex for stash_id: " + id));
        // The block number comes from the source range, the bytes from the bad file. That file
        // holds block 0 of contents_, so the line for block 1 carries the hash of block 0.
        EXPECT_TRUE(log.Has("  block number: 1, SHA-1: " + Sha1Of(contents_.substr(0, 4096))));
        EXPECT_FALSE(log.HasPrefix("  block number: 2"));
    }
    EXPECT_FALSE(Exists(path));
    // stash_ranges belongs to the process, not to the fixture; an entry left behind would change
    // the log lines of later loads of this id.
    stash_ranges.erase(id);

    // A size that is no whole number of blocks: refused, file kept.
    ASSERT_TRUE(base::WriteStringToFile(std::string(4097, 'a'), path));
    {
        LogCapture log;
        EXPECT_EQ(LoadStash(params_, id, true, nullptr, params_.buffer, false), -1);
        EXPECT_TRUE(log.Has(path + " size 4097 not multiple of block size 4096"));
    }
    // Unlike a hash mismatch, a bad size leaves the file in place.
    EXPECT_TRUE(Exists(path));
}

// A stash of more than one read piece is hashed while it is read: the same
// bytes and verdicts as for a small one, a wrong last block caught, and an
// empty stash checked against the hash of nothing.
TEST_F(StashTest, LargeAndEmptyStashesVerify) {
    std::string blocks = SomeBytes(300 * 4096, 23);
    std::string id = Sha1Of(blocks);
    ASSERT_EQ(WriteStash(params_.stash_base, id, 300, Bytes(blocks), false, nullptr), 0);
    uint32_t n = 0;
    ASSERT_EQ(LoadStash(params_, id, true, &n, params_.buffer, false), 0);
    EXPECT_EQ(n, 300u);
    EXPECT_EQ(std::string(params_.buffer.begin(), params_.buffer.begin() + blocks.size()), blocks);

    std::string path = GetStashFileName(params_.stash_base, id, "");
    std::string bad = blocks;
    // Flips one bit of the very last byte. The size stays right, so only a hash that covers the
    // final piece can notice.
    bad[bad.size() - 1] ^= 1;
    ASSERT_TRUE(base::WriteStringToFile(bad, path));
    {
        LogCapture log;
        EXPECT_EQ(LoadStash(params_, id, true, nullptr, params_.buffer, false), -1);
        EXPECT_TRUE(log.Has("failed to verify blocks (expected " + id + ", read " + Sha1Of(bad) + ")"));
        EXPECT_TRUE(log.Has("unexpected contents in " + path));
    }
    EXPECT_FALSE(Exists(path));

    std::string empty_id = Sha1Of("");
    std::string empty_path = GetStashFileName(params_.stash_base, empty_id, "");
    ASSERT_TRUE(base::WriteStringToFile("", empty_path));
    // A value other than 0, so that the check below proves LoadStash stored the count.
    n = 7;
    EXPECT_EQ(LoadStash(params_, empty_id, true, &n, params_.buffer, false), 0);
    EXPECT_EQ(n, 0u);
    std::string other = Sha1Of("x");
    ASSERT_TRUE(base::WriteStringToFile("", GetStashFileName(params_.stash_base, other, "")));
    LogCapture log;
    EXPECT_EQ(LoadStash(params_, other, true, nullptr, params_.buffer, false), -1);
    EXPECT_TRUE(log.Has("failed to verify blocks (expected " + other + ", read " + empty_id + ")"));
}

TEST_F(StashTest, MissingStashDiagnostics) {
    std::string id = Sha1Of("nothing");
    {
        LogCapture log;
        EXPECT_EQ(LoadStash(params_, id, true, nullptr, params_.buffer, false), -1);
        EXPECT_TRUE(log.Lines().empty());
    }
    {
        LogCapture log;
        EXPECT_EQ(LoadStash(params_, id, true, nullptr, params_.buffer, true), -1);
        // Only the start is compared, as the end of the line depends on the system's error text.
        EXPECT_TRUE(log.HasPrefix("stat \"" + GetStashFileName(params_.stash_base, id, "") + "\" failed"));
        EXPECT_TRUE(log.Has("No stash saved for id: " + id));
    }
    {
        // Known source: its blocks are read from the device and listed.
        stash_ranges[id] = RangeSet::Parse("4,5,6,2,3");
        LogCapture log;
        // Still -1: listing the source blocks is a diagnosis and does not stand in for the stash.
        EXPECT_EQ(LoadStash(params_, id, true, nullptr, params_.buffer, true), -1);
        EXPECT_TRUE(log.Has("print hash in hex for source blocks in missing stash: " + id));
        // "4,5,6,2,3" is four numbers giving [5, 6) and [2, 3), so blocks 5 and 2 are read through
        // params_.fd.
        EXPECT_TRUE(log.Has("  block number: 5, SHA-1: " + Sha1Of(contents_.substr(5 * 4096, 4096))));
        EXPECT_TRUE(log.Has("  block number: 2, SHA-1: " + Sha1Of(contents_.substr(2 * 4096, 4096))));
        stash_ranges.erase(id);
    }
}

TEST_F(StashTest, ReuseRemovesPartialFilesAndDeleteRemovesAll) {
    std::string blocks = contents_.substr(0, 2 * 4096);
    std::string id = Sha1Of(blocks);
    ASSERT_EQ(WriteStash(params_.stash_base, id, 2, Bytes(blocks), false, nullptr), 0);
    // Looks like what a write cut off before its rename leaves behind. Reuse must drop it yet keep
    // the finished stash beside it.
    std::string partial = GetStashFileName(params_.stash_base, Sha1Of("x"), ".partial");
    ASSERT_TRUE(base::WriteStringToFile("half", partial));
    std::string base;
    EXPECT_EQ(CreateStash(3, "/dev/block/by-name/system", base), 0);
    EXPECT_FALSE(Exists(partial));
    EXPECT_TRUE(Exists(GetStashFileName(base, id, "")));

    {
        LogCapture log;
        DeleteStash(base);
        EXPECT_TRUE(log.Has("deleting stash " + base));
    }
    EXPECT_FALSE(Exists(Dir()));
    {
        LogCapture log;
        DeleteStash(base);  // gone already: only the first line
        EXPECT_EQ(log.Lines(), std::vector<std::string>{"deleting stash " + base});
    }
    int calls = 0;
    // A folder that is gone counts as empty: the callback is not called.
    EnumerateStash(Dir(), [&calls](const std::string&) { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST(VerifyBlocksTest, HashTextAndMismatch) {
    ByteBuffer buf(8192, 7);
    // With a count of 0 the buffer's 8192 bytes are ignored and the hash is that of no bytes at
    // all.
    EXPECT_EQ(VerifyBlocks("da39a3ee5e6b4b0d3255bfef95601890afd80709", buf, 0, true), 0);
    std::string two = Sha1Of(std::string(8192, 7));
    EXPECT_EQ(VerifyBlocks(two, buf, 2, true), 0);
    std::string upper = two;
    for (char& c : upper) c = static_cast<char>(toupper(c));
    LogCapture log;
    // The comparison is by exact text, so the right digest in capitals still fails.
    EXPECT_EQ(VerifyBlocks(upper, buf, 2, true), -1);
    EXPECT_TRUE(log.Has("failed to verify blocks (expected " + upper + ", read " + two + ")"));
    EXPECT_EQ(VerifyBlocks(two, buf, 1, false), -1);
    EXPECT_EQ(VerifyBlocks(two, buf, 3, false), -1);  // past the buffer
}

}  // namespace

namespace {

// The hashing reads give what reading first and hashing after gives: over
// pieces of more than one read, over ranges out of order, and at a device
// that ends inside the set (the hashed read fails as ReadBlocks does, with
// its log line; the quiet one fails without a line).
TEST(HashedReadTest, SameBytesSameHashSameFailures) {
    TempTree tmp;
    std::string dev = tmp.path() + "/d";
    std::string contents = SomeBytes(700 * 4096, 22);
    ASSERT_TRUE(base::WriteStringToFile(contents, dev));
    base::unique_fd fd(open(dev.c_str(), O_RDONLY));
    // A single block; then 600 blocks with the later half of the device first; then the lone
    // blocks 5, 3 and 600. Hashing in device order instead of range order would give another
    // digest for the last two.
    for (const char* text : {"2,0,1", "4,400,700,0,300", "6,5,6,3,4,600,601"}) {
        SCOPED_TRACE(text);
        RangeSet set = RangeSet::Parse(text);
        ByteBuffer plain, hashed;
        ASSERT_EQ(ReadBlocks(set, plain, fd.get()), 0);
        std::string digest;
        ASSERT_EQ(ReadBlocksHashed(set, hashed, fd.get(), &digest), 0);
        EXPECT_TRUE(plain == hashed);
        // Cut to set.bytes() because a buffer may be larger than the set it was filled from.
        std::string expected = Sha1Of(std::string(plain.begin(), plain.begin() + set.bytes()));
        EXPECT_EQ(digest, expected);
        EXPECT_EQ(HashBlocksQuietly(set, fd.get()), expected);
        EXPECT_EQ(VerifyDigest(expected, digest, true), 0);
    }
    // The device has blocks 0 to 699. The first range reads fully, and [699, 701) runs one block
    // past the end, so the failure comes after good data has already been hashed.
    RangeSet past = RangeSet::Parse("4,0,300,699,701");
    ByteBuffer buf;
    std::string digest = "untouched";
    {
        LogCapture log;
        EXPECT_EQ(ReadBlocksHashed(past, buf, fd.get(), &digest), -1);
        // The digest is stored only on success; a partial hash never reaches the caller.
        EXPECT_EQ(digest, "untouched");
        EXPECT_TRUE(log.Has("read reached unexpected EOF."));
    }
    LogCapture log;
    EXPECT_EQ(HashBlocksQuietly(past, fd.get()), "");
    EXPECT_TRUE(log.Lines().empty());
    // digest still holds its starting text, which shows that VerifyDigest compares and logs
    // whatever text it is given, without checking its form.
    EXPECT_EQ(VerifyDigest(std::string(40, '0'), digest, true), -1);
    EXPECT_TRUE(log.Has("failed to verify blocks (expected " + std::string(40, '0') + ", read untouched)"));
}

}  // namespace
