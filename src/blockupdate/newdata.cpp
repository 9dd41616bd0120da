#include "blockupdate/newdata.h"

#include <fcntl.h>
#include <string.h>

#include <algorithm>

#include "base/logging.h"

#include "blockupdate/extract.h"
#include "blockupdate/params.h"

namespace {

constexpr size_t kBrotliPiece = 32768;
// Write-back starts for every this many bytes written in one run.
constexpr uint64_t kWriteBackBytes = 4 << 20;
// A background flush is asked for every this many bytes sent to write-back.
constexpr uint64_t kBackgroundFlushBytes = 32 << 20;
// A shorter run left behind by a seek is sent to write-back only from this size.
constexpr uint64_t kWriteBackMinRun = 256 << 10;

// Reader side; all with nd->lock held.
bool Halted(const NewDataState* nd) { return nd->stop || nd->consumer_failed; }

// Queues the piece being filled (when it holds anything).
void PushFill(NewDataState* nd) {
    if (nd->fill.size == 0 && nd->fill.calls.empty()) return;
    std::lock_guard<std::mutex> guard(nd->lock);
    nd->queued_bytes += nd->fill.size;
    nd->queue.push_back(std::move(nd->fill));
    ++nd->pieces_pushed;
    nd->changed.notify_all();
    nd->fill = NewDataPiece();
}

// Makes the fill target one with bytes still to come, waiting until the
// command loop tells its size; false when the update ends first (where a
// reader writing straight into the targets would wait for the next writer).
bool NextTarget(NewDataState* nd) {
    if (nd->fill_written < nd->fill_bytes) return true;
    std::unique_lock<std::mutex> guard(nd->lock);
    while (true) {
        if (Halted(nd)) return false;
        if (nd->fill_target < nd->targets.size()) {
            uint64_t bytes = nd->targets[nd->fill_target];
            if (nd->fill_written < bytes) {
                nd->fill_bytes = bytes;
                return true;
            }
            ++nd->fill_target;
            nd->fill_written = 0;
            nd->fill_bytes = 0;
            continue;
        }
        nd->changed.wait(guard);
    }
}

// Room for n more bytes of the fill target in the piece being filled,
// waiting for room in the queue; false when the update ends first.
bool Room(NewDataState* nd, size_t n) {
    NewDataPiece& f = nd->fill;
    if (f.data && f.target == nd->fill_target && f.capacity - f.size >= n) return true;
    PushFill(nd);
    size_t cap = static_cast<size_t>(
        std::max<uint64_t>(n, std::min<uint64_t>(kNewDataPieceBytes, nd->fill_bytes - nd->fill_written)));
    std::unique_ptr<uint8_t[]> data;
    {
        std::unique_lock<std::mutex> guard(nd->lock);
        while (!Halted(nd) && !nd->queue.empty() && nd->queued_bytes + cap > kNewDataQueueBytes) {
            nd->changed.wait(guard);
        }
        if (Halted(nd)) return false;
        if (cap == kNewDataPieceBytes && !nd->spare.empty()) {
            data = std::move(nd->spare.back());
            nd->spare.pop_back();
        }
    }
    if (!data) data.reset(new (std::nothrow) uint8_t[cap]);
    if (!data) {
        LOG(ERROR) << "failed to allocate " << cap << " bytes for new data";
        return false;
    }
    f.target = nd->fill_target;
    f.data = std::move(data);
    f.capacity = cap;
    return true;
}

// Bytes of the fill target have been added to the piece being filled.
void Filled(NewDataState* nd, size_t produced, size_t consumed, int status) {
    nd->fill.calls.push_back({produced, consumed, status});
    nd->fill.lengths.push_back(produced);
    nd->fill.size += produced;
    nd->fill_written += produced;
    if (nd->fill_written == nd->fill_bytes) PushFill(nd);
}

// Queues what is decoded and waits until the command loop has taken all of
// it and runs at least `commands` `new` commands: the point where a reader
// writing straight into the targets would stand.  False when the update
// ends first.
bool CaughtUp(NewDataState* nd, size_t commands) {
    PushFill(nd);
    std::unique_lock<std::mutex> guard(nd->lock);
    auto reached = [&] { return nd->pieces_done == nd->pieces_pushed && nd->published >= commands; };
    while (!Halted(nd) && !reached()) nd->changed.wait(guard);
    // A failed write stops at once; the end of the update only when the
    // command loop has not caught up (it then has gone on without us).
    return !nd->consumer_failed && reached();
}

// The end of a callback: true to go on.  The file's last piece returns
// only once the command loop has written everything, as it always has.
bool PieceDone(NewDataState* nd) {
    if (nd->input_seen < nd->length) return true;
    return CaughtUp(nd, 0);
}

void LogCalls(const NewDataPiece& piece, size_t count) {
    for (size_t i = 0; i < count && i < piece.calls.size(); ++i) {
        const NewDataPiece::Call& c = piece.calls[i];
        LOG(DEBUG) << "bytes to write: " << c.produced << ", bytes consumed " << c.consumed
                   << ", decoder status " << c.status;
    }
}

// Command side: writes one piece; false (logged) when a write failed.
bool WritePiece(const NewDataState& nd, RangeSinkWriter* w, const NewDataPiece& piece) {
    size_t failed = 0;
    if (piece.size == 0) {
        if (nd.brotli) LogCalls(piece, piece.calls.size());
        return true;
    }
    if (w->WriteCalls(piece.data.get(), piece.size, piece.lengths.data(), piece.lengths.size(), &failed) ==
        piece.size) {
        if (nd.brotli) LogCalls(piece, piece.calls.size());
        return true;
    }
    if (nd.brotli) LogCalls(piece, failed + 1);
    LOG(ERROR) << "Failed to write " << piece.lengths[failed] << " bytes.";
    return false;
}

}  // namespace

