#include "blockupdate/imgpatch.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/logging.h"

#include "blockupdate/bspatch.h"

namespace {

constexpr int kChunkNormal = 0;
constexpr int kChunkDeflate = 2;
constexpr int kChunkRaw = 3;

constexpr size_t kNormalRecord = 28;
constexpr size_t kDeflateRecord = 64;
constexpr size_t kRawHeader = 8;
constexpr size_t kDeflatePiece = 32768;
constexpr size_t kInflatePiece = 1 << 20;   // source bytes made per inflate call
constexpr size_t kHoldBackBytes = 8 << 20;  // compressed bytes held while the source inflates

// Raw deflate yields at most 1032 bytes for each input byte (a 258-byte match
// in two one-bit codes); an expanded length beyond that can never be filled,
// so it is refused before anything that large is allocated.
constexpr uint64_t kMaxInflateRatio = 1032;

// Little-endian: the bytes 1, 2, 0, 0 give 513. The parts are joined as unsigned values so that
// the top byte is not shifted into a sign bit.
int32_t Read4(const uint8_t* p) {
    return static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                                uint32_t{p[3]} << 24);
}

// 8-byte offsets and lengths carry their value in the low four bytes.
uint32_t Read8(const uint8_t* p) { return static_cast<uint32_t>(Read4(p)); }

// The expanded source comes from calloc, so it must be released with free and not delete.
struct FreeDeleter {
    void operator()(uint8_t* p) const { free(p); }
};

// A deflate chunk's source, inflated (raw deflate) into a buffer of exactly
// the expanded length, a piece per inflate call, on a thread of its own when
// one is to be had.  How far it got is published as it goes, so the patcher
// can start on the first bytes while the rest is inflated.  The outcome is
// that of one inflate call over the whole buffer, which is what its message
// reports.
class SourceInflation {
  public:
    // zs is set up over the source; unused when len is 0.
    SourceInflation(z_stream* zs, uint8_t* out, size_t len) : zs_(zs), out_(out), len_(len) {}

    void Run() {
        size_t made = 0;
        int r = Z_STREAM_END;
        if (len_ > 0) {
            zs_->next_out = out_;
            while (made < len_) {
                size_t want = std::min(kInflatePiece, len_ - made);
                zs_->avail_out = static_cast<uInt>(want);
                r = inflate(zs_, Z_SYNC_FLUSH);
                made += want - zs_->avail_out;
                Publish(made);
                // Room left in the piece: the input ran out, and one call
                // over the whole buffer would have stopped here too.
                if (r != Z_OK || zs_->avail_out > 0) break;
            }
            // A call that moves nothing gives Z_BUF_ERROR (the input ran out
            // exactly at the end of a piece); one call over the whole buffer
            // moved something then, and gives Z_OK.
            if (r == Z_BUF_ERROR && (zs_->total_in > 0 || zs_->total_out > 0)) r = Z_OK;
            inflateEnd(zs_);
        }
        std::lock_guard<std::mutex> lock(mu_);
        result_ = r;
        missing_ = len_ - made;
        ended_ = true;
        cv_.notify_all();
    }

    const uint8_t* data() const { return out_; }
    size_t size() const { return len_; }

    // The bytes inflated, once at least end are or the inflation ended.
    size_t WaitFor(uint64_t end) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this, end] { return made_ >= end || ended_; });
        return made_;
    }
    bool Ended() {
        std::lock_guard<std::mutex> lock(mu_);
        return ended_;
    }
    // Waits for the end: true when the source inflated to exactly the
    // expanded length.
    bool Wait() {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return ended_; });
        return result_ == Z_STREAM_END && missing_ == 0;
    }
    // The failure's message, once Wait() gave false.
    void PrintFailure() {
        std::lock_guard<std::mutex> lock(mu_);
        if (result_ != Z_STREAM_END) {
            printf("source inflation returned %d\n", result_);
        } else if (missing_ != 0) {
            printf("source inflation short by %zu bytes\n", missing_);
        }
    }

  private:
    void Publish(size_t made) {
        std::lock_guard<std::mutex> lock(mu_);
        made_ = made;
        cv_.notify_all();
    }

    z_stream* zs_;
    uint8_t* out_;
    size_t len_;
    std::mutex mu_;
    std::condition_variable cv_;
    size_t made_ = 0;
    bool ended_ = false;
    int result_ = Z_OK;
    size_t missing_ = 0;
};

