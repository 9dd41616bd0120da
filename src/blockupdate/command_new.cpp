#include "base/logging.h"

#include "blockupdate/commands.h"

// The command side of the new-data hand-over: publish a writer for the
// target and wait until the reader has filled and cleared it.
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
    std::unique_lock<std::mutex> guard(nd.lock);
    nd.writer.reset(new (std::nothrow) RangeSinkWriter(params.fd.get(), std::move(tgt)));
    if (!nd.writer) {
        LOG(ERROR) << "failed to allocate the writer for new data";
        return -1;
    }
    nd.changed.notify_all();
    while (nd.writer) {
        if (!nd.reader_alive) {
            LOG(ERROR) << "missing " << bytes - nd.writer->BytesWritten() << " bytes of new data";
            return -1;
        }
        nd.changed.wait(guard);
    }
    guard.unlock();
    params.written_blocks += blocks;
    return 0;
}
