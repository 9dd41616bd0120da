#include "blockupdate/newdata.h"

#include <algorithm>

#include "base/logging.h"

#include "blockupdate/extract.h"
#include "blockupdate/params.h"

namespace {

constexpr size_t kBrotliPiece = 32768;

// Reader side, hand-over step 2: waits for a published writer; false when
// the update ends without publishing one.
bool WaitForWriter(NewDataState* nd) {
    std::unique_lock<std::mutex> guard(nd->lock);
    while (!nd->writer && !nd->stop) nd->changed.wait(guard);
    return nd->writer != nullptr;
}

// Reader side, hand-over step 3: the writer's target is full.
void ClearWriter(NewDataState* nd) {
    std::lock_guard<std::mutex> guard(nd->lock);
    nd->writer.reset();
    nd->changed.notify_all();
}

}  // namespace

size_t RangeSinkWriter::Write(const uint8_t* data, size_t size) {
    if (failed_) {
        LOG(ERROR) << "range sink failed before; can't write " << size << " bytes";
        return 0;
    }
    if (Finished()) {
        LOG(ERROR) << "range sink write overrun; can't write " << size << " bytes";
        return 0;
    }
    size_t written = 0;
    while (written < size) {
        if (range_left_ == 0) {
            if (next_range_ == tgt_.size()) break;
            const RangeSet::Range& r = tgt_[next_range_++];
            range_left_ = uint64_t{r.second - r.first} * BLOCKSIZE;
            if (!check_lseek(fd_, static_cast<off64_t>(uint64_t{r.first} * BLOCKSIZE))) {
                failed_ = true;
                break;
            }
        }
        size_t n = static_cast<size_t>(std::min<uint64_t>(range_left_, size - written));
        if (write_all(fd_, data + written, n) == -1) {
            failed_ = true;
            break;
        }
        written += n;
        range_left_ -= n;
    }
    bytes_written_ += written;
    return written;
}

bool receive_new_data(const uint8_t* data, size_t size, void* cookie) {
    NewDataState* nd = static_cast<NewDataState*>(cookie);
    while (size > 0) {
        if (!WaitForWriter(nd)) return false;
        // Only this thread clears the writer, so it stays valid without the lock.
        RangeSinkWriter* w = nd->writer.get();
        size_t n = static_cast<size_t>(std::min<uint64_t>(size, w->SpaceLeft()));
        if (w->Write(data, n) != n) {
            LOG(ERROR) << "Failed to write " << n << " bytes.";
            return false;
        }
        data += n;
        size -= n;
        if (w->Finished()) ClearWriter(nd);
    }
    return true;
}

bool receive_brotli_new_data(const uint8_t* data, size_t size, void* cookie) {
    NewDataState* nd = static_cast<NewDataState*>(cookie);
    BrotliDecoderState* dec = nd->decoder.get();
    std::unique_ptr<uint8_t[]> piece;
    size_t avail_in = size;
    const uint8_t* next_in = data;
    while (avail_in > 0 || BrotliDecoderHasMoreOutput(dec)) {
        if (!WaitForWriter(nd)) return false;
        RangeSinkWriter* w = nd->writer.get();
        // Pieces end on the 32768-byte grid of the target: when the decoder
        // stops short (its input ran out), the next piece only fills up to
        // the grid again.  Otherwise every later write would start and end
        // inside a block, and the kernel reads such a block from the device
        // before writing it: that halved the throughput.
        size_t out = static_cast<size_t>(
            std::min<uint64_t>(w->SpaceLeft(), kBrotliPiece - w->BytesWritten() % kBrotliPiece));
        if (out == 0) {
            LOG(ERROR) << "No space left in output range";
            return false;
        }
        if (!piece) {
            piece.reset(new (std::nothrow) uint8_t[kBrotliPiece]);
            if (!piece) {
                LOG(ERROR) << "failed to allocate " << kBrotliPiece << " bytes for new data";
                return false;
            }
        }
        size_t avail_out = out;
        uint8_t* next_out = piece.get();
        size_t in_before = avail_in;
        BrotliDecoderResult r =
            BrotliDecoderDecompressStream(dec, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        if (r == BROTLI_DECODER_RESULT_ERROR) {
            LOG(ERROR) << "Decompression failed with "
                       << BrotliDecoderErrorString(BrotliDecoderGetErrorCode(dec));
            return false;
        }
        size_t produced = out - avail_out;
        LOG(DEBUG) << "bytes to write: " << produced << ", bytes consumed " << in_before - avail_in
                   << ", decoder status " << r;
        if (w->Write(piece.get(), produced) < produced) {
            LOG(ERROR) << "Failed to write " << produced << " bytes.";
            return false;
        }
        if (w->Finished()) ClearWriter(nd);
        // A finished stream takes no more input: bytes after its end would
        // otherwise keep this loop going forever.
        if (r == BROTLI_DECODER_RESULT_SUCCESS && avail_in > 0) {
            LOG(ERROR) << avail_in << " bytes of data after the end of the brotli stream";
            return false;
        }
    }
    return true;
}

void* tiqa_new_data(void* cookie) {
    NewDataState* nd = static_cast<NewDataState*>(cookie);
    blockupdate::ProcessFdEntryContents(nd->fd.get(), nd->length, nd->expected_crc,
                                        nd->brotli ? receive_brotli_new_data : receive_new_data, nd);
    std::lock_guard<std::mutex> guard(nd->lock);
    nd->reader_alive = false;
    if (nd->writer) nd->changed.notify_all();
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

void StopNewDataReader(CommandParameters& params) {
    if (!params.reader_started) return;
    {
        std::lock_guard<std::mutex> guard(params.new_data.lock);
        params.new_data.stop = true;
        params.new_data.changed.notify_all();
    }
    pthread_join(params.reader_thread, nullptr);
    params.reader_started = false;
}

bool GrowBuffer(ByteBuffer& buffer, uint64_t size) {
    if (buffer.size() >= size) return true;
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
