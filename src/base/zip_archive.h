// Reading zip archives: open a path, a descriptor or a memory region, find
// entries by name or walk them, extract an entry into memory, a descriptor
// or a sink, its CRC-32 checked.  Built on zlib's minizip; results are 0 or
// one of the negative codes below (ErrorCodeString gives the text).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>

namespace base {

// Error codes of the reader.
enum ZipError : int32_t {
    kIterationEnd = -1,
    kZlibError = -2,
    kInvalidFile = -3,
    kInvalidHandle = -4,
    kDuplicateEntry = -5,
    kEmptyArchive = -6,
    kEntryNotFound = -7,
    kInvalidOffset = -8,
    kInconsistentInformation = -9,
    kInvalidEntryName = -10,
    kIoError = -11,
    kMmapFailed = -12,
    kAllocationFailed = -13,
};

// A sink for extracted bytes, handed one piece at a time in order.
class Writer {
  public:
    virtual ~Writer() = default;
    // True when the sink took all `buf_size` bytes.
    virtual bool Append(uint8_t* buf, size_t buf_size) = 0;

  protected:
    Writer() = default;
};

// Writes into a descriptor (not owned) at its current offset, never more
// than the declared length.  Its failures are logged under the tag
// "ziparchive" at WARNING.
class FileWriter : public Writer {
  public:
    // Preallocates `length` bytes at the current offset and, unless fd is a
    // block device, sets the file's size to offset + length; null on failure.
    static std::unique_ptr<FileWriter> Create(int fd, uint64_t length);
    bool Append(uint8_t* buf, size_t buf_size) override;

  private:
    FileWriter(int fd, uint64_t declared_length) : fd_(fd), declared_length_(declared_length) {}
    int fd_;
    uint64_t declared_length_;
    uint64_t total_written_ = 0;
};

using ProcessCallback = bool (*)(const uint8_t* data, size_t size, void* cookie);

// Hands every piece to a callback; its false stops the extraction.
class ProcessWriter : public Writer {
  public:
    ProcessWriter(ProcessCallback callback, void* cookie) : callback_(callback), cookie_(cookie) {}
    bool Append(uint8_t* buf, size_t buf_size) override { return callback_(buf, buf_size, cookie_); }

  private:
    ProcessCallback callback_;
    void* cookie_;
};

}  // namespace base

struct ZipArchive;
typedef ZipArchive* ZipArchiveHandle;

struct ZipEntry {
    uint16_t method = 0;  // kCompressStored or kCompressDeflated
    uint32_t mod_time = 0;  // MS-DOS date (high half) and time (low half)
    bool has_data_descriptor = false;
    uint32_t crc32 = 0;
    uint64_t compressed_length = 0;
    uint64_t uncompressed_length = 0;
    // The mode bits (type included) of an archive made on Unix, else 0777.
    uint32_t unix_mode = 0;

    // Which entry of its archive this is (the reader's own).
    size_t index = static_cast<size_t>(-1);
};

constexpr uint16_t kCompressStored = 0;
constexpr uint16_t kCompressDeflated = 8;

// Every open fills *handle, also on failure: CloseArchive it in both cases.
int32_t OpenArchive(const char* fileName, ZipArchiveHandle* handle);
// With assume_ownership the descriptor is closed by CloseArchive.
int32_t OpenArchiveFd(int fd, const char* debugFileName, ZipArchiveHandle* handle,
                      bool assume_ownership = true);
// The region must stay mapped until CloseArchive.
int32_t OpenArchiveFromMemory(const void* address, size_t length, const char* debugFileName,
                              ZipArchiveHandle* handle);
void CloseArchive(ZipArchiveHandle handle);

int32_t FindEntry(const ZipArchiveHandle handle, std::string_view entryName, ZipEntry* data);

// Walks the entries in central-directory order, only those whose names
// begin with the prefix and end with the suffix.  Next gives 0 per entry,
// then kIterationEnd.
int32_t StartIteration(ZipArchiveHandle handle, void** cookie_ptr,
                       std::string_view optional_prefix = "", std::string_view optional_suffix = "");
int32_t Next(void* cookie, ZipEntry* data, std::string* name);
void EndIteration(void* cookie);

// `size` must hold the whole entry.
int32_t ExtractToMemory(ZipArchiveHandle handle, ZipEntry* entry, uint8_t* begin, size_t size);
// Into fd at its current offset, through a base::FileWriter.
int32_t ExtractEntryToFile(ZipArchiveHandle handle, ZipEntry* entry, int fd);
int32_t ExtractToWriter(ZipArchiveHandle handle, ZipEntry* entry, base::Writer* writer);
using ProcessZipEntryFunction = base::ProcessCallback;
int32_t ProcessZipEntryContents(ZipArchiveHandle handle, ZipEntry* entry,
                                ProcessZipEntryFunction func, void* cookie);

const char* ErrorCodeString(int32_t error_code);
