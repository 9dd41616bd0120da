#include "blockupdate/blockimg.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/logging.h"
#include "base/strings.h"

#include "blockupdate/commands.h"
#include "blockupdate/ota_io.h"
#include "blockupdate/stash.h"
#include "driver/fileutil.h"
#include "driver/pipe.h"

namespace {

// The word positions are those in which the handlers take their words:
// zero, new and erase their target; stash an id, then its range; move a
// hash, the target, the source count, the source; bsdiff and imgdiff the
// patch offset and length and two hashes before those.
const CommandEntry kCommands[] = {
    {"bsdiff", PerformCommandDiff, 5, 7},
    {"erase", PerformCommandErase, 1, 0},
    {"free", PerformCommandFree, 0, 0},
    {"imgdiff", PerformCommandDiff, 5, 7},
    {"move", PerformCommandMove, 2, 4},
    {"new", PerformCommandNew, 1, 0},
    {"stash", PerformCommandStash, 0, 2},
    {"zero", PerformCommandZero, 1, 0},
};

using CommandLookup = std::unordered_map<std::string, const CommandEntry*>;

// The whole blocks the device holds: a block device's size, a regular
// file's length; UINT64_MAX (no limit) when neither can be had.
uint64_t DeviceBlocks(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !(S_ISBLK(st.st_mode) || S_ISREG(st.st_mode))) return UINT64_MAX;
    int64_t size = fd_size(fd);
    return size < 0 ? UINT64_MAX : static_cast<uint64_t>(size) / BLOCKSIZE;
}

off64_t SeekRetry(int fd, off64_t offset, int whence) {
    off64_t r;
    do {
        r = lseek64(fd, offset, whence);
    } while (r == -1 && errno == EINTR);
    return r;
}

// Reads a whole file open at its start.
bool ReadWhole(int fd, ByteBuffer* out) {
    // The size comes from the end offset, so the position must go back to 0 or the read below
    // would start at the end.
    off64_t size = SeekRetry(fd, 0, SEEK_END);
    if (size == -1 || SeekRetry(fd, 0, SEEK_SET) == -1) return false;
    if (!GrowBuffer(*out, static_cast<uint64_t>(size))) return false;
    return read_all(fd, out->data(), static_cast<size_t>(size)) == 0;
}

// Picks base 16 for a leading 0x and base 10 otherwise: "010" is ten, not eight. The test looks at
// the first two characters, so " 0x3" is read in base 10, stops at the x and is refused.
int Base(const std::string& s) {
    return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') ? 16 : 10;
}

// A header number is the whole line; what strtoimax/strtoull take before
// the digits (blanks, a sign) passes.  The conversion must stop at the
// line's end, not at a NUL inside it.
bool ParseVersion(const std::string& line, intmax_t* value) {
    const char* begin = line.c_str();
    char* end = nullptr;
    errno = 0;
    *value = strtoimax(begin, &end, Base(line));
    return errno == 0 && end != begin && end == begin + line.size();
}

