/*
 * Moves a given number of bytes from a descriptor to a writer in pieces and computes their CRC-32
 * on the way. ExtractToWriter holds the loop, and the other two functions only build its sink, a
 * file or a callback. The caller must place the descriptor at the first byte beforehand. A wrong
 * CRC is logged but does not change the result.
 */
#include "blockupdate/extract.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <zlib.h>

#include "base/logging.h"

namespace blockupdate {
namespace {

constexpr const char* kTag = "ziparchive";
constexpr size_t kPieceSize = 32768;

}  // namespace

int32_t ExtractToWriter(int fd, uint64_t length, uint64_t expected_crc, base::Writer* writer) {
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
        // The minimum is taken in 64 bits before narrowing, so a huge length cannot be cut short.
        // A length of 70000 gives pieces of 32768, 32768 and 4464.
        size_t want = static_cast<size_t>(std::min<uint64_t>(kPieceSize, length - count));
        ssize_t n = TEMP_FAILURE_RETRY(read(fd, buf.data(), want));
        // A read of 0 means that the source ended before length bytes, which is a failure too. A
        // short read is not: the loop asks again for the rest.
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
    // A failed copy counts as CRC 0, so a caller that expects 0 gets no mismatch line on top of
    // the failure.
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
    // Without a writer the source is left unread.
    if (!writer) return -11;
    return ExtractToWriter(src, length, expected_crc, writer.get());
}

int32_t ProcessFdEntryContents(int fd, uint64_t length, uint64_t expected_crc,
                               ProcessCallback callback, void* cookie) {
    ProcessWriter writer(callback, cookie);
    return ExtractToWriter(fd, length, expected_crc, &writer);
}

}  // namespace blockupdate
