/*
 * Applies a BSDIFF40 patch to old data, sending the new data out in order as it is made.
 * ApplyBSDiffPatch finds the patch bytes inside a Value, wraps the old bytes and the sink as
 * files, and runs the main bspatch over them. That function reads control triples from one bzip2
 * stream and builds output from two others, so the three streams must be consumed in step. Results
 * are 0 for success, 1 for a system or output failure and 2 mostly for bad patch content. A
 * failure can come after part of the output has already been delivered.
 */
#include "blockupdate/bspatch.h"

#include <errno.h>
#include <limits.h>
#include <openssl/sha.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>

#include "base/logging.h"

#include "blockupdate/stash.h"

namespace bsdiff {

namespace {

constexpr size_t kBufferSize = 1024 * 1024;  // one for old data, one for new data

// Decompresses exactly count bytes (count fits the stream's 32-bit counter:
// callers ask for at most a buffer).  Each block's whole input is handed to
// its stream at once, so a call that moves nothing means the block ran out
// before yielding what was asked; that is a failure, never a wait.
bool BzRead(bz_stream* s, uint8_t* out, size_t count) {
    s->next_out = reinterpret_cast<char*>(out);
    s->avail_out = static_cast<unsigned int>(count);
    while (s->avail_out > 0) {
        unsigned int in_before = s->avail_in;
        unsigned int out_before = s->avail_out;
        int r = BZ2_bzDecompress(s);
        // The end of the stream is fine only when it lands exactly on the last byte asked for; a
        // stream ending sooner is a short block.
        if (r == BZ_STREAM_END) return s->avail_out == 0;
        if (r != BZ_OK) return false;
        if (s->avail_in == in_before && s->avail_out == out_before) return false;
    }
    return true;
}

// A decompression stream over one block, ended however the patch ends.
class BzStream {
  public:
    // The zeroed struct leaves the allocator hooks null, which makes bzip2 use malloc and free.
    BzStream() { memset(&s_, 0, sizeof(s_)); }
    ~BzStream() { End(); }
    BzStream(const BzStream&) = delete;
    BzStream& operator=(const BzStream&) = delete;

    int Init(const uint8_t* data, uint64_t size) {
        int r = BZ2_bzDecompressInit(&s_, 0, 0);
        if (r != BZ_OK) return r;
        // Set only after a successful init, so End never hands bzip2 a stream it did not set up.
        // End clears it, which makes a second End, such as the destructor's, do nothing.
        live_ = true;
        s_.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(data));
        // The cast to 32 bits loses nothing because bspatch has already refused patches whose
        // blocks could exceed UINT_MAX.
        s_.avail_in = static_cast<unsigned int>(size);
        return BZ_OK;
    }
    void End() {
        if (live_) BZ2_bzDecompressEnd(&s_);
        live_ = false;
    }
    bz_stream* get() { return &s_; }

  private:
    bz_stream s_;
    bool live_ = false;
};

void Say(PatchOutput& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Say(PatchOutput& out, const char* format, ...) {
    char text[256];
    va_list ap;
    va_start(ap, format);
    // Text longer than 255 characters is cut, still terminated.
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    out.Print(text);
}

int Corrupt(PatchOutput& out) {
    out.Print("Corrupt patch.\n");
    return 2;
}

// The patcher's output as written to a file, its texts printed at once.
class FileOutput : public PatchOutput {
  public:
    explicit FileOutput(FileInterface& file) : file_(file) {}
    bool Put(const uint8_t* data, size_t count, const char* failure_text) override {
        if (WriteAll(file_, data, count)) return true;
        perror(failure_text);
        return false;
    }
    void Print(const char* text) override { fputs(text, stderr); }
    void SystemError(const char* text) override { perror(text); }
    bool Close() override { return file_.Close(); }

  private:
    // Borrowed, so the file must outlive this object; destroying the object does not close it.
    FileInterface& file_;
};

constexpr char kAddWriteFailed[] = "Error writing to new file";
constexpr char kCopyWriteFailed[] = "WriteAll() failed";

// Moves count decompressed bytes to the output in pieces of at most buf_size, which must not be
// zero. With a 1 MiB buffer, 2.5 MiB goes out as 1, 1 and 0.5 MiB. A count of zero succeeds
// without touching the stream. A stream failure gives 2 and an output failure gives 1.
int ReadBZ2AndPut(PatchOutput& out, bz_stream* stream, uint64_t count, uint8_t* buf,
                  size_t buf_size) {
    while (count > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(count, buf_size));
        if (!BzRead(stream, buf, n)) {
            out.Print("Failed to read bzip stream.\n");
            return 2;
        }
        if (!out.Put(buf, n, kCopyWriteFailed)) return 1;
        count -= n;
    }
    return 0;
}

}  // namespace

