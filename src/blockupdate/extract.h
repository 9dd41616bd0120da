// Streamed copies of a byte count from a descriptor into a sink of the zip
// library's Writer interface, with the CRC-32 of the bytes on the way.
//
// The zip library itself exports global classes named FileWriter and
// ProcessWriter; ours live in this namespace so they cannot replace them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include <ziparchive/zip_archive.h>

namespace blockupdate {

// Writes into a descriptor (not owned), never past the declared length.
class FileWriter : public zip_archive::Writer {
  public:
    // Preallocates (and for a regular file sizes) the destination; null on failure.
    static std::unique_ptr<FileWriter> Create(int fd, uint64_t length);
    bool Append(uint8_t* buf, size_t buf_size) override;

  private:
    FileWriter(int fd, uint64_t declared_length) : fd_(fd), declared_length_(declared_length) {}
    int fd_;
    uint64_t declared_length_;
    uint64_t total_written_ = 0;
};

using ProcessCallback = bool (*)(const uint8_t* data, size_t size, void* cookie);

// Hands every piece to a callback.
class ProcessWriter : public zip_archive::Writer {
  public:
    ProcessWriter(ProcessCallback callback, void* cookie) : callback_(callback), cookie_(cookie) {}
    bool Append(uint8_t* buf, size_t buf_size) override { return callback_(buf, buf_size, cookie_); }

  private:
    ProcessCallback callback_;
    void* cookie_;
};

// 0, or -11 on failure.  Reads from fd's current position, never seeks it.
int32_t ExtractToWriter(int fd, uint64_t length, uint64_t expected_crc, zip_archive::Writer* writer);
int32_t ExtractFileToFile(int src, uint64_t length, uint64_t expected_crc, int dst);
int32_t ProcessFdEntryContents(int fd, uint64_t length, uint64_t expected_crc,
                               ProcessCallback callback, void* cookie);

}  // namespace blockupdate
