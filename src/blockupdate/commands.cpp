// zero, erase, free and stash.
#include "blockupdate/commands.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <string.h>

#include "base/logging.h"

#include "blockupdate/stash.h"

// The end of a range is exclusive, so it may equal device_blocks: on a device of 100 blocks [90,
// 100) passes and [90, 101) is refused.
bool FitsDevice(const CommandParameters& params, const RangeSet& set) {
    for (const auto& r : set) {
        if (r.second > params.device_blocks) {
            LOG(ERROR) << "range [" << r.first << ", " << r.second << ") ends past the device of "
                       << params.device_blocks << " blocks";
            return false;
        }
    }
    return true;
}

int PerformCommandZero(CommandParameters& params) {
    if (params.token_index >= params.tokens.size()) {
        LOG(ERROR) << "missing target blocks for zero";
        return -1;
    }
    RangeSet tgt = RangeSet::Parse(params.tokens[params.token_index++]);
    if (tgt.empty()) return -1;
    LOG(INFO) << "  zeroing " << tgt.blocks() << " blocks";
    if (!GrowBuffer(params.buffer, BLOCKSIZE)) return -1;
    // The buffer is shared with the other commands and may hold their data. One cleared block is
    // then written over and over.
    memset(params.buffer.data(), 0, BLOCKSIZE);
    for (const auto& r : tgt) {
        // Widened before the multiplication, because a byte offset can exceed 32 bits when the
        // block number does not. One seek per range is enough, as each write moves the position on
        // to the next block.
        if (!check_lseek(params.fd.get(), static_cast<off64_t>(uint64_t{r.first} * BLOCKSIZE))) return -1;
        for (uint32_t j = r.first; j < r.second; ++j) {
            if (write_all(params.fd.get(), params.buffer.data(), BLOCKSIZE) == -1) return -1;
        }
    }
    params.written_blocks += tgt.blocks();
    return 0;
}

// Discards the target blocks without writing them, and leaves written_blocks as it was. A target
// that is not a block device fails before the command's words are read.
int PerformCommandErase(CommandParameters& params) {
    struct stat sb;
    if (fstat(params.fd.get(), &sb) == -1) {
        PLOG(ERROR) << "failed to fstat device to erase";
        return -1;
    }
    if (!S_ISBLK(sb.st_mode)) {
        LOG(ERROR) << "not a block device; skipping erase";
        return -1;
    }
    if (params.token_index >= params.tokens.size()) {
        LOG(ERROR) << "missing target blocks for erase";
        return -1;
    }
    RangeSet tgt = RangeSet::Parse(params.tokens[params.token_index++]);
    if (tgt.empty()) return -1;
    LOG(INFO) << " erasing " << tgt.blocks() << " blocks";
    for (const auto& r : tgt) {
        // BLKDISCARD takes a start and a length in bytes, not a start and an end: blocks [10, 14)
        // become 10 * BLOCKSIZE and 4 * BLOCKSIZE.
        uint64_t range[2] = {uint64_t{r.first} * BLOCKSIZE, uint64_t{r.second - r.first} * BLOCKSIZE};
        if (ioctl(params.fd.get(), BLKDISCARD, &range) == -1) {
            PLOG(ERROR) << "BLKDISCARD ioctl failed";
            return -1;
        }
    }
    return 0;
}

int PerformCommandFree(CommandParameters& params) {
    if (params.token_index >= params.tokens.size()) {
        LOG(ERROR) << "missing stash id in free command";
        return -1;
    }
    const std::string& id = params.tokens[params.token_index++];
    // Erasing an id that was not recorded does nothing, as happens when stash found the data
    // already saved and returned early.
    stash_ranges.erase(id);
    return FreeStash(params.stash_base, id);
}

int PerformCommandStash(CommandParameters& params) {
    if (params.tokens.size() < params.token_index + 2) {
        LOG(ERROR) << "missing id and/or src range fields in stash command";
        return -1;
    }
    const std::string id = params.tokens[params.token_index++];
    if (!IsValidStashId(id)) {
        LOG(ERROR) << "invalid stash id \"" << id << "\"";
        return -1;
    }
    // On this early return the range word stays unread, and neither stash_ranges nor
    // stashed_blocks is updated.
    if (LoadStash(params, id, true, nullptr, params.buffer, false) == 0) {
        // Stashed by an earlier, interrupted run: the device may have changed since.
        return 0;
    }
    RangeSet src = RangeSet::Parse(params.tokens[params.token_index++]);
    if (src.empty() || !FitsDevice(params, src)) return -1;
    if (ReadBlocks(src, params.buffer, params.fd.get()) == -1) return -1;
    // Recorded before the check below, so the ranges stay known even when the contents do not
    // verify and nothing is saved.
    stash_ranges[id] = src;
    // The id doubles as the value that the blocks just read are checked against.
    if (VerifyBlocks(id, params.buffer, src.blocks(), true) != 0) {
        // No failure here: a command that needs this stash finds it missing.
        LOG(ERROR) << "failed to load source blocks for stash " << id;
        return 0;
    }
    LOG(INFO) << "stashing " << src.blocks() << " blocks to " << id;
    params.stashed_blocks += src.blocks();
    return WriteStash(params.stash_base, id, src.blocks(), params.buffer, false, nullptr);
}