bool MemoryFile::Read(void* buf, size_t count, size_t* bytes_read) {
    // Seek and Read keep offset_ at or below size_, so the subtraction cannot wrap. At the end of
    // the data this yields zero bytes and still returns true; the caller must treat zero as the
    // end.
    size_t n = static_cast<size_t>(std::min<uint64_t>(count, size_ - static_cast<uint64_t>(offset_)));  // <= count
    // The test keeps memcpy away from a possibly null data_ when there is nothing to copy.
    if (n > 0) memcpy(buf, data_ + offset_, n);
    offset_ += n;
    *bytes_read = n;
    return true;
}

bool MemoryFile::Write(const void*, size_t, size_t*) {
    errno = EBADF;
    return false;
}

bool MemoryFile::Seek(int64_t pos) {
    // A position equal to size_ is allowed; the next Read then returns zero bytes.
    if (pos < 0 || static_cast<uint64_t>(pos) > size_) {
        errno = EINVAL;
        return false;
    }
    offset_ = pos;
    return true;
}

bool MemoryFile::GetSize(uint64_t* size) {
    *size = size_;
    return true;
}

bool SinkFile::Read(void*, size_t, size_t*) {
    errno = EBADF;
    return false;
}

// Reports what the sink took, cut to count so that a sink claiming too much cannot push the caller
// past its buffer. A sink that takes nothing still gives true here; WriteAll turns that zero into
// a failure.
bool SinkFile::Write(const void* buf, size_t count, size_t* bytes_written) {
    *bytes_written = std::min((*sink_)(static_cast<const uint8_t*>(buf), count), count);
    return true;
}

bool SinkFile::Seek(int64_t) {
    errno = ESPIPE;
    return false;
}

bool SinkFile::GetSize(uint64_t*) {
    errno = ESPIPE;
    return false;
}

// Repeats partial writes until everything is out. If 10 bytes are offered and 4 are taken, the
// next call offers the remaining 6. Zero progress counts as failure, otherwise the loop could spin
// forever.
bool WriteAll(FileInterface& file, const uint8_t* data, size_t count) {
    while (count > 0) {
        size_t written = 0;
        if (!file.Write(data, count, &written) || written == 0) return false;
        written = std::min(written, count);
        data += written;
        count -= written;
    }
    return true;
}

// Reads a little-endian magnitude whose top bit is the sign, not two's complement. Bytes 05 00 00
// 00 00 00 00 80 give -5. The magnitude is at most 2^63-1, so negating it cannot overflow.
int64_t ParseInt64(const uint8_t* buf) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | buf[i];
    int64_t magnitude = static_cast<int64_t>(v & ~(uint64_t{1} << 63));
    return (v >> 63) ? -magnitude : magnitude;
}

int ReadBZ2AndWriteAll(FileInterface& file, bz_stream* stream, uint64_t count, uint8_t* buf,
                       size_t buf_size) {
    FileOutput out(file);
    return ReadBZ2AndPut(out, stream, count, buf, buf_size);
}

int bspatch(FileInterface& old_file, FileInterface& new_file, const uint8_t* patch,
            size_t patch_size) {
    FileOutput out(new_file);
    return bspatch(old_file, out, patch, patch_size);
}

