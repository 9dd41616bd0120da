#include "base/logging.h"

#include "blockupdate/commands.h"

// The command side of the new-data hand-over: a writer for the target,
// filled with the reader's data as it comes.
int PerformCommandNew(CommandParameters& params) {
    if (params.token_index >= params.tokens.size()) {
        LOG(ERROR) << "missing target blocks for new";
        return -1;
    }
    RangeSet tgt = RangeSet::Parse(params.tokens[params.token_index++]);
    if (tgt.empty()) return -1;
    LOG(INFO) << " writing " << tgt.blocks() << " blocks of new data";

    uint32_t blocks = tgt.blocks();
    uint64_t bytes = tgt.bytes();
    NewDataState& nd = params.new_data;
    nd.writer.reset(new (std::nothrow) RangeSinkWriter(params.fd.get(), std::move(tgt), &params.flush));
    if (!nd.writer) {
        LOG(ERROR) << "failed to allocate the writer for new data";
        return -1;
    }
    int status = TakeNewData(nd, bytes);
    nd.writer.reset();
    if (status != 0) return -1;
    params.written_blocks += blocks;
    return 0;
}