// The patcher's old data while it is being inflated: a read waits for the
// bytes it asks for, and fails when the inflation ended without them.
class InflatedFile : public bsdiff::MemoryFile {
  public:
    explicit InflatedFile(SourceInflation& source)
        : MemoryFile(source.data(), source.size()), source_(source) {}

    bool Read(void* buf, size_t count, size_t* bytes_read) override {
        uint64_t end = pos_ + std::min<uint64_t>(count, source_.size() - pos_);
        if (end > pos_ && source_.WaitFor(end) < end) {
            errno = EIO;
            return false;
        }
        if (!MemoryFile::Read(buf, count, bytes_read)) return false;
        pos_ += *bytes_read;
        return true;
    }
    bool Seek(int64_t pos) override {
        if (!MemoryFile::Seek(pos)) return false;
        pos_ = static_cast<uint64_t>(pos);
        return true;
    }

  private:
    SourceInflation& source_;
    uint64_t pos_ = 0;
};

// Where a deflate chunk's compressed pieces go.  Until its source has
// inflated, nothing of the chunk may reach the sink and none of its texts
// may be said: a source that fails to inflate is reported by its own line
// alone.  Meanwhile the pieces are held, up to a bound beyond which the
// compressor waits for the inflation's end; once the source is whole they go
// to the sink as they came, and then every piece goes straight through.
class HeldOutput {
  public:
    HeldOutput(SourceInflation& source, const SinkFn& sink) : source_(source), sink_(sink) {}

    // The failure text of the patcher's write now being compressed, under
    // which a held piece of it that the sink refuses is reported.
    void set_write_text(const char* text) { write_text_ = text; }

    // All of n, held, or what the sink took; 0 once the chunk is over().
    size_t Put(const uint8_t* data, size_t n) {
        if (state_ == kHolding && !source_.Ended() && Hold(data, n)) return n;
        if (!Settle()) return 0;
        return sink_(data, n);
    }

    // Waits for the end of the inflation; when the source is whole, hands
    // the held pieces to the sink.  False when the chunk is over().
    bool Settle() {
        if (state_ != kHolding) return state_ == kPassing;
        state_ = source_.Wait() ? kPassing : kSourceFailed;
        for (size_t i = 0; state_ == kPassing && i < pieces_.size(); ++i) {
            const Piece& piece = pieces_[i];
            if (sink_(bytes_.data() + piece.offset, piece.count) < piece.count) {
                LOG(ERROR) << "Failed to write " << piece.count << " compressed bytes to output.";
                perror(piece.write_text);
                state_ = kRefused;
            }
        }
        std::vector<uint8_t>().swap(bytes_);
        std::vector<Piece>().swap(pieces_);
        return state_ == kPassing;
    }

    // The chunk ended here: the source failed, or the sink refused a held
    // piece (its texts said).  Nothing more is to be said of the patch.
    bool over() const { return state_ == kSourceFailed || state_ == kRefused; }
    bool source_failed() const { return state_ == kSourceFailed; }

  private:
    struct Piece {
        size_t offset, count;
        const char* write_text;
    };

    bool Hold(const uint8_t* data, size_t n) {
        if (n > kHoldBackBytes - bytes_.size()) return false;
        try {
            if (bytes_.capacity() == 0) bytes_.reserve(kHoldBackBytes);
            pieces_.push_back(Piece{bytes_.size(), n, write_text_});
        } catch (const std::bad_alloc&) {
            return false;  // nothing held: wait for the inflation instead
        }
        bytes_.insert(bytes_.end(), data, data + n);  // within the reserved bound
        return true;
    }

