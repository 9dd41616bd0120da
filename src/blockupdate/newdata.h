// The new-data stream of a block update: one reader thread streams the file
// (decompressing a brotli stream) into the target of the `new` command that
// the command loop is running.  The two threads share only NewDataState.
//
// The reader decodes ahead: it turns the stream into pieces of decoded data,
// each belonging to one `new` target, and queues them (at most
// kNewDataQueueBytes); the `new` command that owns a piece takes it from the
// queue and writes it.  Only the command loop touches the device.  The
// reader cuts its decoder calls exactly where a reader that wrote each
// piece straight into the running command's target would, so a corrupt
// stream leaves the same bytes behind; to do so it learns the sizes of the
// targets ahead (AnnounceNewTargets, else each `new` announces its own).
//
// Whatever the reader finds ahead (a decoding error, bytes after the end of
// the stream, the end of the file) it acts on only once the command loop
// has taken every piece before it (and, for a decoding error, runs the
// `new` command that the bad data belongs to), so the log and the results
// read as if reading, decoding and writing went one after another.
//
// Under `lock`, with `changed` always broadcast.  When the reader's stream
// ends it clears `reader_alive`; a `new` still waiting for data then
// fails.  `stop` tells a reader that waits that nothing more will be taken
// (end of the update); `consumer_failed` that a `new` command's write
// failed.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <brotli/decode.h>

#include "blockupdate/ota_io.h"
#include "blockupdate/rangeset.h"

// Writes a byte stream into the blocks of a target, range after range.
// After a failed seek or write it stays failed, so no later byte can land
// at a wrong offset.
class RangeSinkWriter {
  public:
    // flush (when given) is asked to flush the device in the background
    // for every few dozen MiB that this writer has sent to write-back.
    RangeSinkWriter(int fd, RangeSet tgt, BackgroundFlush* flush = nullptr)
        : fd_(fd), tgt_(std::move(tgt)), flush_(flush) {}

    // Bytes written; fewer than size after a failure or at the target's end.
    size_t Write(const uint8_t* data, size_t size) { return WriteCalls(data, size, &size, 1, nullptr); }
    // Writes size bytes that came as n pieces of the given lengths (their
    // sum is size), in one write per range.  After a failure the writer
    // stands where writing each piece with its own Write would have left
    // it, and *failed_piece (when given) names the piece that failed.
    size_t WriteCalls(const uint8_t* data, size_t size, const size_t* lengths, size_t n,
                      size_t* failed_piece);
    bool Finished() const { return next_range_ == tgt_.size() && range_left_ == 0; }
    bool Failed() const { return failed_; }
    uint64_t BytesWritten() const { return bytes_written_; }
    uint64_t SpaceLeft() const { return tgt_.bytes() - bytes_written_; }
    const RangeSet& Target() const { return tgt_; }

  private:
    // Asks the kernel to start writing back the run of bytes this writer
    // wrote since the last call, so that the command's flush finds little
    // left to do.
    void StartWriteBack();
    void Wrote(uint64_t offset, uint64_t n);

    int fd_;
    RangeSet tgt_;  // the writer's own copy: a published writer outlives its command's locals
    size_t next_range_ = 0;
    uint64_t range_left_ = 0;
    uint64_t bytes_written_ = 0;
    bool failed_ = false;
    uint64_t dirty_start_ = 0;  // device bytes written and not yet sent to write-back
    uint64_t dirty_end_ = 0;
    BackgroundFlush* flush_;
    uint64_t unflushed_ = 0;  // bytes sent to write-back since the last flush request
};

struct BrotliDecoderDeleter {
    void operator()(BrotliDecoderState* d) const { BrotliDecoderDestroyInstance(d); }
};

// Decoded data queued at most, and the size of one piece.
constexpr size_t kNewDataQueueBytes = 4 << 20;
constexpr size_t kNewDataPieceBytes = 1 << 20;

// Decoded bytes of one target, as the reader's calls produced them.
struct NewDataPiece {
    // One decoder call (brotli) or one cut of a read piece (raw data).
    struct Call {
        size_t produced;
        size_t consumed;
        int status;
    };
    size_t target = 0;  // index of the `new` command, in list order
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
    size_t capacity = 0;
    std::vector<Call> calls;
    std::vector<size_t> lengths;  // the calls' produced counts
};

struct NewDataState {
    bool brotli = false;
    std::unique_ptr<RangeSinkWriter> writer;  // the running `new` command's; command loop only
    std::unique_ptr<BrotliDecoderState, BrotliDecoderDeleter> decoder;
    bool reader_alive = false;  // guarded by lock
    bool stop = false;          // guarded by lock
    std::mutex lock;
    std::condition_variable changed;
    unique_fd fd;
    uint64_t length = 0;
    uint64_t expected_crc = 0;

    // Guarded by lock:
    std::vector<uint64_t> targets;  // byte counts of the `new` targets known so far
    size_t published = 0;           // `new` commands that have started taking data
    std::deque<NewDataPiece> queue;
    size_t queued_bytes = 0;
    uint64_t pieces_pushed = 0;
    uint64_t pieces_done = 0;  // taken and written (or failed)
    bool consumer_failed = false;
    std::vector<std::unique_ptr<uint8_t[]>> spare;  // emptied pieces of kNewDataPieceBytes

    // The reader's own (reader thread only):
    size_t fill_target = 0;     // target its next bytes belong to
    uint64_t fill_bytes = 0;    // that target's byte count
    uint64_t fill_written = 0;  // bytes of it decoded so far
    uint64_t input_seen = 0;    // bytes of the file handed to the callbacks
    NewDataPiece fill;          // the piece being filled
};

// The reader thread's body and its two stream callbacks.
void* tiqa_new_data(void* cookie);
bool receive_new_data(const uint8_t* data, size_t size, void* cookie);
bool receive_brotli_new_data(const uint8_t* data, size_t size, void* cookie);

struct CommandParameters;
// Fills new_data for an open new-data file and starts the reader: 0; -1 when
// the brotli decoder cannot be made; -2 when the thread cannot start
// (logged "pthread_create failed").
int StartNewDataReader(CommandParameters& params, unique_fd fd, uint64_t length, bool brotli);
// Tells the reader the byte counts of the `new` targets of the transfer
// list, in order, so that it can decode ahead across commands.
void AnnounceNewTargets(NewDataState& nd, std::vector<uint64_t> targets);
// The `new` command's side: takes the target's data from the reader and
// writes it through nd.writer; 0, or -1 (logged) when the data is missing
// or a write failed.
int TakeNewData(NewDataState& nd, uint64_t bytes);
// Ends the reader (a reader waiting for a writer gives up) and joins it.
// Does nothing when no reader runs.
void StopNewDataReader(CommandParameters& params);
