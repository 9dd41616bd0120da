/*
 * Runs the zip reader over archives made by outside tools, over sound archives with a few bytes
 * changed and over files that are no archive. The tests build their inputs in the fixture's
 * directory, then compare result codes, extracted bytes and log text with what is expected.
 * Archive opens a zip in one of three ways and closes it at the end of its scope. LogLines
 * replaces the process's logger while it lives, so a test declares it before the calls whose
 * messages it checks. The damaged inputs are made by patching header fields and data at offsets
 * the zip format fixes.
 */
#include "base/zip_archive.h"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/logging.h"
#include "base/zip_testing.h"

namespace {

using base::testing::ZipEntries;
using namespace base;  // the reader's result codes

// The same seed gives the same bytes on every run, since the standard fixes the output of mt19937.
// Each character keeps the low byte of one 32-bit draw.
std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

// Lines the reader logs, for the checks of its warnings.
class LogLines {
  public:
    LogLines() {
        // The lambda holds `this`, so the object must stay where it was built until the destructor
        // puts the old logger back. A line is kept as "tag: message", the form the expected texts
        // use.
        old_ = base::SetLogger([this](base::LogId, base::LogSeverity, const char* tag, const char*,
                                      unsigned int, const char* message) {
            lines_.push_back(std::string(tag) + ": " + message);
        });
    }
    ~LogLines() { base::SetLogger(std::move(old_)); }
    // Matches any part of a line, so a test can leave out the rest of a message.
    bool Has(const std::string& text) const {
        for (const std::string& l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::string All() const {
        std::string s;
        for (const std::string& l : lines_) s += l + "\n";
        return s;
    }

  private:
    std::vector<std::string> lines_;
    // The logger that was in place before, restored by the destructor; nested LogLines must
    // therefore end in reverse order.
    base::LogFunction old_;
};

// An archive, open (by path, by descriptor or from a mapping) for one test.
class Archive {
  public:
    enum How { kPath, kFd, kMemory };
    // Never asserts, as a failed open is a result some tests want; they check `result` before
    // using the handle.
    Archive(const std::string& path, How how) {
        if (how == kPath) {
            result = OpenArchive(path.c_str(), &handle);
            return;
        }
        int fd = open(path.c_str(), O_RDONLY);
        if (how == kFd) {
            // The reader owns the descriptor here by the default of assume_ownership, so it is not
            // closed in this class.
            result = OpenArchiveFd(fd, path.c_str(), &handle);
            return;
        }
        struct stat st;
        fstat(fd, &st);
        size_ = static_cast<size_t>(st.st_size);
        // An empty file gets no mapping, because mmap refuses a length of 0. The reader is then
        // called with MAP_FAILED and length 0, and the destructor must not unmap that address.
        map_ = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        // The mapping stays valid without the descriptor.
        close(fd);
        result = OpenArchiveFromMemory(map_, size_, path.c_str(), &handle);
    }
    ~Archive() {
        // Runs after a failed open too, since the handle is filled in then as well. It must come
        // before munmap, because the reader may use the region until it is closed.
        CloseArchive(handle);
        if (map_ != nullptr && map_ != MAP_FAILED) munmap(map_, size_);
    }
    int32_t result;
    ZipArchiveHandle handle = nullptr;

  private:
    void* map_ = nullptr;
    size_t size_ = 0;
};

// GoogleTest builds a new fixture for each test, so every test has its own dir_.
class ZipReader : public ::testing::Test {
  protected:
    std::string Path(const std::string& name) { return std::string(dir_.path) + "/" + name; }
    TemporaryDir dir_;
};

// One way of making an archive, with what the reader should then report about its entries.
struct Producer {
    const char* name;
    bool (*make)(const std::string&, const ZipEntries&, const std::string&);
    const char* options;
    bool stored;          // every file entry stored, none deflated
    bool descriptors;     // every file entry has a data descriptor
};

// The flags follow the options: rows with "stored" set `stored`, rows with "stream" set
// `descriptors`. A new row must keep to this, or the method and descriptor checks fail.
const Producer kProducers[] = {
    {"python", base::testing::MakeZipWithPython, "", false, false},
    {"python stored", base::testing::MakeZipWithPython, "stored", true, false},
    {"python zip64", base::testing::MakeZipWithPython, "zip64", false, false},
    {"python stream", base::testing::MakeZipWithPython, "stream", false, true},
    {"python comment", base::testing::MakeZipWithPython, "comment,stored", true, false},
    {"zip", base::testing::MakeZipWithZip, "", false, false},
    {"zip -0", base::testing::MakeZipWithZip, "stored", true, false},
    {"zip -fz", base::testing::MakeZipWithZip, "zip64", false, false},
    {"zip stream", base::testing::MakeZipWithZip, "stream", false, true},
    {"python zip64 stream", base::testing::MakeZipWithPython, "zip64,stream", false, true},
    {"zip comment", base::testing::MakeZipWithZip, "comment", false, false},
};

// Keeps the pieces apart, so that the size of each can be checked as well as the joined data.
bool Collect(const uint8_t* data, size_t size, void* cookie) {
    auto* pieces = static_cast<std::vector<std::string>*>(cookie);
    pieces->emplace_back(reinterpret_cast<const char*>(data), size);
    return true;
}

// Opens each producer's archive in all three ways, and extracts every entry to memory, through a
// callback and into a file. The entries include an empty file and a directory, for which
// extraction must succeed with no bytes.
TEST_F(ZipReader, ReadsWhatOutsideWritersMade) {
    const ZipEntries entries = {
        {"a.txt", std::string(3000, 'a') + "tail\n"},
        {"empty", ""},
        {"lib/", ""},
        {"lib/arm/libx.so", RandomBytes(100000, 1)},  // more than one piece of 32 KiB
        {"lib/arm/liby.so", "y"},
    };
    for (const Producer& p : kProducers) {
        SCOPED_TRACE(p.name);
        std::string zip = Path(std::string(p.name) + ".zip");
        // "python zip64 stream" thus becomes python_zip64_stream.zip.
        for (char& c : zip) c = c == ' ' ? '_' : c;
        ASSERT_TRUE(p.make(zip, entries, p.options));
        for (Archive::How how : {Archive::kPath, Archive::kFd, Archive::kMemory}) {
            SCOPED_TRACE(how);
            Archive a(zip, how);
            ASSERT_EQ(a.result, 0) << ErrorCodeString(a.result);
            for (const auto& [name, data] : entries) {
                SCOPED_TRACE(name);
                ZipEntry e;
                ASSERT_EQ(FindEntry(a.handle, name, &e), 0);
                EXPECT_EQ(e.uncompressed_length, data.size());
                bool file = name.back() != '/';
                // Of these entries a.txt, with 3005 bytes, and libx.so, with 100000, are over the
                // limit; liby.so, with a single byte, is not.
                if (file && data.size() > 100) {  // zip stores what deflate cannot shrink
                    EXPECT_EQ(e.method, p.stored ? kCompressStored : kCompressDeflated);
                    EXPECT_EQ(e.has_data_descriptor, p.descriptors);
                }
                // These are the permissions the producers must have recorded, 0644 for files and
                // 0755 for directories. The file type is compared separately on the next line.
                EXPECT_EQ(e.unix_mode & 0777, file ? 0644u : 0755u);
                EXPECT_EQ((e.unix_mode & S_IFMT), file ? S_IFREG : S_IFDIR);

                std::string got(data.size(), '\0');
                EXPECT_EQ(ExtractToMemory(a.handle, &e, reinterpret_cast<uint8_t*>(got.data()),
                                          got.size()), 0);
                EXPECT_TRUE(got == data);

                std::vector<std::string> pieces;
                EXPECT_EQ(ProcessZipEntryContents(a.handle, &e, Collect, &pieces), 0);
                std::string joined;
                for (const std::string& piece : pieces) {
                    // The 100000 bytes of libx.so need at least four pieces, as three hold no more
                    // than 98304.
                    EXPECT_LE(piece.size(), 32768u);
                    joined += piece;
                }
                EXPECT_TRUE(joined == data);

                // Into a descriptor at its offset, the file sized to match.
                base::unique_fd out(open(Path("out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
                // Leaves the offset at 4, so extraction must start there and keep the first bytes.
                // For a.txt the file ends up 4 + 3005 = 3009 bytes long; O_TRUNC clears what the
                // previous entry left.
                ASSERT_TRUE(base::WriteStringToFd("head", out));
                EXPECT_EQ(ExtractEntryToFile(a.handle, &e, out), 0);
                std::string written;
                ASSERT_TRUE(base::ReadFileToString(Path("out"), &written));
                EXPECT_TRUE(written == "head" + data);
            }
            ZipEntry e;
            // Only "lib/" is an entry: a name must match whole, slash included. An empty name has
            // a code of its own, not the one for a missing entry.
            EXPECT_EQ(FindEntry(a.handle, "lib", &e), kEntryNotFound);
            EXPECT_EQ(FindEntry(a.handle, "", &e), kInvalidEntryName);
        }
    }
}

TEST_F(ZipReader, IterationInOrderByPrefixAndSuffix) {
    std::string zip = Path("it.zip");
    ASSERT_TRUE(base::testing::MakeZipWithZip(
        zip, {{"lib/a.so", "1"}, {"assets/x", "2"}, {"lib/b.txt", "3"}, {"lib/c.so", "4"}, {"libd.so", "5"}}));
    Archive a(zip, Archive::kMemory);
    ASSERT_EQ(a.result, 0);
    // Collects the names one walk yields. Next is called once more after the end, to show that the
    // end is reported again and not only once.
    auto walk = [&](std::string_view prefix, std::string_view suffix) {
        void* cookie = nullptr;
        EXPECT_EQ(StartIteration(a.handle, &cookie, prefix, suffix), 0);
        std::vector<std::string> names;
        ZipEntry e;
        std::string name;
        int32_t r;
        while ((r = Next(cookie, &e, &name)) == 0) names.push_back(name);
        EXPECT_EQ(r, kIterationEnd);
        EXPECT_EQ(Next(cookie, &e, &name), kIterationEnd);
        EndIteration(cookie);
        return names;
    };
    using Names = std::vector<std::string>;
    // The expected order is that of the archive, not alphabetical: assets/x stays second.
    EXPECT_EQ(walk("", ""), (Names{"lib/a.so", "assets/x", "lib/b.txt", "lib/c.so", "libd.so"}));
    EXPECT_EQ(walk("lib/", ""), (Names{"lib/a.so", "lib/b.txt", "lib/c.so"}));
    // Without the slash the prefix also takes in libd.so, which the walk before left out.
    EXPECT_EQ(walk("lib", ".so"), (Names{"lib/a.so", "lib/c.so", "libd.so"}));
    // The name has 7 characters, while prefix and suffix together need 7 + 3 = 10.
    EXPECT_EQ(walk("libd.so", ".so"), Names{}) << "prefix and suffix must not overlap";
    EXPECT_EQ(walk("none", ""), Names{});
}

// Each input is opened by path and from memory, and both must give the same code. The text is 16
// bytes, shorter than the 22 an end record takes; the "empty" case is exactly such a record, 4
// bytes of signature and 18 zeros.
TEST_F(ZipReader, RefusesWhatIsNoArchive) {
    LogLines log;
    const struct {
        const char* name;
        std::string bytes;
        int32_t result;
    } cases[] = {
        {"text", "not a zip at all", kInvalidFile},
        {"nothing", "", kInvalidFile},
        // An end record alone: a valid archive without entries.
        {"empty", std::string("PK\5\6", 4) + std::string(18, '\0'), kEmptyArchive},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(base::WriteStringToFile(c.bytes, Path(c.name)));
        for (Archive::How how : {Archive::kPath, Archive::kMemory}) {
            Archive a(Path(c.name), how);
            EXPECT_EQ(a.result, c.result) << ErrorCodeString(a.result);
        }
    }
    ZipArchiveHandle h = nullptr;
    EXPECT_EQ(OpenArchive(Path("missing").c_str(), &h), kIoError);
    // Needed although the open failed, as `h` was filled in and is used again below.
    CloseArchive(h);
    EXPECT_TRUE(log.Has("ziparchive: Unable to open '" + Path("missing") + "': No such file or directory"))
        << log.All();
    ASSERT_EQ(mkdir(Path("folder").c_str(), 0755), 0);
    // Opening a directory read-only succeeds, so the refusal has to come from the reader.
    int fd = open(Path("folder").c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(OpenArchiveFd(fd, "folder", &h), kInvalidFile);
    CloseArchive(h);
    // Must follow CloseArchive directly: a descriptor opened in between could get the same number
    // and make fcntl succeed.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "an owned descriptor is closed also after a failure";
}

// Byte offset of the n-th occurrence of a signature.
size_t Find(const std::string& s, const char* sig, int n = 0) {
    // Compares four bytes, so `sig` must have that many. The result is npos when there are fewer
    // than n + 1 matches; callers use it as an offset without checking, so the signature must be
    // there.
    size_t at = s.find(sig, 0, 4);
    while (n-- > 0 && at != std::string::npos) at = s.find(sig, at + 1, 4);
    return at;
}

// Writes the low byte first, as zip headers store numbers: 45010, or 0xAFD2, becomes D2 AF 00 00.
// The string must already reach to at + 3.
void Put32(std::string* s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) (*s)[at + i] = static_cast<char>(v >> (8 * i));
}

// Builds one damaged archive per case from two sound ones, then checks that the failure is
// reported and nothing is written past the buffer. In the stored archive "s" and "d" hold the same
// 45000 bytes.
TEST_F(ZipReader, DamagedEntriesFailAndNeverOverrun) {
    const std::string data = std::string(5000, 'q') + RandomBytes(40000, 2);
    std::string zip = Path("good.zip");
    ASSERT_TRUE(base::testing::MakeZipWithPython(zip, {{"s", data}, {"d", data}}, "stored"));
    std::string good;
    ASSERT_TRUE(base::ReadFileToString(zip, &good));
    ASSERT_TRUE(base::testing::MakeZipWithPython(Path("deflated.zip"), {{"d", data}}));
    std::string deflated;
    ASSERT_TRUE(base::ReadFileToString(Path("deflated.zip"), &deflated));

    const size_t first_data = 30 + 1;  // local header and the name "s"
    std::string flipped = good;
    // Byte 131 of the file is byte 100 of the data, where 'q' becomes 'p'. The headers stay as
    // they were, so only the checksum can show it.
    flipped[first_data + 100] ^= 1;
    std::string bad_inflate = deflated;
    // With a one-letter name the data starts at 31, so this overwrites compressed bytes 9 to 48
    // and leaves the local header alone.
    for (size_t i = 40; i < 80; i++) bad_inflate[i] = '\xff';
    // The central record of "s" says its data is longer (or shorter) than
    // it is; for a stored entry the local one must say the same.
    std::string longer = good, shorter = good;
    size_t central = Find(good, "PK\1\2");
    // Offset 24 holds the uncompressed size and 20 the compressed one. Both get the same value,
    // 45010 here and 44990 below, since a stored entry with two different sizes would be wrong for
    // another reason.
    Put32(&longer, central + 24, static_cast<uint32_t>(data.size() + 10));
    Put32(&longer, central + 20, static_cast<uint32_t>(data.size() + 10));
    Put32(&shorter, central + 24, static_cast<uint32_t>(data.size() - 10));
    Put32(&shorter, central + 20, static_cast<uint32_t>(data.size() - 10));
    // Two central records with one name.
    std::string twice = good;
    // The name starts 46 bytes into a central record and 30 into a local header. Renaming "d" in
    // both leaves the second entry consistent in itself, so the repeated name is the only damage.
    twice[Find(good, "PK\1\2", 1) + 46] = 's';
    twice[Find(good, "PK\3\4", 1) + 30] = 's';

    const struct {
        const char* name;
        // The "cut" row binds this to a temporary from substr, which lives as long as the array
        // because the braces initialize an aggregate.
        const std::string& bytes;
        const char* entry;
        int32_t open_result;
        bool extract_ok;
        const char* logged;
    } cases[] = {
        {"crc", flipped, "s", 0, false, "Zip: crc mismatch in s"},
        {"inflate", bad_inflate, "d", 0, false, nullptr},
        {"longer", longer, "s", 0, false, nullptr},
        {"shorter", shorter, "s", 0, false, nullptr},
        {"duplicate", twice, "s", kDuplicateEntry, false, "Zip: Found duplicate entry s"},
        {"cut", good.substr(0, good.size() - 10), "s", kInvalidFile, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so a message from an earlier one cannot satisfy the check.
        LogLines log;
        ASSERT_TRUE(base::WriteStringToFile(c.bytes, Path(c.name)));
        Archive a(Path(c.name), Archive::kMemory);
        ASSERT_EQ(a.result, c.open_result) << ErrorCodeString(a.result);
        // The archive did not open, so there is no entry to extract; only the log is left to
        // check.
        if (a.result != 0) {
            if (c.logged != nullptr) {
                EXPECT_TRUE(log.Has(c.logged)) << log.All();
            }
            continue;
        }
        ZipEntry e;
        ASSERT_EQ(FindEntry(a.handle, c.entry, &e), 0);
        // A guard after the buffer shows an overrun.
        std::vector<uint8_t> buf(e.uncompressed_length + 64, 0xa5);
        // The reader is told the entry's length only, not the 64 bytes behind it.
        int32_t r = ExtractToMemory(a.handle, &e, buf.data(), e.uncompressed_length);
        EXPECT_NE(r, 0);
        EXPECT_LT(r, 0);
        EXPECT_STRNE(ErrorCodeString(r), "Unknown return code");
        for (size_t i = e.uncompressed_length; i < buf.size(); i++) ASSERT_EQ(buf[i], 0xa5) << i;
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.Has(c.logged)) << log.All();
        }
    }

    // A buffer smaller than the entry is refused, not overrun.
    Archive a(zip, Archive::kMemory);
    ASSERT_EQ(a.result, 0);
    ZipEntry e;
    ASSERT_EQ(FindEntry(a.handle, "d", &e), 0);
    // The entry has 45000 bytes and the stated size is 1000; the 64 bytes after them must keep
    // their fill.
    std::vector<uint8_t> small(1000 + 64, 0xa5);
    EXPECT_NE(ExtractToMemory(a.handle, &e, small.data(), 1000), 0);
    for (size_t i = 1000; i < small.size(); i++) ASSERT_EQ(small[i], 0xa5) << i;
    // A callback's false stops the extraction.
    auto refuse = [](const uint8_t*, size_t, void*) { return false; };
    EXPECT_EQ(ProcessZipEntryContents(a.handle, &e, refuse, nullptr), kIoError);
    // The archive stays usable after failures.
    std::string got(data.size(), '\0');
    // Uses the handle and entry of the two failed calls, so it also shows that each extraction
    // starts from the beginning of the data.
    EXPECT_EQ(ExtractToMemory(a.handle, &e, reinterpret_cast<uint8_t*>(got.data()), got.size()), 0);
    EXPECT_TRUE(got == data);
}

// Covers success, the codes from -1 to -13 and values outside them: -14 is the first below the
// range, and INT32_MIN cannot be negated, which a lookup by index must allow for.
TEST(ZipErrors, EveryCodeHasItsText) {
    const struct {
        int32_t code;
        const char* text;
    } cases[] = {
        {0, "Success"},
        {kIterationEnd, "Iteration ended"},
        {kZlibError, "Zlib error"},
        {kInvalidFile, "Invalid file"},
        {kInvalidHandle, "Invalid handle"},
        {kDuplicateEntry, "Duplicate entries in archive"},
        {kEmptyArchive, "Empty archive"},
        {kEntryNotFound, "Entry not found"},
        {kInvalidOffset, "Invalid offset"},
        {kInconsistentInformation, "Inconsistent information"},
        {kInvalidEntryName, "Invalid entry name"},
        {kIoError, "I/O error"},
        {kMmapFailed, "File mapping failed"},
        {kAllocationFailed, "Allocation failed"},
        {-14, "Unknown return code"},
        {1, "Unknown return code"},
        {INT32_MIN, "Unknown return code"},
    };
    for (const auto& c : cases) EXPECT_STREQ(ErrorCodeString(c.code), c.text) << c.code;
}

}  // namespace
