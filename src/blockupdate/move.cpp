// Source and target loading of move and diff commands, and move.
#include <string.h>

#include "base/logging.h"
#include <openssl/sha.h>

#include "blockupdate/commands.h"
#include "blockupdate/stash.h"

namespace {

// The index moves only when a word was taken, and *word is left alone on failure.
bool TakeWord(CommandParameters& params, std::string* word) {
    if (params.token_index >= params.tokens.size()) return false;
    *word = params.tokens[params.token_index++];
    return true;
}

// Every location must lie within the assembled source of src_blocks blocks.
bool LocationsFit(const RangeSet& locs, uint32_t src_blocks) {
    for (const auto& r : locs) {
        // The second member of a range is its exclusive end, so it may equal src_blocks: {0, 4}
        // fits a source of 4 blocks.
        if (r.second > src_blocks) {
            LOG(ERROR) << "location " << r.second - 1 << " beyond the source of " << src_blocks
                       << " blocks";
            return false;
        }
    }
    return true;
}

// Places block i of `from` on the i-th block of locs within `to`.  The walk
// from the last location lets an in-place spread (packed data at the start
// of the same buffer) work without a second buffer, as long as the
// locations ascend; other location sets are spread from a copy, or blocks
// would be overwritten before they are moved.
bool SpreadBlocks(const uint8_t* from, const RangeSet& locs, uint8_t* to) {
    ByteBuffer copy;
    if (from == to) {
        bool ascending = true;
        for (size_t i = 1; i < locs.size(); ++i) ascending = ascending && locs[i].first >= locs[i - 1].second;
        if (!ascending) {
            if (!GrowBuffer(copy, locs.bytes())) return false;
            memcpy(copy.data(), from, copy.size());  // fresh: GrowBuffer sized it exactly
            from = copy.data();
        }
    }
    uint64_t m = locs.blocks();
    for (size_t i = locs.size(); i > 0; --i) {
        const RangeSet::Range& r = locs[i - 1];
        uint64_t n = r.second - r.first;
        m -= n;
        // Inside buffers the caller sized to cover locs, so it fits in size_t.
        memmove(to + uint64_t{r.first} * BLOCKSIZE, from + m * BLOCKSIZE, static_cast<size_t>(n * BLOCKSIZE));
    }
    return true;
}

// Diagnostics for a source that does not hash as the command says.
void PrintHashForSourceBlocks(const CommandParameters& params, size_t src_word, uint32_t src_blocks) {
    LOG(INFO) << "unexpected contents of source blocks in cmd:\n" << params.cmd_line;
    // With "-" the source comes from stashes alone, so there are no device block numbers to
    // report.
    if (src_blocks == 0 || src_word >= params.tokens.size() || params.tokens[src_word] == "-") return;
    RangeSet src = RangeSet::Parse(params.tokens[src_word]);
    if (src.empty()) return;
    // A source without a location word lies packed from block 0, which this default range
    // describes.
    RangeSet locs = src_word + 1 < params.tokens.size()
                        ? RangeSet::Parse(params.tokens[src_word + 1])
                        : RangeSet({{0, src_blocks}});
    // This is only a diagnostic, so words that do not fit together end it quietly; the caller has
    // already settled on failure.
    if (locs.empty() || locs.blocks() != src.blocks()) return;
    for (const auto& r : locs) {
        // The hashes below read the buffer at these locations, so each range must end within it.
        if (uint64_t{r.second} * BLOCKSIZE > params.buffer.size()) return;
    }
    LOG(INFO) << "printing hash in hex for " << src_blocks << " source blocks";
    for (uint32_t i = 0; i < src.blocks(); ++i) {
        uint8_t digest[SHA_DIGEST_LENGTH];
        SHA1(params.buffer.data() + uint64_t{locs.GetBlockNumber(i)} * BLOCKSIZE, BLOCKSIZE, digest);
        LOG(INFO) << "  block number: " << src.GetBlockNumber(i) << ", SHA-1: " << print_sha1(digest);
    }
}

// Writes the start of buffer over the target ranges, in order.
int WriteBlocks(const RangeSet& tgt, const ByteBuffer& buffer, int fd) {
    // The buffer may hold more than the target, and the excess is ignored, but it must not hold
    // less.
    if (tgt.bytes() > buffer.size()) {
        LOG(ERROR) << "target of " << tgt.blocks() << " blocks exceeds the source data";
        return -1;
    }
    uint64_t pos = 0;
    for (const auto& r : tgt) {
        // Widened before multiplying, since a byte offset on the device can exceed 32 bits.
        if (!check_lseek(fd, static_cast<off64_t>(uint64_t{r.first} * BLOCKSIZE))) return -1;
        size_t size = static_cast<size_t>(uint64_t{r.second - r.first} * BLOCKSIZE);
        if (write_all(fd, buffer.data() + pos, size) == -1) return -1;
        pos += size;
    }
    return 0;
}

}  // namespace

