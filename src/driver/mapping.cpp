#include "driver/mapping.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
#include "base/logging.h"
#include "base/strings.h"
#include "base/unique_fd.h"

#include "driver/fileutil.h"
#include "driver/update_files.h"
#include "platform/selinux.h"

MemMapping::~MemMapping() {
    // The ranges of a block map fill its whole reservation, so unmapping each of them releases all
    // of it.
    for (const auto& r : ranges_) {
        if (munmap(r.addr, r.length) == -1) {
            PLOG(ERROR) << "Failed to munmap(" << r.addr << ", " << r.length << ")";
        }
    }
    ranges_.clear();
}

bool MemMapping::MapFD(int fd) {
    struct stat sb;
    if (fstat(fd, &sb) == -1) {
        PLOG(ERROR) << "fstat(" << fd << ") failed";
        return false;
    }
    // Where size_t has 32 bits a file of 4 GiB or more would map only a cut
    // prefix and look whole.
    if (static_cast<uintmax_t>(sb.st_size) > SIZE_MAX) {
        LOG(ERROR) << "mmap(" << sb.st_size << ", R, PRIVATE, " << fd
                   << ", 0) failed: too large to map";
        return false;
    }
    void* p = mmap(nullptr, static_cast<size_t>(sb.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
        PLOG(ERROR) << "mmap(" << sb.st_size << ", R, PRIVATE, " << fd << ", 0) failed";
        return false;
    }
    addr = static_cast<unsigned char*>(p);
    length = static_cast<size_t>(sb.st_size);  // fits: checked above
    ranges_.clear();
    ranges_.push_back({p, static_cast<size_t>(sb.st_size)});
    return true;
}

bool MemMapping::MapBlockFile(const std::string& filename) {
    std::string content;
    // The map and the mapped file are files of the update medium: a FIFO
    // there must not block the run, nor a link lead elsewhere.
    base::unique_fd map_fd(open_update_file(filename.c_str()));
    if (map_fd == -1 || !base::ReadFdToString(map_fd, &content)) {
        PLOG(ERROR) << "Failed to read " << filename;
        return false;
    }
    std::vector<std::string> lines = base::Split(base::Trim(content), "\n");
    if (lines.size() < 4) {
        LOG(ERROR) << "Block map file is too short: " << lines.size();
        return false;
    }

    size_t size, blksize;
    if (sscanf(lines[1].c_str(), "%zu %zu", &size, &blksize) != 2) {
        LOG(ERROR) << "Failed to parse file size and block size: " << lines[1];
        return false;
    }
    size_t range_count;
    if (sscanf(lines[2].c_str(), "%zu", &range_count) != 1) {
        LOG(ERROR) << "Failed to parse block map header: " << lines[2];
        return false;
    }

    // The whole content must fit in 32 bits, as on the device.
    size_t blocks = 0;
    bool header_ok = size != 0 && blksize != 0 && range_count != 0 &&
                     range_count <= lines.size() && lines.size() == range_count + 3;
    if (header_ok) {
        blocks = (size - 1) / blksize + 1;
        header_ok = blksize <= UINT32_MAX && blocks <= UINT32_MAX / blksize;
    }
    if (!header_ok) {
        LOG(ERROR) << "Invalid data in block map file: size " << size << ", blksize " << blksize
                   << ", range_count " << range_count << ", lines " << lines.size();
        return false;
    }
    const size_t total = blocks * blksize;

    void* reserve = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserve == MAP_FAILED) {
        PLOG(ERROR) << "failed to reserve address space";
        return false;
    }

    const std::string& block_dev = lines[0];
    // Without blocking: a FIFO or a terminal named here must not hang the run.
    base::unique_fd fd(
            TEMP_FAILURE_RETRY(open(block_dev.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)));
    if (fd == -1) {
        PLOG(ERROR) << "failed to open block device " << block_dev;
        munmap(reserve, total);
        return false;
    }
    struct stat dev_st;
    if (fstat(fd.get(), &dev_st) != 0 || !(S_ISBLK(dev_st.st_mode) || S_ISREG(dev_st.st_mode))) {
        LOG(ERROR) << "not a block device: " << block_dev;
        munmap(reserve, total);
        return false;
    }
    // Blocks past the end of the device would map but fault when read.
    const int64_t dev_size = fd_size(fd.get());
    const uint64_t dev_blocks = dev_size < 0 ? 0 : static_cast<uint64_t>(dev_size) / blksize;

    std::vector<MappedRange> ranges;
    unsigned char* next = static_cast<unsigned char*>(reserve);
    size_t remaining = total;
    bool ok = true;
    for (size_t i = 0; i < range_count; ++i) {
        const std::string& line = lines[i + 3];
        size_t start, end;
        if (sscanf(line.c_str(), "%zu %zu\n", &start, &end) != 2) {
            LOG(ERROR) << "failed to parse range " << i << ": " << line;
            ok = false;
            break;
        }
        // The device offset is start * blksize in 64 bits; refuse what would
        // not fit an off_t instead of letting it wrap.
        const uint64_t max_start = static_cast<uint64_t>(INT64_MAX) / blksize;
        if (end <= start || end - start > UINT32_MAX / blksize ||
            (end - start) * blksize > remaining || start > max_start) {
            LOG(ERROR) << "Invalid range: " << start << " " << end;
            ok = false;
            break;
        }
        if (end > dev_blocks) {
            LOG(ERROR) << "Invalid range: " << start << " " << end << ", past the "
                       << dev_blocks << " blocks of " << block_dev;
            ok = false;
            break;
        }
        const size_t len = (end - start) * blksize;
        const off_t offset = static_cast<off_t>(static_cast<uint64_t>(start) * blksize);
        void* p = mmap(next, len, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd.get(), offset);
        if (p == MAP_FAILED) {
            PLOG(ERROR) << "failed to map range " << i << ": " << line;
            ok = false;
            break;
        }
        ranges.push_back({p, len});
        next += len;
        remaining -= len;
    }
    if (ok && remaining != 0) {
        LOG(ERROR) << "Invalid ranges: remaining_size " << remaining;
        ok = false;
    }
    if (!ok) {
        // The ranges lie inside the reservation: releasing it releases them,
        // so none may stay recorded for the destructor.
        munmap(reserve, total);
        return false;
    }

    ranges_ = std::move(ranges);
    addr = static_cast<unsigned char*>(reserve);
    length = size;
    LOG(INFO) << "mmapped " << range_count << " ranges";
    return true;
}