int bspatch(FileInterface& old_file, PatchOutput& out, const uint8_t* patch, size_t patch_size) {
    // The size is tested first so that memcmp never reads beyond a short patch.
    if (patch_size < 8 || memcmp(patch, "BSDIFF40", 8) != 0) {
        out.Print("Not a bsdiff patch.\n");
        return 2;
    }
    if (patch_size < 32) return Corrupt(out);
    int64_t ctrl_len = ParseInt64(patch + 8);
    int64_t diff_len = ParseInt64(patch + 16);
    int64_t new_size = ParseInt64(patch + 24);
    if (ctrl_len < 0 || diff_len < 0 || new_size < 0) return Corrupt(out);
    // The three blocks share what follows the 32-byte header. For a 132-byte patch that is 100
    // bytes; with ctrl_len 40 and diff_len 50, the extra block gets the last 10. Subtracting
    // ctrl_len instead of adding the two lengths keeps the check below free of overflow.
    uint64_t after_header = patch_size - 32;
    if (static_cast<uint64_t>(ctrl_len) > after_header ||
        static_cast<uint64_t>(diff_len) > after_header - ctrl_len) {
        return Corrupt(out);
    }
    // bzip2 counts its input in 32 bits.
    if (after_header > UINT_MAX) return Corrupt(out);

    const uint8_t* ctrl_data = patch + 32;
    const uint8_t* diff_data = ctrl_data + ctrl_len;
    const uint8_t* extra_data = diff_data + diff_len;
    uint64_t extra_len = after_header - ctrl_len - diff_len;
    BzStream ctrl, diff, extra;
    int r;
    if ((r = ctrl.Init(ctrl_data, ctrl_len)) != BZ_OK) {
        Say(out, "Failed to bzinit control stream (%d)\n", r);
        return 2;
    }
    if ((r = diff.Init(diff_data, diff_len)) != BZ_OK) {
        Say(out, "Failed to bzinit diff stream (%d)\n", r);
        return 2;
    }
    if ((r = extra.Init(extra_data, extra_len)) != BZ_OK) {
        Say(out, "Failed to bzinit extra stream (%d)\n", r);
        return 2;
    }

    uint64_t old_size;
    if (!old_file.GetSize(&old_size)) {
        out.Print("Cannot obtain the size of old file.\n");
        return 1;
    }
    std::unique_ptr<uint8_t[]> old_buf(new (std::nothrow) uint8_t[kBufferSize]);
    std::unique_ptr<uint8_t[]> new_buf(new (std::nothrow) uint8_t[kBufferSize]);
    if (!old_buf || !new_buf) {
        out.Print("Failed to allocate the patch buffers.\n");
        return 1;
    }

    // Positions are checked against what remains before use, in 64 bits.
    int64_t old_pos = 0;
    uint64_t new_pos = 0;
    // Where old_file really stands, as opposed to old_pos, where the patch wants to be. It starts
    // at 0, so old_file must be handed over positioned at its beginning.
    uint64_t old_file_pos = 0;
    const uint64_t total = static_cast<uint64_t>(new_size);
    while (new_pos < total) {
        int64_t ctrl_val[3];
        for (int64_t& v : ctrl_val) {
            uint8_t buf[8];
            if (!BzRead(ctrl.get(), buf, sizeof(buf))) {
                out.Print("Failed to read control stream.\n");
                return 2;
            }
            v = ParseInt64(buf);
        }
        // x bytes are made from diff plus old data, y bytes are copied from the extra stream, then
        // z shifts the old position. With old_pos 20 and the triple 10, 4, -3, old bytes 20 to 29
        // are used, 4 extra bytes follow, and the next old_pos is 27. Only z may be negative.
        int64_t x = ctrl_val[0], y = ctrl_val[1], z = ctrl_val[2];
        if (x < 0 || y < 0) return Corrupt(out);
        if (static_cast<uint64_t>(x) > total - new_pos) return Corrupt(out);

        // The window may overhang the old data at both ends. With old_pos -3, x 10 and old_size 5,
        // the first 3 bytes are plain diff, the next 5 are diff plus old bytes 0 to 4, and the
        // last 2 are plain diff again.
        uint64_t left = x;  // bytes of this window still to make
        int64_t read_pos = old_pos;
        if (old_pos < 0) {
            // No old data before position 0: those bytes are the diff bytes.
            uint64_t before = std::min(left, uint64_t{0} - static_cast<uint64_t>(old_pos));
            r = ReadBZ2AndPut(out, diff.get(), before, new_buf.get(), kBufferSize);
            if (r != 0) return r;
            left -= before;
            read_pos = 0;
        }
        // Windows that follow on from each other need no seek.
        if (static_cast<uint64_t>(read_pos) != old_file_pos) {
            if (!old_file.Seek(read_pos)) {
                Say(out, "Error seeking input file to offset %lld: %s\n",
                    static_cast<long long>(read_pos), strerror(errno));
                return 1;
            }
            old_file_pos = read_pos;
        }
        uint64_t inside = static_cast<uint64_t>(read_pos) < old_size
                              ? std::min(left, old_size - static_cast<uint64_t>(read_pos))
                              : 0;
        while (inside > 0) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(inside, kBufferSize));
            size_t got = 0;
            if (!old_file.Read(old_buf.get(), want, &got)) {
                out.SystemError("Error reading from input file");
                return 1;
            }
            // Without this test a file shorter than its reported size would keep the loop running
            // forever.
            if (got == 0) {
                out.Print("EOF reached while reading from input file.\n");
                return 2;
            }
            got = std::min(got, want);
            old_file_pos += got;
            uint8_t* sum = new_buf.get();
            // Takes as many diff bytes as were really read, not as many as wanted, so a short read
            // keeps both inputs aligned.
            if (!BzRead(diff.get(), sum, got)) {
                out.Print("Failed to read diff stream.\n");
                return 2;
            }
            const uint8_t* in = old_buf.get();
            // The addition wraps modulo 256: diff byte 0xFF with old byte 0x05 gives 0x04.
            for (size_t i = 0; i < got; ++i) sum[i] = static_cast<uint8_t>(sum[i] + in[i]);
            if (!out.Put(sum, got, kAddWriteFailed)) return 1;
            inside -= got;
            left -= got;
        }
        // Past the end of the old data the diff bytes stand as they are.
        r = ReadBZ2AndPut(out, diff.get(), left, new_buf.get(), kBufferSize);
        if (r != 0) return r;
        // Advanced before y is checked, so y is measured against what x left over. With total 100,
        // new_pos 60 and x 30, y may be at most 10. Neither subtraction can wrap, as new_pos never
        // passes total.
        new_pos += x;

        if (static_cast<uint64_t>(y) > total - new_pos) return Corrupt(out);
        r = ReadBZ2AndPut(out, extra.get(), y, new_buf.get(), kBufferSize);
        if (r != 0) return r;
        new_pos += y;

        // An old position outside 64 bits is no position at all.
        if (__builtin_add_overflow(old_pos, x, &old_pos) ||
            __builtin_add_overflow(old_pos, z, &old_pos)) {
            return Corrupt(out);
        }
    }

    old_file.Close();
    ctrl.End();
    diff.End();
    extra.End();
    // Reached only on success; earlier returns leave both files unclosed here. The result is
    // checked because a close can report a write that failed late.
    if (!out.Close()) {
        out.SystemError("Error closing new file");
        return 1;
    }
    return 0;
}

