// Read-only file mappings (a plain file, or the block ranges that a block map
// lists, stitched into one region), labelled directory creation and opening
// a file on its volume.
#pragma once

#include <stddef.h>
#include <stdio.h>
#include <utime.h>

#include <string>
#include <vector>

struct selabel_handle;

struct MappedRange {
    void* addr;
    size_t length;
};

// Filled once by one of the map calls; unmaps what it owns when destroyed.
class MemMapping {
public:
    MemMapping() = default;
    MemMapping(const MemMapping&) = delete;
    MemMapping& operator=(const MemMapping&) = delete;
    ~MemMapping();

    // A plain file, or "@" followed by the path of a block map.  The file
    // and the map are used only when they are regular files (opened without
    // blocking or following a link); the device a map names must be a block
    // device (or a regular file standing in for one).
    bool MapFile(const std::string& filename);
    // The whole file open on `fd`; the descriptor stays the caller's.
    bool MapFD(int fd);
    // The ranges that the block map at `filename` lists.
    bool MapBlockFile(const std::string& filename);

    unsigned char* addr = nullptr;
    size_t length = 0;

    const std::vector<MappedRange>& regions() const { return ranges_; }

private:
    std::vector<MappedRange> ranges_;
};

// Creates every missing directory of `path` with `mode`, labelled through
// `sehnd` when given, and stamped with `timestamp` when given.  With
// `stripFileName` the last component is a file name and is not created.
// 0 when all exist or were made, else -1 with errno set.
int dirCreateHierarchy(const char* path, int mode, const struct utimbuf* timestamp,
                       bool stripFileName, struct selabel_handle* sehnd);

// 0 missing, 1 a directory, 2 anything else (errno ENOTDIR for a
// non-directory).
int getPathDirStatus(const char* path);

// Mounts the volume of `path`, creates its parent directories when opening
// for writing or appending, then fopen()s it.
FILE* fopen_path(const char* path, const char* mode);