    enum State { kHolding, kPassing, kSourceFailed, kRefused };
    SourceInflation& source_;
    const SinkFn& sink_;
    State state_ = kHolding;
    const char* write_text_ = "";
    std::vector<uint8_t> bytes_;
    std::vector<Piece> pieces_;
};

// One deflate chunk's compressor, fed the patched target by the bsdiff
// patcher; passes the compressed bytes on to the chunk's output.
class DeflatingSink {
  public:
    DeflatingSink(z_stream* strm, uint8_t* piece, uint64_t target_len, int init_result,
                  HeldOutput& out)
        : strm_(strm), piece_(piece), target_len_(target_len), last_(init_result), out_(out) {}

    size_t operator()(const uint8_t* data, size_t n) {
        strm_->next_in = const_cast<Bytef*>(data);
        strm_->avail_in = static_cast<uInt>(n);
        int flush = received_ + n >= target_len_ ? Z_FINISH : Z_NO_FLUSH;
        for (;;) {
            strm_->next_out = piece_;
            strm_->avail_out = kDeflatePiece;
            last_ = deflate(strm_, flush);
            if (last_ != Z_OK && last_ != Z_STREAM_END) {
                if (!out_.Settle()) return 0;
                LOG(ERROR) << "Failed to deflate stream: " << last_;
                return 0;
            }
            size_t have = kDeflatePiece - strm_->avail_out;
            if (have > 0) {
                size_t taken = out_.Put(piece_, have);
                written_ += taken;
                if (taken < have) {
                    if (!out_.over()) {
                        LOG(ERROR) << "Failed to write " << have << " compressed bytes to output.";
                    }
                    return 0;
                }
            }
            if (last_ == Z_STREAM_END || (strm_->avail_in == 0 && strm_->avail_out > 0)) break;
        }
        received_ += n;
        return n;
    }

    int last_result() const { return last_; }
    uint64_t received() const { return received_; }
    uint64_t written() const { return written_; }

  private:
    z_stream* strm_;
    uint8_t* piece_;
    uint64_t target_len_;
    int last_;
    uint64_t received_ = 0;  // patched target bytes handed to the compressor
    uint64_t written_ = 0;   // compressed bytes the output took
    HeldOutput& out_;
};

// The output of a bsdiff patcher that runs on a second thread ahead of the
// compressor.  Its writes are gathered, whole, in a few slots of about
// 1 MiB; the compressor takes them write by write, as the patcher made them,
// so it compresses exactly what it would have been handed directly.  The
// patcher's failure texts are held and printed only once the compressor has
// taken every write before them; when the compressor refuses a write, the
// patcher is stopped and what it printed after that write is dropped.
class PatchAhead : public bsdiff::PatchOutput {
  public:
    PatchAhead() : slots_(kSlots) {
        for (size_t i = 0; i < kSlots; ++i) free_.push_back(i);
    }