// Both wrappers are locals that borrow the caller's memory and sink, which need to last only for
// this call.
int bspatch(const uint8_t* old_data, size_t old_size, const uint8_t* patch, size_t patch_size,
            const SinkFn& sink) {
    MemoryFile old_file(old_data, old_size);
    SinkFile new_file(&sink);
    return bspatch(old_file, new_file, patch, patch_size);
}

}  // namespace bsdiff

bool BSDiffPatchAt(const Value& patch, size_t patch_offset, const uint8_t** data, size_t* size) {
    // An offset equal to the patch size passes and gives zero bytes, which bspatch then rejects
    // with result 2. On success, data points into the patch's own storage, so the patch must
    // outlive it.
    if (patch_offset > patch.data.size()) {
        LOG(ERROR) << "Patch offset " << patch_offset << " is past the end of the "
                   << patch.data.size() << "-byte patch";
        return false;
    }
    *data = reinterpret_cast<const uint8_t*>(patch.data.data()) + patch_offset;
    *size = patch.data.size() - patch_offset;
    return true;
}

void LogBSDiffResult(int result, const uint8_t* data, size_t size, size_t patch_offset) {
    if (result == 0) return;
    LOG(ERROR) << "bspatch failed, result: " << result;
    // Only result 2 puts the patch in doubt, so only then is it hashed. The digest covers the
    // bytes from patch_offset on, not the whole Value.
    if (result == 2) {
        uint8_t digest[SHA_DIGEST_LENGTH];
        SHA1(data, size, digest);
        LOG(ERROR) << "Patch may be corrupted, offset: " << patch_offset
                   << ", SHA1: " << print_sha1(digest);
    }
}

int ApplyBSDiffPatch(const uint8_t* old_data, size_t old_size, const Value& patch,
                     size_t patch_offset, const SinkFn& sink) {
    const uint8_t* data;
    size_t size;
    // A bad offset returns the corrupt-patch result before the sink is called at all;
    // BSDiffPatchAt has already logged the reason.
    if (!BSDiffPatchAt(patch, patch_offset, &data, &size)) return 2;
    int result = bsdiff::bspatch(old_data, old_size, data, size, sink);
    LogBSDiffResult(result, data, size, patch_offset);
    return result;
}
