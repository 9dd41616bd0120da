// The new-data stream of a block update: one reader thread streams the file
// (decompressing a brotli stream) into the target of the `new` command that
// the command loop is running.  The two threads share only NewDataState.
//
// Hand-over, under `lock`, with `changed` always broadcast: the command loop
// publishes a writer and waits until it is cleared; the reader waits for a
// published writer, writes through it without the lock (the command loop is
// blocked meanwhile, so only one thread uses the device), and clears it once
// the target is full.  When the reader's stream ends it clears
// `reader_alive`; a waiting `new` then fails.  `stop` tells a reader that
// waits for a writer that none will come (end of the update).
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include <brotli/decode.h>

#include "blockupdate/ota_io.h"
#include "blockupdate/rangeset.h"

// Writes a byte stream into the blocks of a target, range after range.
// After a failed seek or write it stays failed, so no later byte can land
// at a wrong offset.
class RangeSinkWriter {
  public:
    RangeSinkWriter(int fd, RangeSet tgt) : fd_(fd), tgt_(std::move(tgt)) {}

    // Bytes written; fewer than size after a failure or at the target's end.
    size_t Write(const uint8_t* data, size_t size);
    bool Finished() const { return next_range_ == tgt_.size() && range_left_ == 0; }
    bool Failed() const { return failed_; }
    uint64_t BytesWritten() const { return bytes_written_; }
    uint64_t SpaceLeft() const { return tgt_.bytes() - bytes_written_; }
    const RangeSet& Target() const { return tgt_; }

  private:
    int fd_;
    RangeSet tgt_;  // the writer's own copy: a published writer outlives its command's locals
    size_t next_range_ = 0;
    uint64_t range_left_ = 0;
    uint64_t bytes_written_ = 0;
    bool failed_ = false;
};

struct BrotliDecoderDeleter {
    void operator()(BrotliDecoderState* d) const { BrotliDecoderDestroyInstance(d); }
};

struct NewDataState {
    bool brotli = false;
    std::unique_ptr<RangeSinkWriter> writer;  // guarded by lock
    std::unique_ptr<BrotliDecoderState, BrotliDecoderDeleter> decoder;
    bool reader_alive = false;  // guarded by lock
    bool stop = false;          // guarded by lock
    std::mutex lock;
    std::condition_variable changed;
    unique_fd fd;
    uint64_t length = 0;
    uint64_t expected_crc = 0;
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
// Ends the reader (a reader waiting for a writer gives up) and joins it.
// Does nothing when no reader runs.
void StopNewDataReader(CommandParameters& params);