    // Patcher's side.
    bool Put(const uint8_t* data, size_t count, const char* failure_text) override {
        if (count == 0) return true;
        if (filling_ != kNone && slots_[filling_].bytes.size() + count > kSlotBytes) HandOver();
        if (filling_ == kNone) {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [this] { return stopped_ || !free_.empty(); });
            if (stopped_) return false;
            filling_ = free_.front();
            free_.pop_front();
        }
        Slot& slot = slots_[filling_];
        try {
            slot.bytes.reserve(std::max(kSlotBytes, slot.bytes.size() + count));
            slot.writes.reserve(slot.writes.size() + 1);
        } catch (const std::bad_alloc&) {
            // Said as this write's failure, after everything before it.
            errno = ENOMEM;
            SystemError(failure_text);
            return false;
        }
        slot.writes.push_back(Write{slot.bytes.size(), count, failure_text});  // within the room reserved
        slot.bytes.insert(slot.bytes.end(), data, data + count);
        if (slot.bytes.size() >= kSlotBytes) HandOver();
        return true;
    }
    void Print(const char* text) override { held_ += text; }
    void SystemError(const char* text) override {
        held_ = held_ + text + ": " + strerror(errno) + "\n";
    }
    bool Close() override { return true; }
    // The patcher's result, after its last write.
    void Finish(int result) {
        if (filling_ != kNone) HandOver();
        std::lock_guard<std::mutex> lock(mu_);
        result_ = result;
        done_ = true;
        cv_.notify_all();
    }

    // Compressor's side: hands every write to sink in order, as the patcher's
    // own output would (asking again for the rest of a write taken in part).
    // The patcher's result with its texts printed, or 1 when sink refused a
    // write, with that write's system error line printed.  The texts wait for
    // out to settle, and none is printed once out is over.
    int Drain(const SinkFn& sink, HeldOutput& out) {
        for (;;) {
            size_t index;
            {
                std::unique_lock<std::mutex> lock(mu_);
                cv_.wait(lock, [this] { return done_ || !full_.empty(); });
                if (full_.empty()) break;
                index = full_.front();
                full_.pop_front();
            }
            Slot& slot = slots_[index];
            for (const Write& w : slot.writes) {
                const uint8_t* p = slot.bytes.data() + w.offset;
                out.set_write_text(w.failure_text);
                for (size_t left = w.count; left > 0;) {
                    size_t taken = std::min(sink(p, left), left);
                    if (taken == 0) {
                        if (!out.over()) perror(w.failure_text);
                        Stop();
                        return 1;
                    }
                    p += taken;
                    left -= taken;
                }
            }
            slot.bytes.clear();
            slot.writes.clear();
            std::lock_guard<std::mutex> lock(mu_);
            free_.push_back(index);
            cv_.notify_all();
        }
        if (!out.Settle()) return 1;
        fputs(held_.c_str(), stderr);
        return result_;
    }
    void Stop() {
        std::lock_guard<std::mutex> lock(mu_);
        stopped_ = true;
        cv_.notify_all();
    }

  private:
    static constexpr size_t kSlots = 4;
    static constexpr size_t kSlotBytes = 1 << 20;
    static constexpr size_t kNone = SIZE_MAX;
    struct Write {
        size_t offset, count;
        const char* failure_text;
    };
    struct Slot {
        std::vector<uint8_t> bytes;
        std::vector<Write> writes;
    };

    void HandOver() {
        std::lock_guard<std::mutex> lock(mu_);
        full_.push_back(filling_);
        filling_ = kNone;
        cv_.notify_all();
    }

    std::vector<Slot> slots_;
    size_t filling_ = kNone;  // the patcher's slot
    std::string held_;        // the patcher's texts, read after done_
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<size_t> free_, full_;
    bool done_ = false, stopped_ = false;
    int result_ = 0;
};

// ApplyBSDiffPatch of a deflate chunk over its source as it is inflated,
// with the patcher ahead of the compressor on a second thread: the same
// result, output and texts.  No log line once out is over.
int ApplyBSDiffPatchAhead(SourceInflation& source, HeldOutput& out, const Value& patch,
                          size_t patch_offset, const SinkFn& to_deflate) {
    const uint8_t* data;
    size_t size;
    // The line of an offset past the blob waits for the source as well.
    if (patch_offset > patch.data.size() && !out.Settle()) return 1;
    if (!BSDiffPatchAt(patch, patch_offset, &data, &size)) return 2;
    PatchAhead ahead;
    std::thread patcher;
    try {
        patcher = std::thread([&ahead, &source, data, size] {
            InflatedFile old_file(source);
            ahead.Finish(bsdiff::bspatch(old_file, ahead, data, size));
        });
    } catch (const std::system_error&) {
        // No second thread to be had: the patcher feeds the compressor
        // itself, once the source is whole.
        if (!out.Settle()) return 1;
        return ApplyBSDiffPatch(source.data(), source.size(), patch, patch_offset, to_deflate);
    }
    int result = ahead.Drain(to_deflate, out);
    patcher.join();
    if (!out.source_failed()) LogBSDiffResult(result, data, size, patch_offset);
    return result;
}