void RangeSinkWriter::StartWriteBack() {
    if (dirty_end_ > dirty_start_) {
        // Only a hint: the flush after the command reports any failure.
        sync_file_range(fd_, static_cast<off64_t>(dirty_start_), static_cast<off64_t>(dirty_end_ - dirty_start_),
                        SYNC_FILE_RANGE_WRITE);
        unflushed_ += dirty_end_ - dirty_start_;
        if (flush_ && unflushed_ >= kBackgroundFlushBytes) {
            flush_->Request();
            unflushed_ = 0;
        }
    }
    dirty_start_ = dirty_end_;
}

void RangeSinkWriter::Wrote(uint64_t offset, uint64_t n) {
    if (offset != dirty_end_) {
        if (dirty_end_ - dirty_start_ >= kWriteBackMinRun) StartWriteBack();
        dirty_start_ = dirty_end_ = offset;
    }
    dirty_end_ += n;
    if (dirty_end_ - dirty_start_ >= kWriteBackBytes) StartWriteBack();
}

size_t RangeSinkWriter::WriteCalls(const uint8_t* data, size_t size, const size_t* lengths, size_t n,
                                   size_t* failed_piece) {
    if (failed_) {
        LOG(ERROR) << "range sink failed before; can't write " << size << " bytes";
        if (failed_piece) *failed_piece = 0;
        return 0;
    }
    if (Finished()) {
        LOG(ERROR) << "range sink write overrun; can't write " << (n > 0 ? lengths[0] : size) << " bytes";
        if (failed_piece) *failed_piece = 0;
        return 0;
    }
    size_t written = 0;
    size_t stuck = SIZE_MAX;  // where the bytes stopped going through
    while (written < size) {
        if (range_left_ == 0) {
            if (next_range_ == tgt_.size()) break;
            const RangeSet::Range& r = tgt_[next_range_++];
            range_left_ = uint64_t{r.second - r.first} * BLOCKSIZE;
            if (!check_lseek(fd_, static_cast<off64_t>(uint64_t{r.first} * BLOCKSIZE))) {
                stuck = written;
                break;
            }
        }
        const RangeSet::Range& r = tgt_[next_range_ - 1];
        uint64_t offset = uint64_t{r.second} * BLOCKSIZE - range_left_;
        size_t m = static_cast<size_t>(std::min<uint64_t>(range_left_, size - written));
        size_t done = 0;
        if (write_all(fd_, data + written, m, &done) == -1) {
            stuck = written + done;
            Wrote(offset, done);
            break;
        }
        Wrote(offset, m);
        written += m;
        range_left_ -= m;
    }
    if (stuck == SIZE_MAX) {
        // Done, or the target ended: the pieces that fit are written whole.
        bytes_written_ += written;
        return written;
    }
    failed_ = true;
    // The piece holding the first byte that did not go through fails; of
    // it, what went out before its write that failed counts as written:
    // its bytes before the start of the failing range's part.
    size_t piece_start = 0, i = 0;
    while (i + 1 < n && piece_start + lengths[i] <= stuck) piece_start += lengths[i++];
    size_t counted = std::max(piece_start, written);  // the failing write began at a range start or at data
    bytes_written_ += counted;
    if (failed_piece) *failed_piece = i;
    return counted;
}