bool MemMapping::MapFile(const std::string& fn) {
    if (fn.empty()) {
        LOG(ERROR) << "Empty filename";
        return false;
    }
    if (fn[0] == '@') {
        if (!MapBlockFile(fn.substr(1))) {
            LOG(ERROR) << "Map of '" << fn << "' failed";
            return false;
        }
        return true;
    }
    base::unique_fd fd(open_update_file(fn.c_str()));
    if (fd == -1) {
        PLOG(ERROR) << "Unable to open '" << fn << "'";
        return false;
    }
    if (!MapFD(fd.get())) {
        LOG(ERROR) << "Map of '" << fn << "' failed";
        return false;
    }
    return true;
}

int getPathDirStatus(const char* path) {
    struct stat st;
    if (stat(path, &st) == -1) {
        // Only ENOENT means missing; below a regular file stat gives ENOTDIR, and no directory can
        // be made there.
        return errno == ENOENT ? 0 : 2;
    }
    if (S_ISDIR(st.st_mode)) return 1;
    errno = ENOTDIR;
    return 2;
}

int dirCreateHierarchy(const char* path, int mode, const struct utimbuf* timestamp,
                       bool stripFileName, struct selabel_handle* sehnd) {
    if (path == nullptr || path[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    std::string cpath(path);
    if (stripFileName) {
        size_t slash = cpath.rfind('/');
        if (slash == std::string::npos) {
            errno = ENOENT;
            return -1;
        }
        // Keeps the slash: /a/b/file.txt becomes /a/b/, and /file.txt becomes /, which exists
        // already.
        cpath.resize(slash + 1);
    } else {
        cpath += '/';
    }

    switch (getPathDirStatus(cpath.c_str())) {
        case 1: return 0;
        case 2: return -1;
        default: break;
    }

    size_t pos = 0;
    while (pos < cpath.size()) {
        while (pos < cpath.size() && cpath[pos] == '/') ++pos;
        if (pos >= cpath.size()) break;
        size_t end = cpath.find('/', pos);
        if (end == std::string::npos) end = cpath.size();
        const std::string prefix = cpath.substr(0, end);
        pos = end;

        int st = getPathDirStatus(prefix.c_str());
        if (st == 1) continue;
        if (st == 2) return -1;

        char* secontext = nullptr;
        if (sehnd != nullptr) {
            // The label is set before mkdir so that the directory is created with it, and cleared
            // afterwards so that later files do not get it too.
            selabel_lookup(sehnd, &secontext, prefix.c_str(), mode);
            platform_setfscreatecon(secontext);
        }
        int rc = mkdir(prefix.c_str(), mode);
        // Saved because the calls below may change errno, which the caller reads.
        int saved = errno;
        if (secontext != nullptr) {
            freecon(secontext);
            platform_setfscreatecon(nullptr);
        }
        if (rc == -1) {
            errno = saved;
            return -1;
        }
        // Only directories made here are stamped; existing ones were skipped above.
        if (timestamp != nullptr && utime(prefix.c_str(), timestamp) == -1) {
            return -1;
        }
    }
    return 0;
}
