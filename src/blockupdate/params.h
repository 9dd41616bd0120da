// The state of one block update, handed to every transfer command.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>

#include <new>

#include <string>
#include <vector>

#include "blockupdate/newdata.h"
#include "blockupdate/ota_io.h"

// Work buffers take their memory from malloc, so that a request too large
// to be had comes back as a failure (also under the sanitizers, whose
// operator new cannot return one).
template <typename T>
struct MallocAllocator {
    using value_type = T;
    MallocAllocator() = default;
    template <typename U>
    MallocAllocator(const MallocAllocator<U>&) {}
    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        void* p = malloc(n * sizeof(T));
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) { free(p); }
    bool operator==(const MallocAllocator&) const { return true; }
    bool operator!=(const MallocAllocator&) const { return false; }
};
using ByteBuffer = std::vector<uint8_t, MallocAllocator<uint8_t>>;

// The SHA-1 of the target blocks of the next command line, read and hashed
// while the device was being flushed after the command before it.
struct TargetLookahead {
    std::string cmd_line;  // the line it was worked out for
    std::string tgt_word;  // its target word
    std::string digest;    // empty when the reads failed
};

struct CommandParameters {
    CommandParameters() = default;
    CommandParameters(const CommandParameters&) = delete;
    CommandParameters& operator=(const CommandParameters&) = delete;
    // Joins a reader still running before its state goes; the members then
    // release the buffer, a writer still published, the descriptors and the
    // decoder.
    ~CommandParameters() { StopNewDataReader(*this); }

    std::vector<std::string> tokens;
    size_t token_index = 0;
    std::string cmd_name;
    std::string cmd_line;
    std::string free_stash_id;
    std::string stash_base;
    unique_fd fd;
    // Whole blocks the device holds, found once when it opens; UINT64_MAX
    // when its size cannot be had.
    uint64_t device_blocks = UINT64_MAX;
    BackgroundFlush flush;  // of the device behind fd
    bool found_writes = false;
    bool unresumable = false;
    uint32_t written_blocks = 0;
    uint32_t stashed_blocks = 0;
    NewDataState new_data;
    pthread_t reader_thread{};
    bool reader_started = false;
    ByteBuffer buffer;
    const uint8_t* patch_data = nullptr;
    uint64_t patch_size = 0;
    TargetLookahead lookahead;
};

// Grows a work buffer to at least size bytes (never shrinks it); false, with
// a log line, when the memory cannot be had.
bool GrowBuffer(ByteBuffer& buffer, uint64_t size);