bool receive_new_data(const uint8_t* data, size_t size, void* cookie) {
    NewDataState* nd = static_cast<NewDataState*>(cookie);
    nd->input_seen += size;
    while (size > 0) {
        if (!NextTarget(nd)) return false;
        size_t n = static_cast<size_t>(std::min<uint64_t>(size, nd->fill_bytes - nd->fill_written));
        if (!Room(nd, n)) return false;
        memcpy(nd->fill.data.get() + nd->fill.size, data, n);
        Filled(nd, n, 0, 0);
        data += n;
        size -= n;
    }
    return PieceDone(nd);
}

bool receive_brotli_new_data(const uint8_t* data, size_t size, void* cookie) {
    NewDataState* nd = static_cast<NewDataState*>(cookie);
    BrotliDecoderState* dec = nd->decoder.get();
    nd->input_seen += size;
    size_t avail_in = size;
    const uint8_t* next_in = data;
    while (avail_in > 0 || BrotliDecoderHasMoreOutput(dec)) {
        if (!NextTarget(nd)) return false;
        // Calls end on the 32768-byte grid of the target: when the decoder
        // stops short (its input ran out), the next call only fills up to
        // the grid again.  These are the calls that writing each one
        // straight into the target would make, so that a corrupt stream
        // stops after the same bytes.
        size_t out = static_cast<size_t>(std::min<uint64_t>(
            nd->fill_bytes - nd->fill_written, kBrotliPiece - nd->fill_written % kBrotliPiece));
        if (!Room(nd, out)) return false;
        size_t avail_out = out;
        uint8_t* next_out = nd->fill.data.get() + nd->fill.size;
        size_t in_before = avail_in;
        BrotliDecoderResult r =
            BrotliDecoderDecompressStream(dec, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        if (r == BROTLI_DECODER_RESULT_ERROR) {
            // Told when the command that these bytes belong to is reached.
            const char* text = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(dec));
            if (!CaughtUp(nd, nd->fill_target + 1)) return false;
            LOG(ERROR) << "Decompression failed with " << text;
            return false;
        }
        Filled(nd, out - avail_out, in_before - avail_in, r);
        // A finished stream takes no more input: bytes after its end would
        // otherwise keep this loop going forever.
        if (r == BROTLI_DECODER_RESULT_SUCCESS && avail_in > 0) {
            if (!CaughtUp(nd, 0)) return false;
            LOG(ERROR) << avail_in << " bytes of data after the end of the brotli stream";
            return false;
        }
    }
    return PieceDone(nd);
}

void* tiqa_new_data(void* cookie) {
    NewDataState* nd = static_cast<NewDataState*>(cookie);
    blockupdate::ProcessFdEntryContents(nd->fd.get(), nd->length, nd->expected_crc,
                                        nd->brotli ? receive_brotli_new_data : receive_new_data, nd);
    // A file that ends early: what was decoded of it is still written.
    CaughtUp(nd, 0);
    std::lock_guard<std::mutex> guard(nd->lock);
    nd->reader_alive = false;
    // Nothing queued is taken any more.
    nd->queue.clear();
    nd->queued_bytes = 0;
    nd->spare.clear();
    nd->fill = NewDataPiece();
    nd->changed.notify_all();
    return nullptr;
}

