#include "blockupdate/imgpatch.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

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

// Raw deflate yields at most 1032 bytes for each input byte (a 258-byte match
// in two one-bit codes); an expanded length beyond that can never be filled,
// so it is refused before anything that large is allocated.
constexpr uint64_t kMaxInflateRatio = 1032;

int32_t Read4(const uint8_t* p) {
    return static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                                uint32_t{p[3]} << 24);
}

// 8-byte offsets and lengths carry their value in the low four bytes.
uint32_t Read8(const uint8_t* p) { return static_cast<uint32_t>(Read4(p)); }

struct FreeDeleter {
    void operator()(uint8_t* p) const { free(p); }
};

// One deflate chunk's compressor, fed the patched target by the bsdiff
// patcher; passes the compressed bytes on to the caller's sink.
class DeflatingSink {
  public:
    DeflatingSink(z_stream* strm, uint8_t* piece, uint64_t target_len, int init_result,
                  const SinkFn& sink)
        : strm_(strm), piece_(piece), target_len_(target_len), last_(init_result), sink_(sink) {}

    size_t operator()(const uint8_t* data, size_t n) {
        strm_->next_in = const_cast<Bytef*>(data);
        strm_->avail_in = static_cast<uInt>(n);
        int flush = received_ + n >= target_len_ ? Z_FINISH : Z_NO_FLUSH;
        for (;;) {
            strm_->next_out = piece_;
            strm_->avail_out = kDeflatePiece;
            last_ = deflate(strm_, flush);
            if (last_ != Z_OK && last_ != Z_STREAM_END) {
                LOG(ERROR) << "Failed to deflate stream: " << last_;
                return 0;
            }
            size_t have = kDeflatePiece - strm_->avail_out;
            if (have > 0) {
                size_t taken = sink_(piece_, have);
                written_ += taken;
                if (taken < have) {
                    LOG(ERROR) << "Failed to write " << have << " compressed bytes to output.";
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
    uint64_t written_ = 0;   // compressed bytes the sink took
    const SinkFn& sink_;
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
        if (slot.bytes.capacity() == 0) slot.bytes.reserve(kSlotBytes);
        slot.writes.push_back(Write{slot.bytes.size(), count, failure_text});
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
    // write, with that write's system error line printed.
    int Drain(const SinkFn& sink) {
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
                for (size_t left = w.count; left > 0;) {
                    size_t taken = std::min(sink(p, left), left);
                    if (taken == 0) {
                        perror(w.failure_text);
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

// ApplyBSDiffPatch of a deflate chunk, with the patcher ahead of the
// compressor on a second thread: the same result, output and texts.
int ApplyBSDiffPatchAhead(const uint8_t* old_data, size_t old_size, const Value& patch,
                          size_t patch_offset, const SinkFn& to_deflate) {
    const uint8_t* data;
    size_t size;
    if (!BSDiffPatchAt(patch, patch_offset, &data, &size)) return 2;
    PatchAhead ahead;
    std::thread patcher;
    try {
        patcher = std::thread([&ahead, old_data, old_size, data, size] {
            bsdiff::MemoryFile old_file(old_data, old_size);
            ahead.Finish(bsdiff::bspatch(old_file, ahead, data, size));
        });
    } catch (const std::system_error&) {
        // No second thread to be had: the patcher feeds the compressor itself.
        return ApplyBSDiffPatch(old_data, old_size, patch, patch_offset, to_deflate);
    }
    int result = ahead.Drain(to_deflate);
    patcher.join();
    LogBSDiffResult(result, data, size, patch_offset);
    return result;
}

struct DeflateChunk {
    uint32_t src_start, src_len, patch_offset, expanded_len, target_len;
    int level, method, window_bits, mem_level, strategy;
};

DeflateChunk ParseDeflateChunk(const uint8_t* r) {
    return DeflateChunk{Read8(r + 4),  Read8(r + 12), Read8(r + 20), Read8(r + 28),
                        Read8(r + 36), Read4(r + 44), Read4(r + 48), Read4(r + 52),
                        Read4(r + 56), Read4(r + 60)};
}

// Inflates the chunk's source (raw deflate) into a buffer of exactly the
// expanded length; false on failure, with its message printed.
bool ExpandSource(const uint8_t* src, const DeflateChunk& c,
                  std::unique_ptr<uint8_t, FreeDeleter>* out) {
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
    z_stream zs;
    memset(&zs, 0, sizeof(zs));
    int r = inflateInit2(&zs, -15);
    if (r != Z_OK) {
        printf("failed to init source inflation: %d\n", r);
        return false;
    }
    zs.next_in = const_cast<Bytef*>(src);
    zs.avail_in = c.src_len;
    zs.next_out = out->get();
    zs.avail_out = c.expanded_len;
    r = inflate(&zs, Z_SYNC_FLUSH);
    size_t missing = zs.avail_out;
    inflateEnd(&zs);
    if (r != Z_STREAM_END) {
        printf("source inflation returned %d\n", r);
        return false;
    }
    if (missing != 0) {
        printf("source inflation short by %zu bytes\n", missing);
        return false;
    }
    return true;
}

// Runs the bsdiff patch of the chunk on the expanded source through the
// compressor; false once anything went wrong (logged).
bool PatchAndDeflate(const uint8_t* expanded, const DeflateChunk& c, const Value& patch,
                     const SinkFn& sink) {
    std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[kDeflatePiece]);
    if (!piece) {
        LOG(ERROR) << "Failed to allocate the compressed-output buffer";
        return false;
    }
    z_stream strm;
    memset(&strm, 0, sizeof(strm));
    int r = deflateInit2(&strm, c.level, c.method, c.window_bits, c.mem_level, c.strategy);
    if (r != Z_OK) {
        LOG(ERROR) << "Failed to init uncompressed data deflation: " << r;
        return false;
    }
    DeflatingSink deflating(&strm, piece.get(), c.target_len, r, sink);
    SinkFn to_deflate = [&deflating](const uint8_t* data, size_t n) { return deflating(data, n); };
    bool ok = ApplyBSDiffPatchAhead(expanded, c.expanded_len, patch, c.patch_offset, to_deflate) == 0;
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
            std::unique_ptr<uint8_t, FreeDeleter> expanded;
            if (!ExpandSource(old_data + c.src_start, c, &expanded)) return -1;
            if (!PatchAndDeflate(expanded.get(), c, patch, sink)) {
                LOG(ERROR) << "Fail to apply streaming bspatch.";
                return -1;
            }
            pos += kDeflateRecord;
        } else {
            printf("patch chunk %d is unknown type %d\n", i, type);
            return -1;
        }
    }
    return 0;
}