// Accepts plain decimal, or hex after 0x or 0X; signs and spaces fail, and *value is set only on
// success. A leading zero does not mean octal: "010" is 10.
bool ParseUint32Word(const std::string& word, uint32_t* value) {
    size_t i = 0;
    int base = 10;
    // A bare "0x" is too short to count as a prefix, is read as decimal and fails at the 'x'.
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
        base = 16;
        i = 2;
    }
    if (i == word.size()) return false;
    uint64_t v = 0;
    for (; i < word.size(); ++i) {
        char c = word[i];
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            return false;
        }
        v = v * base + d;
        // Checked after each digit, so v is at most UINT32_MAX before the next step and the 64-bit
        // product cannot overflow. "4294967296" fails on its last digit.
        if (v > UINT32_MAX) return false;
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

int LoadSrcTgtVersion3(CommandParameters& params, RangeSet& tgt, uint32_t& src_blocks, bool one_hash,
                       bool& overlap) {
    std::string srchash, tgthash;
    if (!TakeWord(params, &srchash)) {
        LOG(ERROR) << "missing source hash";
        return -1;
    }
    if (one_hash) {
        tgthash = srchash;
    } else if (!TakeWord(params, &tgthash)) {
        LOG(ERROR) << "missing target hash";
        return -1;
    }
    if (params.tokens.size() < params.token_index + 3) {
        LOG(ERROR) << "invalid parameters";
        return -1;
    }

    const std::string& tgt_word = params.tokens[params.token_index++];
    tgt = RangeSet::Parse(tgt_word);
    if (tgt.empty() || !FitsDevice(params, tgt)) return -1;
    {
        std::string digest;
        const TargetLookahead& ahead = params.lookahead;
        if (!ahead.digest.empty() && ahead.cmd_line == params.cmd_line && ahead.tgt_word == tgt_word) {
            // Read and hashed during the last flush; nothing wrote since.
            digest = ahead.digest;
        } else {
            ByteBuffer tgtbuffer;
            if (ReadBlocksHashed(tgt, tgtbuffer, params.fd.get(), &digest) == -1) return -1;
        }
        if (VerifyDigest(tgthash, digest, false) == 0) return 1;
    }

    const std::string& count_word = params.tokens[params.token_index++];
    if (!ParseUint32Word(count_word, &src_blocks)) {
        LOG(ERROR) << "invalid src_block_count \"" << count_word << "\"";
        return -1;
    }
    if (src_blocks > params.device_blocks) {
        LOG(ERROR) << "source count of " << src_blocks << " blocks exceeds the device of "
                   << params.device_blocks << " blocks";
        return -1;
    }
    if (one_hash && tgt.blocks() > src_blocks) {
        // Writing it would take bytes past the source.
        LOG(ERROR) << "move target of " << tgt.blocks() << " blocks exceeds its source of " << src_blocks
                   << " blocks";
        return -1;
    }

    // The source set is checked before the buffer grows for it; "-" leaves
    // it empty.
    size_t src_word = params.token_index++;
    RangeSet src;
    if (params.tokens[src_word] != "-") {
        src = RangeSet::Parse(params.tokens[src_word]);
        if (src.empty()) return -1;
        if (src.blocks() > src_blocks) {
            LOG(ERROR) << "source of " << src.blocks() << " blocks exceeds the source count " << src_blocks;
            return -1;
        }
        if (!FitsDevice(params, src)) return -1;
    }
    if (!GrowBuffer(params.buffer, uint64_t{src_blocks} * BLOCKSIZE)) return -1;

    std::string src_digest;  // set when the source was hashed as it was read
    if (!src.empty()) {
        overlap = src.Overlaps(tgt);
        // Read in place and whole, with nothing laid over it: its hash is
        // the hash of the bytes read.
        bool whole = params.token_index == params.tokens.size() && src.blocks() == src_blocks;
        if (whole) {
            if (ReadBlocksHashed(src, params.buffer, params.fd.get(), &src_digest) == -1) return -1;
        } else if (ReadBlocks(src, params.buffer, params.fd.get()) == -1) {
            return -1;
        }
        if (params.token_index < params.tokens.size()) {
            RangeSet locs = RangeSet::Parse(params.tokens[params.token_index++]);
            if (locs.empty()) return -1;
            if (locs.blocks() != src.blocks()) {
                LOG(ERROR) << "location set of " << locs.blocks() << " blocks for a source of "
                           << src.blocks() << " blocks";
                return -1;
            }
            if (!LocationsFit(locs, src_blocks)) return -1;
            if (!SpreadBlocks(params.buffer.data(), locs, params.buffer.data())) return -1;
        }
    }

    for (; params.token_index < params.tokens.size(); ++params.token_index) {
        const std::string& word = params.tokens[params.token_index];
        size_t colon = word.find(':');
        if (colon == std::string::npos || word.find(':', colon + 1) != std::string::npos) {
            LOG(ERROR) << "invalid parameter";
            return -1;
        }
        std::string id = word.substr(0, colon);
        if (!IsValidStashId(id)) {
            LOG(ERROR) << "invalid stash id \"" << id << "\"";
            return -1;
        }
        ByteBuffer stash;
        uint32_t stash_blocks = 0;
        if (LoadStash(params, id, false, &stash_blocks, stash, true) == -1) {
            LOG(ERROR) << "failed to load stash " << id;
            continue;
        }
        RangeSet locs = RangeSet::Parse(word.substr(colon + 1));
        if (locs.empty()) return -1;
        if (locs.blocks() > stash_blocks) {
            LOG(ERROR) << "stash " << id << " of " << stash_blocks << " blocks is smaller than its "
                       << locs.blocks() << " locations";
            return -1;
        }
        if (!LocationsFit(locs, src_blocks)) return -1;
        SpreadBlocks(stash.data(), locs, params.buffer.data());  // another buffer: never fails
    }

    if ((src_digest.empty() ? VerifyBlocks(srchash, params.buffer, src_blocks, true)
                            : VerifyDigest(srchash, src_digest, true)) == 0) {
        if (overlap) {
            LOG(INFO) << "stashing " << src_blocks << " overlapping blocks to " << srchash;
            bool exists = false;
            if (WriteStash(params.stash_base, srchash, src_blocks, params.buffer, true, &exists) != 0) {
                LOG(ERROR) << "failed to stash overlapping source blocks";
                return -1;
            }
            params.stashed_blocks += src_blocks;
            // A stash left by an earlier run stays until its `free`.
            if (!exists) params.free_stash_id = srchash;
        }
        return 0;
    }
    if (overlap && LoadStash(params, srchash, true, nullptr, params.buffer, true) == 0) {
        // Interrupted after the target began to overwrite the source.
        return 0;
    }
    LOG(ERROR) << "partition has unexpected contents";
    PrintHashForSourceBlocks(params, src_word, src_blocks);
    params.unresumable = true;
    return -1;
}