int StartNewDataReader(CommandParameters& params, unique_fd fd, uint64_t length, bool brotli) {
    NewDataState& nd = params.new_data;
    if (brotli) {
        nd.decoder.reset(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
        if (!nd.decoder) {
            LOG(ERROR) << "failed to create the brotli decoder";
            return -1;
        }
    }
    nd.brotli = brotli;
    nd.fd = std::move(fd);
    nd.length = length;
    nd.expected_crc = 0;
    nd.writer.reset();
    nd.reader_alive = true;
    nd.stop = false;
    nd.targets.clear();
    nd.published = 0;
    nd.queue.clear();
    nd.queued_bytes = 0;
    nd.pieces_pushed = nd.pieces_done = 0;
    nd.consumer_failed = false;
    nd.fill_target = 0;
    nd.fill_bytes = nd.fill_written = 0;
    nd.input_seen = 0;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    int err = pthread_create(&params.reader_thread, &attr, tiqa_new_data, &nd);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        errno = err;
        PLOG(ERROR) << "pthread_create failed";
        nd.reader_alive = false;
        return -2;
    }
    params.reader_started = true;
    return 0;
}

void AnnounceNewTargets(NewDataState& nd, std::vector<uint64_t> targets) {
    std::lock_guard<std::mutex> guard(nd.lock);
    if (targets.size() > nd.targets.size()) nd.targets = std::move(targets);
    nd.changed.notify_all();
}

int TakeNewData(NewDataState& nd, uint64_t bytes) {
    RangeSinkWriter* w = nd.writer.get();
    std::unique_lock<std::mutex> guard(nd.lock);
    size_t me = nd.published++;
    if (nd.targets.size() <= me) nd.targets.push_back(bytes);
    nd.changed.notify_all();
    while (!w->Finished()) {
        while (nd.queue.empty() && nd.reader_alive) nd.changed.wait(guard);
        if (nd.queue.empty()) {
            LOG(ERROR) << "missing " << bytes - w->BytesWritten() << " bytes of new data";
            return -1;
        }
        NewDataPiece piece = std::move(nd.queue.front());
        nd.queue.pop_front();
        nd.queued_bytes -= piece.size;
        nd.changed.notify_all();
        bool ours = piece.target == me && nd.targets[me] == bytes;
        guard.unlock();
        if (!ours) LOG(ERROR) << "new data out of order";
        bool ok = ours && WritePiece(nd, w, piece);
        guard.lock();
        if (piece.capacity == kNewDataPieceBytes) nd.spare.push_back(std::move(piece.data));
        ++nd.pieces_done;
        nd.changed.notify_all();
        if (!ok) {
            // The reader stops before the command gives up, as it did when
            // it wrote the data itself.
            nd.consumer_failed = true;
            nd.changed.notify_all();
            while (nd.reader_alive) nd.changed.wait(guard);
            LOG(ERROR) << "missing " << bytes - w->BytesWritten() << " bytes of new data";
            return -1;
        }
    }
    return 0;
}

void StopNewDataReader(CommandParameters& params) {
    if (!params.reader_started) return;
    {
        // The lock must be released before the join: the reader needs it to see `stop` and to
        // clear `reader_alive`, so joining under it would deadlock.
        std::lock_guard<std::mutex> guard(params.new_data.lock);
        params.new_data.stop = true;
        params.new_data.changed.notify_all();
    }
    pthread_join(params.reader_thread, nullptr);
    params.reader_started = false;
}

bool GrowBuffer(ByteBuffer& buffer, uint64_t size) {
    if (buffer.size() >= size) return true;
    // Keeps the cast below from truncating and resize from throwing length_error, which the
    // handler does not catch.
    if (size > buffer.max_size()) {
        LOG(ERROR) << "failed to allocate " << size << " bytes";
        return false;
    }
    try {
        buffer.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        LOG(ERROR) << "failed to allocate " << size << " bytes";
        return false;
    }
    return true;
}
