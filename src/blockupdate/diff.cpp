// bsdiff and imgdiff: a patch from the patch file applied to the assembled
// source, streamed into the target blocks.
#include "base/logging.h"

#include "blockupdate/bspatch.h"
#include "blockupdate/commands.h"
#include "blockupdate/imgpatch.h"
#include "blockupdate/value.h"

// The offset and length words come first, and LoadForCommand reads on from where they end. Its
// result picks the path: 0 patches, 1 skips a target that is already done, -1 fails.
int PerformCommandDiff(CommandParameters& params) {
    if (params.tokens.size() < params.token_index + 2) {
        LOG(ERROR) << "missing patch offset or length for " << params.cmd_name;
        return -1;
    }
    uint32_t offset, len;
    if (!ParseUint32Word(params.tokens[params.token_index++], &offset)) {
        LOG(ERROR) << "invalid patch offset";
        return -1;
    }
    if (!ParseUint32Word(params.tokens[params.token_index++], &len)) {
        LOG(ERROR) << "invalid patch len";
        return -1;
    }
    // The sum is made in 64 bits. In 32 bits an offset of 4294967295 with a length of 2 would wrap
    // to 1 and pass.
    if (uint64_t{offset} + len > params.patch_size) {
        LOG(ERROR) << "patch range " << offset << " + " << len << " lies outside the patch data of "
                   << params.patch_size << " bytes";
        return -1;
    }

    RangeSet tgt;
    uint32_t src_blocks = 0;
    int status = LoadForCommand(params, tgt, src_blocks, false);
    if (status == -1) return -1;
    if (status == 0) {
        LOG(INFO) << "patching " << src_blocks << " blocks to " << tgt.blocks();
        Value patch(VAL_BLOB, std::string());
        try {
            // Only this command's slice is copied, which is why the bsdiff call below passes a
            // patch offset of 0.
            patch.data.assign(reinterpret_cast<const char*>(params.patch_data) + offset, len);
        } catch (const std::bad_alloc&) {
            LOG(ERROR) << "failed to allocate " << len << " bytes for the patch";
            return -1;
        }
        RangeSinkWriter writer(params.fd.get(), tgt, &params.flush);
        // The sink holds writer by reference, so writer has to outlive both patch calls below.
        SinkFn sink = [&writer](const uint8_t* data, size_t size) { return writer.Write(data, size); };
        size_t src_size = static_cast<size_t>(uint64_t{src_blocks} * BLOCKSIZE);
        if (params.cmd_name[0] == 'i') {
            if (ApplyImagePatch(params.buffer.data(), src_size, patch, sink) != 0) {
                LOG(ERROR) << "Failed to apply image patch.";
                return -1;
            }
        } else if (ApplyBSDiffPatch(params.buffer.data(), src_size, patch, 0, sink) != 0) {
            LOG(ERROR) << "Failed to apply bsdiff patch.";
            return -1;
        }
        // The patcher's success says nothing about the size of the target: a patch that yields 2
        // blocks for a target of 3 gets this far and is caught here.
        if (!writer.Finished()) {
            // Blocks of the target would keep stale contents.
            LOG(ERROR) << "range sink underrun?";
            return -1;
        }
    } else {
        LOG(INFO) << "skipping " << src_blocks << " blocks already patched to " << tgt.blocks() << " ["
                  << params.cmd_line << "]";
    }
    // Reached after patching and after a skip alike. The failures above return earlier and leave
    // the stash in place, so the source can still be recovered from it.
    if (FreeOverlapStash(params) == -1) return -1;
    // Skipped blocks count as well, so the total advances by the whole target on either path.
    params.written_blocks += tgt.blocks();
    return 0;
}
