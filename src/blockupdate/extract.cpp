#include "blockupdate/extract.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/file.h"
#include "base/logging.h"
#include <zlib.h>

namespace blockupdate {
namespace {

constexpr const char* kTag = "ziparchive";
constexpr size_t kPieceSize = 32768;

}  // namespace

std::unique_ptr<FileWriter> FileWriter::Create(int fd, uint64_t length) {
    off64_t current = lseek64(fd, 0, SEEK_CUR);
    if (current == -1) {
        base::LogPrint(base::WARNING, kTag, "Zip: unable to seek to current location on fd %d: %s",
                            fd, strerror(errno));
        return nullptr;
    }
    if (length > 0) {
        int r;
        do {
            r = fallocate(fd, 0, current, static_cast<off64_t>(length));
        } while (r == -1 && errno == EINTR);
        if (r == -1 && errno == ENOSPC) {
            base::LogPrint(base::WARNING, kTag, "Zip: unable to allocate  %lld bytes at offset %lld : %s",
                                static_cast<long long>(length), static_cast<long long>(current),
                                strerror(errno));
            return nullptr;
        }
        // Other failures: the device or file system has no such operation.
    }
    struct stat sb;
    if (fstat(fd, &sb) == -1) {
        base::LogPrint(base::WARNING, kTag, "Zip: unable to fstat file: %s", strerror(errno));
        return nullptr;
    }
    if (!S_ISBLK(sb.st_mode)) {
        off64_t size = current + static_cast<off64_t>(length);
        int r;
        do {
            r = ftruncate64(fd, size);
        } while (r == -1 && errno == EINTR);
        if (r == -1) {
            base::LogPrint(base::WARNING, kTag, "Zip: unable to truncate file to %lld: %s",
                                static_cast<long long>(size), strerror(errno));
            return nullptr;
        }
    }
    return std::unique_ptr<FileWriter>(new FileWriter(fd, length));
}

bool FileWriter::Append(uint8_t* buf, size_t buf_size) {
    if (total_written_ + buf_size > declared_length_) {
        base::LogPrint(base::WARNING, kTag, "Zip: Unexpected size %zd (declared) vs %zd (actual)",
                            static_cast<ssize_t>(declared_length_),
                            static_cast<ssize_t>(total_written_ + buf_size));
        return false;
    }
    if (!base::WriteFully(fd_, buf, buf_size)) {
        base::LogPrint(base::WARNING, kTag, "Zip: unable to write %zd bytes to file; %s",
                            static_cast<ssize_t>(buf_size), strerror(errno));
        return false;
    }
    total_written_ += buf_size;
    return true;
}

int32_t ExtractToWriter(int fd, uint64_t length, uint64_t expected_crc, zip_archive::Writer* writer) {
    std::vector<uint8_t> buf;
    try {
        buf.resize(kPieceSize);
    } catch (const std::bad_alloc&) {
        return -11;
    }
    uLong crc = 0;
    uint64_t count = 0;
    int32_t result = 0;
    while (count < length) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(kPieceSize, length - count));
        ssize_t n = TEMP_FAILURE_RETRY(read(fd, buf.data(), want));
        if (n <= 0) {
            base::LogPrint(base::WARNING, kTag, "CopyFileToFile: copy read failed, block_size = %zu: %s",
                                want, strerror(errno));
            result = -11;
            break;
        }
        if (!writer->Append(buf.data(), static_cast<size_t>(n))) {
            result = -11;
            break;
        }
        crc = crc32(crc, buf.data(), static_cast<uInt>(n));
        count += static_cast<uint64_t>(n);
    }
    uint64_t computed = result == 0 ? crc : 0;
    if (computed != expected_crc) {
        base::LogPrint(base::WARNING, kTag, "Zip: crc mismatch: expected %llu, was %llu",
                            static_cast<unsigned long long>(expected_crc),
                            static_cast<unsigned long long>(computed));
    }
    return result;
}

int32_t ExtractFileToFile(int src, uint64_t length, uint64_t expected_crc, int dst) {
    std::unique_ptr<FileWriter> writer = FileWriter::Create(dst, length);
    if (!writer) return -11;
    return ExtractToWriter(src, length, expected_crc, writer.get());
}

int32_t ProcessFdEntryContents(int fd, uint64_t length, uint64_t expected_crc,
                               ProcessCallback callback, void* cookie) {
    ProcessWriter writer(callback, cookie);
    return ExtractToWriter(fd, length, expected_crc, &writer);
}

}  // namespace blockupdate
