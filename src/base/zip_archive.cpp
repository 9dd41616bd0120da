/*
 * Reads zip archives through minizip behind handles and result codes. Opening a path, a descriptor
 * or a memory block describes the source, then walks the central directory once into a list of
 * records and an index by name; lookup and iteration use just these tables. Extraction returns to
 * minizip with the stored position, passes the data piece by piece to a Writer and checks length
 * and CRC itself. A handle has one minizip cursor, so two extractions from it must not overlap,
 * and it must outlive the iterations that read its records.
 */
#include "base/zip_archive.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <unordered_map>
#include <vector>

#include <minizip/unzip.h>
#include <zlib.h>

#include "base/file.h"
#include "base/logging.h"
#include "base/zip_io.h"

namespace {

constexpr const char* kTag = "ziparchive";
// The most that one Append call gets from ExtractToWriter.
constexpr size_t kPieceSize = 32768;
constexpr uLong kHostUnix = 3;
constexpr uLong kFlagEncrypted = 0x1;
constexpr uLong kFlagDataDescriptor = 0x8;

// What is kept of one entry. The position lets minizip return to it without a search, and
// entry.index is the record's own place in the list.
struct Record {
    std::string name;
    unz64_file_pos pos;
    ZipEntry entry;
};

// Our texts for our codes; the codes stand for what minizip reported.
const char* const kErrorTexts[] = {
    "Success",
    "Iteration ended",
    "Zlib error",
    "Invalid file",
    "Invalid handle",
    "Duplicate entries in archive",
    "Empty archive",
    "Entry not found",
    "Invalid offset",
    "Inconsistent information",
    "Invalid entry name",
    "I/O error",
    "File mapping failed",
    "Allocation failed",
};

// What a minizip result means in our codes.
int32_t from_minizip(int rc) {
    switch (rc) {
        case UNZ_OK: return 0;
        case UNZ_END_OF_LIST_OF_FILE: return base::kIterationEnd;
        case UNZ_ERRNO: return base::kIoError;
        case UNZ_BADZIPFILE: return base::kInvalidFile;
        case UNZ_CRCERROR: return base::kInconsistentInformation;
        case UNZ_PARAMERROR:
        case UNZ_INTERNALERROR: return base::kInvalidHandle;
        case Z_MEM_ERROR: return base::kAllocationFailed;
        default: return base::kZlibError;  // the inflater's own codes
    }
}

}  // namespace

struct ZipArchive {
    std::string debug_name;
    base::ZipSource source;
    bool owns_fd = false;
    unzFile uf = nullptr;
    std::vector<Record> records;
    // The keys are views into the names held by records, so records must not grow, move or be
    // reordered once this is filled.
    std::unordered_map<std::string_view, size_t> by_name;

    ~ZipArchive() {
        // minizip goes first, while the descriptor it reads through is still open. A borrowed
        // descriptor stays open for its owner.
        if (uf != nullptr) unzClose(uf);
        if (owns_fd && source.fd != -1) close(source.fd);
    }
};