bool ParseHeaderCount(const std::string& line, uint32_t* value) {
    const char* begin = line.c_str();
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(begin, &end, Base(line));
    if (errno != 0 || end == begin || end != begin + line.size() || v > UINT32_MAX) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

void CommandFailed(const std::string& line) {
    LOG(ERROR) << "failed to execute command [" << line << "]";
    print_msg("failed to execute command[%s]", line.c_str());
}

// The range set of words[at] (quietly), or the empty set when the row has
// no such word (at 0), the line lacks it or it does not parse ("-" too).
RangeSet RangeWord(const std::vector<std::string>& words, size_t at) {
    return at != 0 && at < words.size() ? RangeSet::Parse(words[at], true) : RangeSet();
}

// One look at every command line before anything is written, the stash
// folder included: a list that names a range ending past the device (one
// made for a bigger partition) is refused whole, as the command of that
// line would fail, so that none of its commands writes here, on a resumed
// run too.  Words that do not parse are left to their commands.  Also gives
// the byte counts of the `new` targets, in list order, up to the first
// `new` line that will fail for its words.
int CheckListRanges(const CommandParameters& params, const std::vector<std::string>& lines,
                    const CommandLookup& lookup, std::vector<uint64_t>* new_targets) {
    bool news_parse = true;
    for (size_t i = 4; i < lines.size(); ++i) {
        if (lines[i].empty()) continue;
        std::vector<std::string> words = base::Split(lines[i], " ");
        auto it = lookup.find(words[0]);
        if (it == lookup.end()) continue;
        RangeSet tgt = RangeWord(words, it->second->target_word);
        RangeSet src = RangeWord(words, it->second->source_word);
        if ((!tgt.empty() && !FitsDevice(params, tgt)) || (!src.empty() && !FitsDevice(params, src))) {
            CommandFailed(lines[i]);
            return -1;
        }
        if (news_parse && it->second->handler == PerformCommandNew) {
            news_parse = !tgt.empty();
            if (news_parse) new_targets->push_back(tgt.bytes());
        }
    }
    return 0;
}

constexpr uint64_t kLookaheadMin = 1 << 20;

// The target word of a move or diff line, whose source loader reads the
// target first; none for other lines.
const std::string* TargetWord(const CommandLookup& lookup, const std::vector<std::string>& words) {
    auto it = lookup.find(words[0]);
    if (it == lookup.end()) return nullptr;
    const CommandEntry& row = *it->second;
    if (row.handler != PerformCommandMove && row.handler != PerformCommandDiff) return nullptr;
    return row.target_word < words.size() ? &words[row.target_word] : nullptr;
}

// Flushes the device; meanwhile a second thread reads and hashes the
// target of the next command line (lines[next] on), which that command
// then takes instead of reading it again.  The reads change nothing and log
// nothing; a failed one leaves the command to read for itself.
int FlushAndLookAhead(CommandParameters& params, const std::vector<std::string>& lines,
                      const CommandLookup& lookup, size_t next) {
    params.lookahead = TargetLookahead();
    while (next < lines.size() && lines[next].empty()) ++next;
    std::thread ahead;
    TargetLookahead found;
    if (next < lines.size()) {
        std::vector<std::string> words = base::Split(lines[next], " ");
        const std::string* word = TargetWord(lookup, words);
        RangeSet tgt = word ? RangeSet::Parse(*word, true) : RangeSet();
        // A small target is read faster than a thread is started.
        if (tgt.bytes() >= kLookaheadMin) {
            found.cmd_line = lines[next];
            found.tgt_word = *word;
            int fd = params.fd.get();
            try {
                ahead = std::thread([&found, tgt, fd] { found.digest = HashBlocksQuietly(tgt, fd); });
            } catch (const std::system_error&) {
                // The command reads its target itself.
            }
        }
    }
    int r = params.flush.Fsync(params.fd.get());
    int saved = errno;
    if (ahead.joinable()) {
        ahead.join();
        params.lookahead = std::move(found);
    }
    errno = saved;
    return r;
}

// The command loop and its statistics: 0, or -1 at the first failure.
int RunCommands(CommandParameters& params, const std::vector<std::string>& lines, const CommandLookup& lookup,
                uint32_t total_blocks, const std::string& blockdev) {
    for (size_t i = 4; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.empty()) continue;
        params.tokens = base::Split(line, " ");
        params.token_index = 1;
        params.cmd_name = params.tokens[0];
        params.cmd_line = line;
        auto it = lookup.find(params.cmd_name);
        if (it == lookup.end()) {
            LOG(ERROR) << "unexpected command [" << params.cmd_name << "]";
            print_msg("222---unexpected command---%s---------------------------", params.cmd_name.c_str());
            return -1;
        }
        if (it->second->handler(params) == -1) {
            CommandFailed(line);
            return -1;
        }
        if (FlushAndLookAhead(params, lines, lookup, i + 1) == -1) {
            PLOG(ERROR) << "fsync failed";
            print_msg("fsync failed");
            return -1;
        }
        print_linemsg("\b set_progress %.4f",
                      static_cast<double>(params.written_blocks) / static_cast<double>(total_blocks));
    }

    print_msg("222---------------------------------------");
    StopNewDataReader(params);
    LOG(INFO) << "wrote " << params.written_blocks << " blocks; expected " << total_blocks;
    LOG(INFO) << "stashed " << params.stashed_blocks << " blocks";
    LOG(INFO) << "max alloc needed was " << params.buffer.size();
    print_msg("wrote %d blocks; expected %d \n", static_cast<int>(params.written_blocks),
              static_cast<int>(total_blocks));
    print_msg("stashed %d blocks; \n", static_cast<int>(params.stashed_blocks));
    print_msg("max alloc needed was %d \n", static_cast<int>(params.buffer.size()));
    size_t slash = blockdev.rfind('/');
    if (slash != std::string::npos && slash + 1 < blockdev.size()) {
        std::string partition = blockdev.substr(slash + 1);
        // 32-bit byte counts, as these lines have always carried them.
        print_msg("log bytes_written_%s: %zu\n", partition.c_str(),
                  static_cast<size_t>(static_cast<uint32_t>(params.written_blocks * BLOCKSIZE)));
        print_msg("log bytes_stashed_%s: %zu\n", partition.c_str(),
                  static_cast<size_t>(static_cast<uint32_t>(params.stashed_blocks * BLOCKSIZE)));
    }
    DeleteStash(params.stash_base);
    return 0;
}

}  // namespace