struct DeflateChunk {
    // src_start and src_len select compressed bytes of the old data, patch_offset is counted from
    // the start of the whole patch, expanded_len is the inflated source size, and target_len is
    // the patched size before compression.
    uint32_t src_start, src_len, patch_offset, expanded_len, target_len;
    // Passed to deflateInit2 as they stand, since other settings could compress the same data to
    // different bytes.
    int level, method, window_bits, mem_level, strategy;
};

// The caller must have checked that a full 64-byte record is there. The type occupies the first
// four bytes, so fields start at 4.
DeflateChunk ParseDeflateChunk(const uint8_t* r) {
    return DeflateChunk{Read8(r + 4),  Read8(r + 12), Read8(r + 20), Read8(r + 28),
                        Read8(r + 36), Read4(r + 44), Read4(r + 48), Read4(r + 52),
                        Read4(r + 56), Read4(r + 60)};
}

// Makes ready to inflate the chunk's source (raw deflate): a zero-filled
// buffer of exactly the expanded length and zs set up over the source;
// nothing of either when that length is 0.  False on failure, with its
// message printed.
bool PrepareSource(const uint8_t* src, const DeflateChunk& c,
                   std::unique_ptr<uint8_t, FreeDeleter>* out, z_stream* zs) {
    if (c.expanded_len == 0) return true;
    if (c.expanded_len > uint64_t{c.src_len} * kMaxInflateRatio + kMaxInflateRatio) {
        printf("expanded source length %u is more than %u bytes of deflate data can hold\n",
               c.expanded_len, c.src_len);
        return false;
    }
    out->reset(static_cast<uint8_t*>(calloc(c.expanded_len, 1)));
    if (!*out) {
        printf("failed to allocate %u bytes for the expanded source\n", c.expanded_len);
        return false;
    }
    memset(zs, 0, sizeof(*zs));
    int r = inflateInit2(zs, -15);
    if (r != Z_OK) {
        printf("failed to init source inflation: %d\n", r);
        return false;
    }
    zs->next_in = const_cast<Bytef*>(src);
    zs->avail_in = c.src_len;
    return true;
}

// Runs the bsdiff patch of the chunk on its source through the compressor
// to out; false once anything went wrong (logged unless out is over).
bool PatchAndDeflate(SourceInflation& source, HeldOutput& out, const DeflateChunk& c,
                     const Value& patch) {
    std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[kDeflatePiece]);
    if (!piece) {
        if (out.Settle()) LOG(ERROR) << "Failed to allocate the compressed-output buffer";
        return false;
    }
    z_stream strm;
    memset(&strm, 0, sizeof(strm));
    int r = deflateInit2(&strm, c.level, c.method, c.window_bits, c.mem_level, c.strategy);
    if (r != Z_OK) {
        if (out.Settle()) LOG(ERROR) << "Failed to init uncompressed data deflation: " << r;
        return false;
    }
    DeflatingSink deflating(&strm, piece.get(), c.target_len, r, out);
    SinkFn to_deflate = [&deflating](const uint8_t* data, size_t n) { return deflating(data, n); };
    bool ok = ApplyBSDiffPatchAhead(source, out, patch, c.patch_offset, to_deflate) == 0;
    if (ok && deflating.last_result() != Z_STREAM_END) {
        LOG(ERROR) << "ret is expected to be Z_STREAM_END, but it's " << deflating.last_result();
        ok = false;
    }
    if (ok && deflating.received() != c.target_len) {
        LOG(ERROR) << "target length is expected to be " << c.target_len << ", but it's "
                   << deflating.received();
        ok = false;
    }
    if (ok) {
        LOG(DEBUG) << "bspatch writes " << deflating.written()
                   << " bytes in total to streaming output.";
    }
    deflateEnd(&strm);
    return ok;
}

