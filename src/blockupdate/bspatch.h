// BSDIFF40 patches: the patcher with its file abstraction, and the entry
// point that applies a patch found inside a blob to old data in memory,
// streaming the new data to a sink piece by piece.
#pragma once

#include <bzlib.h>
#include <stddef.h>
#include <stdint.h>

#include "blockupdate/value.h"

namespace bsdiff {

class FileInterface {
  public:
    virtual ~FileInterface() = default;
    // Copies up to count bytes from the current position and advances it.
    virtual bool Read(void* buf, size_t count, size_t* bytes_read) = 0;
    // Takes up to count bytes.
    virtual bool Write(const void* buf, size_t count, size_t* bytes_written) = 0;
    virtual bool Seek(int64_t pos) = 0;
    virtual bool Close() = 0;
    virtual bool GetSize(uint64_t* size) = 0;
};

// Read-only view of old data held by the caller.
class MemoryFile : public FileInterface {
  public:
    MemoryFile(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Read(void* buf, size_t count, size_t* bytes_read) override;
    bool Write(const void* buf, size_t count, size_t* bytes_written) override;
    bool Seek(int64_t pos) override;  // 0 to size inclusive
    bool Close() override { return true; }
    bool GetSize(uint64_t* size) override;

  private:
    const uint8_t* data_;
    size_t size_;
    int64_t offset_ = 0;
};

// Write-only file that hands every write to a sink.
class SinkFile : public FileInterface {
  public:
    explicit SinkFile(const SinkFn* sink) : sink_(sink) {}
    bool Read(void* buf, size_t count, size_t* bytes_read) override;
    bool Write(const void* buf, size_t count, size_t* bytes_written) override;
    bool Seek(int64_t pos) override;
    bool Close() override { return true; }
    bool GetSize(uint64_t* size) override;

  private:
    const SinkFn* sink_;
};

// Where the patcher's new data and failure texts go.  The file form writes
// to a FileInterface and prints each text on standard error at once; a
// patcher run ahead of the consumer of its output keeps both for the
// consumer to act on when it reaches them.
class PatchOutput {
  public:
    virtual ~PatchOutput() = default;
    // Takes all count bytes, or false: the patcher then gives 1.  A refusal
    // is reported as the system error line of failure_text.
    virtual bool Put(const uint8_t* data, size_t count, const char* failure_text) = 0;
    // One failure text, as it stands.
    virtual void Print(const char* text) = 0;
    // The system error line of text: text, ": ", the current system error.
    virtual void SystemError(const char* text) = 0;
    virtual bool Close() = 0;
};

// True when every byte was written; a write that fails or takes nothing
// gives false.
bool WriteAll(FileInterface& file, const uint8_t* data, size_t count);

// 0 success; 1 a failure of either file or of writing; 2 a patch that is not
// BSDIFF40 or is corrupt.  Failure texts go to standard error.
int bspatch(FileInterface& old_file, FileInterface& new_file, const uint8_t* patch,
            size_t patch_size);
int bspatch(const uint8_t* old_data, size_t old_size, const uint8_t* patch, size_t patch_size,
            const SinkFn& sink);
// The same patcher with its output and texts going to out.
int bspatch(FileInterface& old_file, PatchOutput& out, const uint8_t* patch, size_t patch_size);

// 8 bytes, little-endian sign and magnitude (bit 7 of the last byte is the
// sign).
int64_t ParseInt64(const uint8_t* buf);

// Decompresses count bytes of a stream and writes them to the file, through
// a buffer of buf_size bytes: 0, or 2 for bad or short compressed data, 1
// when the file refuses bytes.
int ReadBZ2AndWriteAll(FileInterface& file, bz_stream* stream, uint64_t count, uint8_t* buf,
                       size_t buf_size);

}  // namespace bsdiff

// Applies the BSDIFF40 patch that starts at patch_offset of patch.data to
// old_data and streams the new data to sink: 0, or the patcher's result.
int ApplyBSDiffPatch(const uint8_t* old_data, size_t old_size, const Value& patch,
                     size_t patch_offset, const SinkFn& sink);

// The two ends of ApplyBSDiffPatch for a caller that runs the patcher
// itself: the patch bytes from patch_offset on (false, logged, when the
// offset is past the end of the blob), and the log lines of a result.
bool BSDiffPatchAt(const Value& patch, size_t patch_offset, const uint8_t** data, size_t* size);
void LogBSDiffResult(int result, const uint8_t* data, size_t size, size_t patch_offset);
