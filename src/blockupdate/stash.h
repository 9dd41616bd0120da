// The stash store: blocks copied aside under /cache/recovery/<sha1 of the
// device path>/<id>, where id is the SHA-1 of the blocks as 40 lowercase
// hexadecimal digits.  Files are written atomically (".partial", flush,
// rename, flush of the folder) and verified when loaded.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "blockupdate/params.h"
#include "blockupdate/rangeset.h"

// Stash id -> the source blocks it was read from; for diagnostics only.
// Lives as long as the process.
extern std::unordered_map<std::string, RangeSet> stash_ranges;

std::string print_sha1(const uint8_t* digest);
// 0 when the SHA-1 of the first blocks x 4096 bytes of buffer is expected.
int VerifyBlocks(const std::string& expected, const ByteBuffer& buffer, uint32_t blocks,
                 bool print_error);
// VerifyBlocks for a SHA-1 text already worked out.
int VerifyDigest(const std::string& expected, const std::string& hexdigest, bool print_error);
// Exactly 40 lowercase hexadecimal digits: ids become file names.
bool IsValidStashId(const std::string& id);

std::string GetStashFileName(const std::string& base, const std::string& id,
                             const std::string& postfix);
// 1 created, 0 reused, -1 failure; base gets the folder's name.
int CreateStash(uint32_t max_blocks, const std::string& blockdev, std::string& base);
int WriteStash(const std::string& base, const std::string& id, uint32_t blocks,
               const ByteBuffer& buffer, bool checkspace, bool* exists);
int LoadStash(CommandParameters& params, const std::string& id, bool verify, uint32_t* blocks,
              ByteBuffer& buffer, bool printnoent);
int FreeStash(const std::string& base, const std::string& id);
void DeleteStash(const std::string& base);
void EnumerateStash(const std::string& dir, const std::function<void(const std::string&)>& fn);
void DeleteFile(const std::string& path);
void PrintHashForCorruptedStashedBlocks(const std::string& id, const ByteBuffer& buffer,
                                        const RangeSet& src);
// Reads the blocks of src, packed in range order, into the start of buffer
// (grown as needed).  0 or -1.
int ReadBlocks(const RangeSet& src, ByteBuffer& buffer, int fd);
// ReadBlocks that also gives the SHA-1 text of the bytes read, hashed on
// a second thread while the reads go on.
int ReadBlocksHashed(const RangeSet& src, ByteBuffer& buffer, int fd, std::string* hexdigest);
// The SHA-1 text of the blocks of src, read with pread in pieces; empty,
// without a log line, when a read fails.  Safe beside other users of fd.
std::string HashBlocksQuietly(const RangeSet& src, int fd);