namespace {

// Keeps its own copies of prefix and suffix, since the caller's views may end before the iteration
// does. The archive is only borrowed.
struct IterationState {
    ZipArchiveHandle archive;
    std::string prefix, suffix;
    size_t next = 0;
};

ZipEntry entry_from(const unz_file_info64& info, size_t index) {
    ZipEntry e;
    e.method = static_cast<uint16_t>(info.compression_method);
    e.mod_time = static_cast<uint32_t>(info.dosDate);
    e.has_data_descriptor = (info.flag & kFlagDataDescriptor) != 0;
    e.crc32 = static_cast<uint32_t>(info.crc);
    e.compressed_length = info.compressed_size;
    e.uncompressed_length = info.uncompressed_size;
    // The high byte of the version field names the system that made the entry. With 0x031e it is
    // 3, and attributes of 0x81a40000 give the mode 0x81a4, octal 100644. Entries from other
    // systems have no Unix mode there and get 0777.
    e.unix_mode = (info.version >> 8) == kHostUnix ? static_cast<uint32_t>(info.external_fa >> 16) : 0777;
    e.index = index;
    return e;
}

// Reads n bytes, at most 8, with the lowest first: for 34 12 (hex) the loop starts at the last
// byte and gives 0x1234.
uint64_t le(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

// minizip leaves a size that the central record gives as 0xffffffff
// unread from its zip64 extra field (as Debian's zip -fz writes them); the
// field holds, in this order, the uncompressed and the compressed size, each
// only when its 32-bit field says 0xffffffff.  False when the field is
// missing or too short.
bool apply_zip64_sizes(const std::vector<uint8_t>& extra, unz_file_info64* info) {
    constexpr uint64_t kMax32 = 0xffffffff;
    bool want_u = info->uncompressed_size == kMax32, want_c = info->compressed_size == kMax32;
    if (!want_u && !want_c) return true;
    size_t at = 0;
    // The offset never passes the end of the field, so this subtraction cannot wrap. Each block is
    // a 2-byte id, a 2-byte size and then that many bytes.
    while (extra.size() - at >= 4) {
        uint64_t id = le(&extra[at], 2), size = le(&extra[at + 2], 2);
        at += 4;
        if (size > extra.size() - at) return false;
        if (id == 1) {
            // With both sizes wanted the block needs 16 bytes, and the compressed size is at
            // offset 8. With just the compressed one wanted it needs 8, at offset 0.
            size_t need = (want_u ? 8u : 0u) + (want_c ? 8u : 0u);
            if (size < need) return false;
            if (want_u) info->uncompressed_size = le(&extra[at], 8);
            if (want_c) info->compressed_size = le(&extra[at + (want_u ? 8 : 0)], 8);
            return true;
        }
        at += static_cast<size_t>(size);
    }
    return false;
}

// minizip refuses an archive without entries; it is a valid one, only
// empty: its end record (the last one, its comment reaching the end) says
// there are no entries.
bool is_empty_archive(const base::ZipSource& src) {
    constexpr size_t kEndRecord = 22;
    constexpr size_t kMaxComment = 0xffff;
    if (src.length < kEndRecord) return false;
    // The comment length is a 16-bit number, so the record starts within the last 22 + 65535 =
    // 65557 bytes, and reading more is pointless.
    size_t tail = static_cast<size_t>(std::min<uint64_t>(src.length, kEndRecord + kMaxComment));
    std::vector<uint8_t> buf(tail);
    uint64_t start = src.length - tail;
    if (src.addr != nullptr) {
        memcpy(buf.data(), src.addr + start, tail);
    } else if (!base::ReadFullyAtOffset(src.fd, buf.data(), tail, static_cast<off64_t>(start))) {
        return false;
    }
    // Goes backwards from the last place where a record fits. The test comes before the decrement,
    // so offset 0 is still visited and the unsigned counter ends the loop properly.
    for (size_t at = tail - kEndRecord + 1; at-- > 0;) {
        const uint8_t* p = buf.data() + at;
        if (p[0] != 'P' || p[1] != 'K' || p[2] != 5 || p[3] != 6) continue;
        size_t comment = p[20] | (p[21] << 8);
        // The signature may also occur by chance inside a comment. A match counts only if its
        // comment ends exactly at the end: in a tail of 30 bytes, offset 3 with a comment of 5
        // gives 3 + 22 + 5 = 30.
        if (at + kEndRecord + comment != tail) continue;
        return (p[8] | p[9] | p[10] | p[11]) == 0;  // entries on this disk and in all
    }
    return false;
}

// Reads the central directory once: every entry's name, place and record.
int32_t index_archive(ZipArchive* za) {
    // On failure, whatever was collected stays in the archive object and is freed with it by
    // CloseArchive.
    zlib_filefunc64_def functions;
    base::FillZipSourceFunctions(&functions, &za->source);
    za->uf = unzOpen2_64(za->debug_name.c_str(), &functions);
    if (za->uf == nullptr) {
        if (is_empty_archive(za->source)) return base::kEmptyArchive;
        base::LogPrint(base::WARNING, kTag, "Zip: %s is not a readable zip archive", za->debug_name.c_str());
        return base::kInvalidFile;
    }
    unz_global_info64 global;
    if (unzGetGlobalInfo64(za->uf, &global) != UNZ_OK) return base::kInvalidFile;
    if (global.number_entry == 0) return base::kEmptyArchive;
    // Each central record takes at least 46 bytes: a larger count is a lie
    // that must not size an allocation.
    if (global.number_entry > za->source.length / 46) return base::kInvalidFile;
    // Allocation failures become a result code here, so that callers need not expect an exception
    // from the vectors, strings and map filled below.
    try {
        za->records.reserve(static_cast<size_t>(global.number_entry));
        int rc = unzGoToFirstFile(za->uf);
        while (rc == UNZ_OK) {
            unz_file_info64 info;
            // The first call passes no buffers and just learns the lengths of name and extra
            // field; the second one fills buffers of these sizes.
            rc = unzGetCurrentFileInfo64(za->uf, &info, nullptr, 0, nullptr, 0, nullptr, 0);
            if (rc != UNZ_OK) break;
            // One byte more, for the NUL that minizip adds when there is room.
            std::vector<char> name(info.size_filename + 1);
            std::vector<uint8_t> extra(info.size_file_extra);
            rc = unzGetCurrentFileInfo64(za->uf, &info, name.data(), static_cast<uLong>(name.size()),
                                         extra.data(), static_cast<uLong>(extra.size()), nullptr, 0);
            if (rc != UNZ_OK) break;
            Record r;
            r.name.assign(name.data(), info.size_filename);
            // A NUL inside the name would make it look shorter to code that uses c_str(), such as
            // the warnings here, so the archive is refused.
            if (r.name.empty() || r.name.find('\0') != std::string::npos) return base::kInvalidEntryName;
            // Must be asked while the cursor is on this entry, before the step to the next one.
            if (unzGetFilePos64(za->uf, &r.pos) != UNZ_OK) return base::kInvalidFile;
            if (!apply_zip64_sizes(extra, &info)) return base::kInvalidFile;
            // The size before the push_back is the index that this record is about to get.
            r.entry = entry_from(info, za->records.size());
            za->records.push_back(std::move(r));
            rc = unzGoToNextFile(za->uf);
        }
        // The loop also ends on errors; the end of the list is the one good way out.
        if (rc != UNZ_END_OF_LIST_OF_FILE) return from_minizip(rc);
        if (za->records.size() != global.number_entry) return base::kInconsistentInformation;
        // A pass of its own, after the last push_back: short names are stored inside the string
        // object itself, so moving a record would leave its view dangling.
        for (size_t i = 0; i < za->records.size(); i++) {
            const std::string& name = za->records[i].name;
            // emplace does not replace an existing key but reports false. Two entries of one name
            // refuse the whole archive, as a lookup could not tell which one is meant.
            if (!za->by_name.emplace(name, i).second) {
                base::LogPrint(base::WARNING, kTag, "Zip: Found duplicate entry %s", name.c_str());
                return base::kDuplicateEntry;
            }
        }
    } catch (const std::bad_alloc&) {
        return base::kAllocationFailed;
    }
    return 0;
}

// Memory that must hold a whole entry.
class MemoryWriter : public base::Writer {
  public:
    MemoryWriter(uint8_t* buf, size_t size) : buf_(buf), size_(size) {}
    bool Append(uint8_t* data, size_t n) override {
        // written_ never exceeds size_, so the subtraction cannot wrap, while a sum of written_
        // and n could. Nothing is copied from a piece that does not fit.
        if (n > size_ - written_) {
            base::LogPrint(base::WARNING, kTag, "Zip: Unexpected size %zu (declared) vs %zu (actual)",
                           size_, written_ + n);
            return false;
        }
        memcpy(buf_ + written_, data, n);
        written_ += n;
        return true;
    }

  private:
    uint8_t* buf_;
    size_t size_;
    size_t written_ = 0;
};

}  // namespace

namespace base {

std::unique_ptr<FileWriter> FileWriter::Create(int fd, uint64_t length) {
    // The data will start at the current offset, so the descriptor must be seekable; a pipe fails
    // here.
    off64_t current = lseek64(fd, 0, SEEK_CUR);
    if (current == -1) {
        LogPrint(WARNING, kTag, "Zip: unable to seek to current location on fd %d: %s", fd,
                 strerror(errno));
        return nullptr;
    }
    // Ensures that current + length, computed further down, still fits in off64_t.
    if (length > static_cast<uint64_t>(INT64_MAX - current)) {
        LogPrint(WARNING, kTag, "Zip: length %llu at offset %lld is too large",
                 static_cast<unsigned long long>(length), static_cast<long long>(current));
        return nullptr;
    }
    // fallocate refuses a length of zero. Reserving the space now makes a full disk show up before
    // any data is written.
    if (length > 0) {
        int r;
        do {
            r = fallocate64(fd, 0, current, static_cast<off64_t>(length));
        } while (r == -1 && errno == EINTR);
        if (r == -1 && errno == ENOSPC) {
            LogPrint(WARNING, kTag, "Zip: unable to allocate  %lld bytes at offset %lld : %s",
                     static_cast<long long>(length), static_cast<long long>(current), strerror(errno));
            return nullptr;
        }
        // Other failures: the device or file system has no such operation.
    }
    struct stat sb;
    if (fstat(fd, &sb) == -1) {
        LogPrint(WARNING, kTag, "Zip: unable to fstat file: %s", strerror(errno));
        return nullptr;
    }
    // A block device has a fixed size. Anything else is made to end exactly after the data: at
    // offset 0 with length 100, an old file of 500 bytes is cut to 100.
    if (!S_ISBLK(sb.st_mode)) {
        off64_t size = current + static_cast<off64_t>(length);
        int r;
        do {
            r = ftruncate64(fd, size);
        } while (r == -1 && errno == EINTR);
        if (r == -1) {
            LogPrint(WARNING, kTag, "Zip: unable to truncate file to %lld: %s",
                     static_cast<long long>(size), strerror(errno));
            return nullptr;
        }
    }
    return std::unique_ptr<FileWriter>(new (std::nothrow) FileWriter(fd, length));
}

bool FileWriter::Append(uint8_t* buf, size_t buf_size) {
    // The same form as in MemoryWriter: the total never exceeds the declared length, so the
    // difference cannot wrap.
    if (buf_size > declared_length_ - total_written_) {
        LogPrint(WARNING, kTag, "Zip: Unexpected size %zd (declared) vs %zd (actual)",
                 static_cast<ssize_t>(declared_length_), static_cast<ssize_t>(total_written_ + buf_size));
        return false;
    }
    if (!WriteFully(fd_, buf, buf_size)) {
        LogPrint(WARNING, kTag, "Zip: unable to write %zd bytes to file; %s",
                 static_cast<ssize_t>(buf_size), strerror(errno));
        return false;
    }
    total_written_ += buf_size;
    return true;
}

}  // namespace base

int32_t OpenArchive(const char* fileName, ZipArchiveHandle* handle) {
    int fd = TEMP_FAILURE_RETRY(open(fileName, O_RDONLY | O_CLOEXEC));
    if (fd == -1) {
        *handle = new (std::nothrow) ZipArchive;
        base::LogPrint(base::WARNING, kTag, "Unable to open '%s': %s", fileName, strerror(errno));
        return base::kIoError;
    }
    // Ownership of the descriptor passes to the handle, on failure too.
    return OpenArchiveFd(fd, fileName, handle, true);
}

// The handle is set before the source is examined, so after most failures it is not null and may
// own the descriptor. The caller must pass it to CloseArchive even when an error is returned.
int32_t OpenArchiveFd(int fd, const char* debugFileName, ZipArchiveHandle* handle, bool assume_ownership) {
    ZipArchive* za = new (std::nothrow) ZipArchive;
    *handle = za;
    if (za == nullptr) {
        // There is no object to take over the descriptor, so it is closed at once.
        if (assume_ownership) close(fd);
        return base::kAllocationFailed;
    }
    za->debug_name = debugFileName != nullptr ? debugFileName : "";
    za->source.fd = fd;
    za->owns_fd = assume_ownership;
    struct stat st;
    if (fstat(fd, &st) == -1) return base::kIoError;
    // st_size does not give the size of a block device, so the end is found by seeking, which
    // moves the descriptor's offset.
    if (S_ISBLK(st.st_mode)) {
        off64_t end = lseek64(fd, 0, SEEK_END);
        if (end == -1) return base::kIoError;
        za->source.length = static_cast<uint64_t>(end);
    } else if (S_ISREG(st.st_mode)) {
        za->source.length = static_cast<uint64_t>(st.st_size);
    } else {
        return base::kInvalidFile;
    }
    return index_archive(za);
}

// The memory is neither copied nor freed: it must stay valid and unchanged until CloseArchive.
int32_t OpenArchiveFromMemory(const void* address, size_t length, const char* debugFileName,
                              ZipArchiveHandle* handle) {
    ZipArchive* za = new (std::nothrow) ZipArchive;
    *handle = za;
    if (za == nullptr) return base::kAllocationFailed;
    za->debug_name = debugFileName != nullptr ? debugFileName : "";
    za->source.addr = static_cast<const uint8_t*>(address);
    za->source.length = length;
    if (address == nullptr) return base::kInvalidFile;
    return index_archive(za);
}

void CloseArchive(ZipArchiveHandle handle) {
    delete handle;
}

int32_t FindEntry(const ZipArchiveHandle handle, std::string_view entryName, ZipEntry* data) {
    // uf is null in a handle whose opening failed before minizip accepted the source.
    if (handle == nullptr || handle->uf == nullptr) return base::kInvalidHandle;
    if (entryName.empty()) return base::kInvalidEntryName;
    auto it = handle->by_name.find(entryName);
    if (it == handle->by_name.end()) return base::kEntryNotFound;
    *data = handle->records[it->second].entry;
    return 0;
}

// Positions nothing in minizip, so several iterations can run on one handle. Each cookie must go
// to EndIteration. An empty prefix or suffix matches every name.
int32_t StartIteration(ZipArchiveHandle handle, void** cookie_ptr, std::string_view optional_prefix,
                       std::string_view optional_suffix) {
    if (handle == nullptr || handle->uf == nullptr) return base::kInvalidHandle;
    IterationState* state = new (std::nothrow) IterationState;
    if (state == nullptr) return base::kAllocationFailed;
    state->archive = handle;
    state->prefix = optional_prefix;
    state->suffix = optional_suffix;
    *cookie_ptr = state;
    return 0;
}

int32_t Next(void* cookie, ZipEntry* data, std::string* name) {
    IterationState* state = static_cast<IterationState*>(cookie);
    if (state == nullptr) return base::kInvalidHandle;
    const std::vector<Record>& records = state->archive->records;
    while (state->next < records.size()) {
        // The counter moves on before the filter, so a skipped record is not looked at again.
        const Record& r = records[state->next++];
        std::string_view n = r.name;
        // Comparing with the sum keeps prefix and suffix from overlapping: "abc" does not match
        // prefix "ab" with suffix "bc", since 3 < 4. It also keeps the substr start below from
        // wrapping.
        if (n.size() < state->prefix.size() + state->suffix.size() ||
            n.substr(0, state->prefix.size()) != state->prefix ||
            n.substr(n.size() - state->suffix.size()) != state->suffix) {
            continue;
        }
        *data = r.entry;
        *name = r.name;
        return 0;
    }
    return base::kIterationEnd;
}

void EndIteration(void* cookie) {
    delete static_cast<IterationState*>(cookie);
}

int32_t ExtractToWriter(ZipArchiveHandle handle, ZipEntry* entry, base::Writer* writer) {
    if (handle == nullptr || handle->uf == nullptr) return base::kInvalidHandle;
    // Of the caller's entry just the index is used; length and CRC come from the stored record.
    if (entry->index >= handle->records.size()) return base::kInvalidHandle;
    Record& r = handle->records[entry->index];
    unzFile uf = handle->uf;
    if (unzGoToFilePos64(uf, &r.pos) != UNZ_OK) return base::kInvalidOffset;
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(uf, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
        return base::kInvalidFile;
    }
    if ((info.flag & kFlagEncrypted) != 0 ||
        (info.compression_method != kCompressStored && info.compression_method != kCompressDeflated)) {
        base::LogPrint(base::WARNING, kTag, "Zip: unsupported entry %s (method %lu, flags %#lx)",
                       r.name.c_str(), info.compression_method, info.flag);
        return base::kInvalidFile;
    }
    int rc = unzOpenCurrentFile(uf);
    if (rc != UNZ_OK) return from_minizip(rc);

    std::vector<uint8_t> buf;
    try {
        buf.resize(kPieceSize);
    } catch (const std::bad_alloc&) {
        unzCloseCurrentFile(uf);
        return base::kAllocationFailed;
    }
    // The record's sizes (minizip's own may lack the zip64 ones).
    const uint64_t length = r.entry.uncompressed_length;
    uint64_t count = 0;
    uLong crc = crc32(0, nullptr, 0);
    int32_t result = 0;
    while (count < length) {
        // An entry of 70000 bytes is asked for as 32768, 32768 and 4464. minizip may return less,
        // so the count advances by what came.
        unsigned want = static_cast<unsigned>(std::min<uint64_t>(kPieceSize, length - count));
        int n = unzReadCurrentFile(uf, buf.data(), want);
        if (n < 0) {
            result = from_minizip(n);
            break;
        }
        if (n == 0) {  // the data ended before the stated length
            result = base::kInconsistentInformation;
            break;
        }
        crc = crc32(crc, buf.data(), static_cast<uInt>(n));
        // Pieces reach the writer before the CRC is known, so after an error the caller must not
        // use what was written.
        if (!writer->Append(buf.data(), static_cast<size_t>(n))) {
            result = base::kIoError;
            break;
        }
        count += static_cast<unsigned>(n);
    }
    // More data than the stated length is as wrong as less.
    if (result == 0 && unzReadCurrentFile(uf, buf.data(), 1) != 0) {
        result = base::kInconsistentInformation;
    }
    // Checked here, not by minizip: it compares only when its own idea of
    // the length (without the zip64 sizes) was met.
    if (result == 0 && crc != r.entry.crc32) {
        base::LogPrint(base::WARNING, kTag, "Zip: crc mismatch in %s: expected %u, was %u",
                       r.name.c_str(), static_cast<unsigned>(r.entry.crc32), static_cast<unsigned>(crc));
        result = base::kInconsistentInformation;
    }
    // Reached from each way out of the loop, so the entry does not stay open in minizip. An
    // earlier error is kept, and minizip's CRC verdict is ignored because the comparison above has
    // decided that.
    int close_rc = unzCloseCurrentFile(uf);
    if (result == 0 && close_rc != UNZ_OK && close_rc != UNZ_CRCERROR) result = from_minizip(close_rc);
    return result;
}

// A larger buffer is fine and its rest stays untouched; one that is too small gives kIoError,
// because the writer refuses the piece that does not fit.
int32_t ExtractToMemory(ZipArchiveHandle handle, ZipEntry* entry, uint8_t* begin, size_t size) {
    MemoryWriter writer(begin, size);
    return ExtractToWriter(handle, entry, &writer);
}

int32_t ExtractEntryToFile(ZipArchiveHandle handle, ZipEntry* entry, int fd) {
    // Reserves and sizes the file from the caller's entry, while the extraction follows the stored
    // record, so the entry must be passed on as FindEntry or Next filled it.
    std::unique_ptr<base::FileWriter> writer = base::FileWriter::Create(fd, entry->uncompressed_length);
    if (!writer) return base::kIoError;
    return ExtractToWriter(handle, entry, writer.get());
}

int32_t ProcessZipEntryContents(ZipArchiveHandle handle, ZipEntry* entry, ProcessZipEntryFunction func,
                                void* cookie) {
    base::ProcessWriter writer(func, cookie);
    return ExtractToWriter(handle, entry, &writer);
}

const char* ErrorCodeString(int32_t error_code) {
    // Negating a code gives its place in the table: -2 is "Zlib error". A new code therefore needs
    // its text at the matching place, and this lower bound must stay the last code.
    if (error_code > 0 || error_code < base::kAllocationFailed) return "Unknown return code";
    return kErrorTexts[-error_code];
}