// A deflate chunk: its source is inflated on one thread while the patch
// runs over what is inflated and the result is compressed again; the sink,
// the texts and the result are those of inflating first.  False once
// anything went wrong (said).
bool ApplyDeflateChunk(const uint8_t* src, const DeflateChunk& c, const Value& patch,
                       const SinkFn& sink) {
    std::unique_ptr<uint8_t, FreeDeleter> expanded;
    z_stream zs;
    if (!PrepareSource(src, c, &expanded, &zs)) return false;
    SourceInflation source(&zs, expanded.get(), c.expanded_len);
    std::thread inflater;
    if (c.expanded_len > 0) {
        try {
            inflater = std::thread([&source] { source.Run(); });
        } catch (const std::system_error&) {
        }
    }
    if (!inflater.joinable()) {
        // Nothing to inflate, or no thread for it: the whole source first.
        source.Run();
        if (!source.Wait()) {
            source.PrintFailure();
            return false;
        }
    }
    HeldOutput out(source, sink);
    bool ok = PatchAndDeflate(source, out, c, patch);
    if (inflater.joinable()) inflater.join();
    if (out.source_failed()) {
        source.PrintFailure();
        return false;
    }
    if (!ok) LOG(ERROR) << "Fail to apply streaming bspatch.";
    return ok;
}

}  // namespace

int ApplyImagePatch(const uint8_t* old_data, size_t old_size, const Value& patch,
                    const SinkFn& sink) {
    const auto* p = reinterpret_cast<const uint8_t*>(patch.data.data());
    const uint64_t size = patch.data.size();
    if (size < 12) {
        printf("patch too short to contain header");
        return -1;
    }
    if (memcmp(p, "IMGDIFF2", 8) != 0) {
        printf("corrupt patch file header (magic number)");
        return -1;
    }
    int32_t count = Read4(p + 8);
    // Every record and field is checked against what remains of the patch,
    // every source range against the old data, in 64 bits.
    uint64_t pos = 12;
    for (int i = 0; i < count; ++i) {
        if (size - pos < 4) {
            printf("failed to read chunk %d record\n", i);
            return -1;
        }
        const uint8_t* rec = p + pos;
        int32_t type = Read4(rec);
        if (type == kChunkNormal) {
            if (size - pos < kNormalRecord) {
                printf("failed to read chunk %d normal header data\n", i);
                return -1;
            }
            uint32_t src_start = Read8(rec + 4);
            uint32_t src_len = Read8(rec + 12);
            uint32_t patch_offset = Read8(rec + 20);
            if (uint64_t{src_start} + src_len > old_size) {
                printf("source data too short");
                return -1;
            }
            if (ApplyBSDiffPatch(old_data + src_start, src_len, patch, patch_offset, sink) != 0) {
                printf("Failed to apply bsdiff patch.");
                return -1;
            }
            pos += kNormalRecord;
        } else if (type == kChunkRaw) {
            if (size - pos < kRawHeader) {
                printf("failed to read chunk %d raw header data\n", i);
                return -1;
            }
            int32_t len = Read4(rec + 4);
            if (len < 0 || static_cast<uint64_t>(len) > size - pos - kRawHeader) {
                printf("failed to read chunk %d raw data\n", i);
                return -1;
            }
            if (len > 0 && sink(rec + kRawHeader, len) != static_cast<size_t>(len)) {
                printf("failed to write chunk %d raw data\n", i);
                return -1;
            }
            pos += kRawHeader + len;
        } else if (type == kChunkDeflate) {
            if (size - pos < kDeflateRecord) {
                printf("failed to read chunk %d deflate header data\n", i);
                return -1;
            }
            DeflateChunk c = ParseDeflateChunk(rec);
            if (uint64_t{c.src_start} + c.src_len > old_size) {
                printf("source data too short");
                return -1;
            }
            if (!ApplyDeflateChunk(old_data + c.src_start, c, patch, sink)) return -1;
            pos += kDeflateRecord;
        } else {
            printf("patch chunk %d is unknown type %d\n", i, type);
            return -1;
        }
    }
    return 0;
}