// Frees the overlap stash of the command once the target is on the device:
// flushed first, or a power loss right after the unlink would leave neither
// the stash nor a complete target.
int FreeOverlapStash(CommandParameters& params) {
    if (params.free_stash_id.empty()) return 0;
    if (params.flush.Fsync(params.fd.get()) == -1) {
        PLOG(ERROR) << "fsync failed";
        return -1;
    }
    FreeStash(params.stash_base, params.free_stash_id);
    params.free_stash_id.clear();
    return 0;
}

int LoadForCommand(CommandParameters& params, RangeSet& tgt, uint32_t& src_blocks, bool one_hash) {
    bool overlap = false;
    int status = LoadSrcTgtVersion3(params, tgt, src_blocks, one_hash, overlap);
    if (status == -1) {
        LOG(ERROR) << "failed to read blocks for " << (one_hash ? "move" : "diff");
    } else if (status == 0) {
        // Remembers that a command still had work to do. If a later one turns out to be done
        // already, that is logged as a warning but does not stop the update.
        params.found_writes = true;
    } else if (params.found_writes) {
        LOG(WARNING) << "warning: commands executed out of order [" << params.cmd_name << "]";
    }
    return status;
}

// With one hash the target is a plain copy of the source, so a move writes the start of the loaded
// buffer straight to the target ranges.
int PerformCommandMove(CommandParameters& params) {
    RangeSet tgt;
    uint32_t src_blocks = 0;
    int status = LoadForCommand(params, tgt, src_blocks, true);
    if (status == -1) return -1;
    if (status == 0) {
        LOG(INFO) << "  moving " << src_blocks << " blocks";
        if (WriteBlocks(tgt, params.buffer, params.fd.get()) == -1) return -1;
    } else {
        LOG(INFO) << "skipping " << src_blocks << " already moved blocks";
    }
    // Must stay after the write: until the target is complete, the stash may be the only whole
    // copy of the source.
    if (FreeOverlapStash(params) == -1) return -1;
    // Skipped moves are counted too, so the total covers all target blocks dealt with, not only
    // those written in this run.
    params.written_blocks += tgt.blocks();
    return 0;
}
