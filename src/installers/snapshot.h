// The compiled-cache snapshot ("generate pack"): a copy of /data/dalvik-cache
// kept on the update medium as generate/dalcheckfile.bin, built by the
// make_updates word and restored by the content pass onto a device whose
// list.app has the same checksum.
//
// Pack: a 48-byte header, then records back to back to the end of the file;
// all integers little-endian u32.  File record: marker, the entry's status in
// the 32-bit ARM stat64 layout (104 bytes), path length n, n path bytes (no
// NUL), data length m, m data bytes.  Directory record: marker, status, n,
// path.  Checksums are sums of little-endian u32 words, a last group of 1 to
// 3 bytes padded with zeros.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

constexpr uint32_t kPackFileMarker = 0x292A2628;
constexpr uint32_t kPackDirMarker = 0x292A2A28;
constexpr size_t kPackHeaderSize = 48;
constexpr size_t kPackStatusSize = 104;
// A file record's path leaves room for ".tmp" in 356 bytes; a directory
// record's path fits 512.
constexpr size_t kPackFilePathMax = 351;
constexpr size_t kPackDirPathMax = 511;
// Data moves through one work buffer in pieces of this size (the few extra
// bytes give the padded last word room).
constexpr size_t kPackPiece = 0x400000;
constexpr size_t kPackWorkBufferSize = kPackPiece + 8;

constexpr const char kDalvikCache[] = "/data/dalvik-cache";
constexpr const char kGenerateFolder[] = "generate";
constexpr const char kDalPackName[] = "dalcheckfile.bin";
constexpr const char kExtPackName[] = "extappfile.bin";

// The running word checksum of a byte stream, fed in pieces of any length.
class WordSum {
public:
    void add(const uint8_t* data, size_t n);
    uint32_t value() const { return sum_; }

private:
    uint32_t sum_ = 0;
    unsigned phase_ = 0;  // position of the next byte within its word
};
uint32_t word_checksum(const uint8_t* data, size_t n);

struct GeneratePackHeader {
    uint32_t list_checksum = 0;  // of /oem/app/list.app on the building device
    uint32_t body_checksum = 0;  // of the bytes from offset 48 to the end
    uint32_t size_kb = 0;        // of /data/dalvik-cache
    uint32_t size_kb2 = 0;       // the same again
};
void encode_pack_header(const GeneratePackHeader& h, uint8_t out[kPackHeaderSize]);
GeneratePackHeader decode_pack_header(const uint8_t in[kPackHeaderSize]);

// The status block, field by field in the device's layout whatever this
// host's struct stat is, so that every build writes the same bytes.
void encode_pack_status(const struct stat& st, uint8_t out[kPackStatusSize]);
struct PackStatus {
    uint32_t mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
};
PackStatus decode_pack_status(const uint8_t in[kPackStatusSize]);

// Checksum of a path: a regular file adds its word checksum (1 when stat
// fails or gives size 0, nothing when it cannot be read), a directory the
// checksums of its entries.  0 after "checksum stat exit " or "checksum
// alloc exit ".
uint32_t checksum(const char* path);
uint32_t dir_checksum(const char* path, uint8_t* work);
uint32_t file_checksum(const char* path, uint8_t* work);

// Writes the pack's body through the work buffer, summing what it writes;
// the first failed write is kept and stops all later writing.
class PackWriter {
public:
    PackWriter(int fd, uint8_t* work) : fd_(fd), buf_(work) {}
    bool put(const void* data, size_t n);
    bool put_u32(uint32_t v);
    // Appends up to `n` bytes read from `src` (fewer at its end); the count
    // read, or -1 when the read failed.
    ssize_t put_from(int src, size_t n);
    bool flush();
    bool failed() const { return failed_; }
    uint32_t sum() const { return sum_.value(); }

private:
    bool room(size_t n);
    int fd_;
    uint8_t* buf_;
    size_t used_ = 0;
    bool failed_ = false;
    WordSum sum_;
};

// Appends a record for every non-directory entry below `directory` and
// returns the body's checksum (0 when no work buffer could be had).
uint32_t pack_dir(const char* directory, int pack_fd, bool* write_failed);
int seek_dir_packagefile(const char* path, PackWriter* pack);
int package_onefile(const char* path, PackWriter* pack, const struct stat& status);

bool isBootCompleted();
// 0 when the zip's update script names this device's build, else -1.
int CheckRightPackage(const char* zip);
// The make_updates builder; 0 built, 1 refused or failed.  With a recovery
// version of 99 or less it never returns.
int qmv_make_updates(const char* zip);

// Restore.
//
// Reads a pack's records.  Every length is checked against what remains of
// the file before it is used; a record that does not fit fails.
struct PackRecord {
    uint32_t marker = 0;
    uint8_t status[kPackStatusSize] = {};
    char path[kPackDirPathMax + 1] = {};
    uint32_t path_length = 0;
    uint32_t data_length = 0;  // file records
};
class PackReader {
public:
    // `size` is the file's length; the stream stands at `offset`.
    PackReader(FILE* f, uint64_t size, uint64_t offset) : f_(f), size_(size), pos_(offset) {}
    // False at the end of the file (or a short marker).
    bool next_marker(uint32_t* marker);
    // The rest of a record after its marker, up to its data; false on a short
    // read, a path over the record's limit or holding a NUL, or data longer
    // than what remains.
    bool read_head(uint32_t marker, PackRecord* r);
    // Up to `n` bytes of the data into `buf`; the count, 0 at an early end.
    size_t read_data(uint8_t* buf, size_t n);
    uint64_t remaining() const { return size_ - pos_; }

private:
    bool read_exact(void* buf, size_t n);
    FILE* f_;
    uint64_t size_;
    uint64_t pos_;
};

// True when a record may be written at `path`: absolute, below "/data/",
// with no "." or ".." part (symbolic-link parents are checked on the disk).
bool restore_path_allowed(const char* path);
// True when no existing folder on the way to `path` is a symbolic link.
bool restore_parents_real(const char* path);

int CheckAndCopyGenerate();
int check_mkfiles();
int unpack_generatefile();
int uppackage_onefile(PackReader* pack, uint8_t* work);
int uppackage_onedir(PackReader* pack);
void changefile_context(const char* path, const PackStatus& status);