int BlockImageUpdate(const std::string& blockdev, const std::string& transfer_list,
                     const std::string& new_data_file, const std::string& patch_file) {
    // Declared first, so that it is released last: its release joins the
    // reader before the descriptors and buffers that the reader uses go.
    CommandParameters params;

    print_msg("%s BlockImageUpdate 1", blockdev.c_str());
    unique_fd list_fd(ota_open_source(transfer_list.c_str()));
    if (list_fd.get() == -1) {
        print_msg("%s open fail", transfer_list.c_str());
        return -1;
    }
    unique_fd patch_fd(ota_open_source(patch_file.c_str()));
    if (patch_fd.get() == -1) {
        print_msg("%s open fail", patch_file.c_str());
        return -1;
    }
    ByteBuffer patch_contents;
    if (!ReadWhole(patch_fd.get(), &patch_contents)) {
        print_msg("%s read fail", patch_file.c_str());
        return -1;
    }
    ota_close(patch_fd);
    params.patch_data = patch_contents.data();
    params.patch_size = patch_contents.size();
    print_msg("%s performing", "update");

    ByteBuffer list_bytes;
    if (!ReadWhole(list_fd.get(), &list_bytes)) {
        print_msg("read list fail!");
        return -1;
    }
    ota_close(list_fd);

    params.fd.reset(ota_open_retry(blockdev.c_str(), O_RDWR));
    if (params.fd.get() == -1) {
        PLOG(ERROR) << "open \"" << blockdev << "\" failed";
        print_msg("open %s fail!", blockdev.c_str());
        return -1;
    }
    params.device_blocks = DeviceBlocks(params.fd.get());
    params.flush.Open(blockdev);
    print_msg("---------------------------------------");

    unique_fd new_fd(ota_open_source(new_data_file.c_str()));
    if (new_fd.get() == -1) {
        print_msg("%s open fail", new_data_file.c_str());
        return -1;
    }
    off64_t new_length = SeekRetry(new_fd.get(), 0, SEEK_END);
    if (new_length == -1 || SeekRetry(new_fd.get(), 0, SEEK_SET) == -1) {
        print_msg("%s open fail", new_data_file.c_str());
        return -1;
    }
    bool brotli = new_data_file.size() >= 3 &&
                  new_data_file.compare(new_data_file.size() - 3, 3, ".br") == 0;
    int started = StartNewDataReader(params, std::move(new_fd), static_cast<uint64_t>(new_length), brotli);
    if (started == -2) {
        print_msg("pthread_create failed!");
        return -2;
    }
    if (started != 0) return -1;

    std::vector<std::string> lines =
        base::Split(std::string(list_bytes.begin(), list_bytes.end()), "\n");
    ByteBuffer().swap(list_bytes);
    if (lines.size() < 2) {
        print_msg("transfer_list_value  failed!");
        return 2;
    }
    intmax_t version;
    if (!ParseVersion(lines[0], &version) || (version != 3 && version != 4)) {
        LOG(ERROR) << "unexpected transfer list version [" << lines[0] << "]";
        print_msg("transfer list version  failed!");
        return 3;
    }
    print_msg("transfer list version  %d !", static_cast<int>(version));
    LOG(INFO) << "blockimg version is " << version;
    uint32_t total_blocks;
    if (!ParseHeaderCount(lines[1], &total_blocks)) {
        print_msg("unexpected block count [%s]", lines[1].c_str());
        return 4;
    }
    if (total_blocks == 0) return 5;
    if (lines.size() < 4) return 6;
    LOG(INFO) << "maximum stash entries " << lines[2];
    print_msg("maximum stash entries %s!", lines[2].c_str());
    uint32_t max_stash_blocks;
    if (!ParseHeaderCount(lines[3], &max_stash_blocks)) return 7;

    CommandLookup lookup;
    for (const CommandEntry& e : kCommands) lookup[e.name] = &e;
    std::vector<uint64_t> new_targets;
    int result = CheckListRanges(params, lines, lookup, &new_targets);
    if (result == 0) {
        if (CreateStash(max_stash_blocks, blockdev, params.stash_base) == -1) return 8;
        AnnounceNewTargets(params.new_data, std::move(new_targets));
        result = RunCommands(params, lines, lookup, total_blocks, blockdev);
    }

    StopNewDataReader(params);
    if (params.flush.Fsync(params.fd.get()) == -1) PLOG(ERROR) << "fsync failed";
    params.new_data.decoder.reset();
    if (params.unresumable) DeleteStash(params.stash_base);
    print_msg("exit %d \n", result);
    return result;
}
