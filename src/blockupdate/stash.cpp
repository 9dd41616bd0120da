#include "blockupdate/stash.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "base/logging.h"
#include "blockupdate/cache_space.h"

// Consulted by LoadStash for diagnosis: a missing entry changes what is logged, not the result.
std::unordered_map<std::string, RangeSet> stash_ranges;

namespace {

// Serves as both user and group of the stash directory and files.
constexpr uid_t kStashOwner = 1000;

std::string Sha1Text(const uint8_t* data, size_t size) {
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(data, size, digest);
    return print_sha1(digest);
}

// Run before an id becomes part of a path: hex digits alone leave no room for "/" or "..".
bool CheckId(const std::string& id) {
    if (IsValidStashId(id)) return true;
    LOG(ERROR) << "invalid stash id \"" << id << "\"";
    return false;
}

}  // namespace

// Reads SHA_DIGEST_LENGTH bytes from digest, high half first: 0x0a gives "0a". The lowercase
// matters, since VerifyBlocks compares text exactly and IsValidStashId refuses capitals.
std::string print_sha1(const uint8_t* digest) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(SHA_DIGEST_LENGTH * 2);
    for (size_t i = 0; i < SHA_DIGEST_LENGTH; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0xf]);
    }
    return out;
}

int VerifyBlocks(const std::string& expected, const ByteBuffer& buffer, uint32_t blocks,
                 bool print_error) {
    uint64_t size = uint64_t{blocks} * BLOCKSIZE;
    if (size > buffer.size()) {
        LOG(ERROR) << "failed to verify blocks: " << blocks << " blocks exceed the buffer of "
                   << buffer.size() << " bytes";
        return -1;
    }
    return VerifyDigest(expected, Sha1Text(buffer.data(), static_cast<size_t>(size)), print_error);
}

int VerifyDigest(const std::string& expected, const std::string& hexdigest, bool print_error) {
    if (hexdigest == expected) return 0;
    if (print_error) {
        LOG(ERROR) << "failed to verify blocks (expected " << expected << ", read " << hexdigest << ")";
    }
    return -1;
}

bool IsValidStashId(const std::string& id) {
    // Two hex digits for each of the 20 digest bytes: 40 characters.
    if (id.size() != 2 * SHA_DIGEST_LENGTH) return false;
    for (char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// With id and postfix empty this is the stash directory itself, ending in "/". An empty base gives
// "", which DeleteFile and EnumerateStash take as nothing to do.
std::string GetStashFileName(const std::string& base, const std::string& id,
                             const std::string& postfix) {
    if (base.empty()) return "";
    return CacheRoot() + "/recovery/" + base + "/" + id + postfix;
}

void DeleteFile(const std::string& path) {
    if (path.empty()) return;
    LOG(INFO) << "deleting " << path;
    // A file already gone is the wanted outcome, so ENOENT is not logged.
    if (unlink(path.c_str()) == -1 && errno != ENOENT) PLOG(ERROR) << "unlink \"" << path << "\" failed";
}

void EnumerateStash(const std::string& dir, const std::function<void(const std::string&)>& fn) {
    if (dir.empty()) return;
    // unique_ptr does not call closedir on a null handle, so a failed opendir needs no cleanup.
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d) {
        if (errno != ENOENT) PLOG(ERROR) << "opendir \"" << dir << "\" failed";
        return;
    }
    while (struct dirent* de = readdir(d.get())) {
        // Passes over "." and ".." along with anything else not reported as a regular file.
        if (de->d_type != DT_REG) continue;
        fn(dir + "/" + de->d_name);
    }
}

void DeleteStash(const std::string& base) {
    if (base.empty()) return;
    LOG(INFO) << "deleting stash " << base;
    std::string dir = GetStashFileName(base, "", "");
    EnumerateStash(dir, DeleteFile);
    // rmdir takes only an empty directory, so the files go first. Failure is logged and otherwise
    // ignored.
    if (rmdir(dir.c_str()) == -1 && errno != ENOENT && errno != ENOTDIR) {
        PLOG(ERROR) << "rmdir \"" << dir << "\" failed";
    }
}

// Gives 1 for a new stash directory, 0 for one already there and -1 on failure. base is set before
// the directories are touched, so it has changed even when a later step fails.
int CreateStash(uint32_t max_blocks, const std::string& blockdev, std::string& base) {
    if (blockdev.empty()) return -1;
    // Hashing the path gives a name without slashes, and the same device path finds its old stash
    // after a restart.
    base = Sha1Text(reinterpret_cast<const uint8_t*>(blockdev.data()), blockdev.size());
    std::string dir = GetStashFileName(base, "", "");
    std::string recovery = CacheRoot() + "/recovery";
    uint64_t max_bytes = uint64_t{max_blocks} * BLOCKSIZE;

    struct stat sb;
    if (stat(recovery.c_str(), &sb) == -1) {
        if (errno != ENOENT) return -1;
        fprintf(stderr, "creating stash %s\n", recovery.c_str());
        if (mkdir(recovery.c_str(), 0700) == -1) return -1;
    }
    if (stat(dir.c_str(), &sb) == -1) {
        if (errno != ENOENT) return -1;
        LOG(INFO) << "creating stash " << dir;
        if (mkdir(dir.c_str(), 0700) == -1) return -1;
        if (chown(dir.c_str(), kStashOwner, kStashOwner) == -1) return -1;
        // A new stash holds nothing yet, so the full maximum must be available.
        return CacheSizeCheck(max_bytes) == 0 ? 1 : -1;
    }

    LOG(INFO) << "using existing stash " << dir;
    // A crash mid-write leaves at most a ".partial" file: never a stash.
    EnumerateStash(dir, [](const std::string& path) {
        static const std::string kPartial = ".partial";
        if (path.size() >= kPartial.size() &&
            path.compare(path.size() - kPartial.size(), kPartial.size(), kPartial) == 0) {
            DeleteFile(path);
        }
    });
    // Counted after the partial files are gone, so what they took up is not credited.
    uint64_t existing = 0;
    EnumerateStash(dir, [&existing](const std::string& path) {
        struct stat st;
        if (stat(path.c_str(), &st) == -1) {
            PLOG(ERROR) << "stat \"" << path << "\" failed";
            return;
        }
        existing += static_cast<uint64_t>(st.st_size);
    });
    // Stashed files already occupy their share, so only the rest must be free: for 10 blocks
    // (40960 bytes) with 3 stored (12288), 28672. Comparing first keeps the unsigned subtraction
    // from wrapping.
    if (max_bytes > existing && CacheSizeCheck(max_bytes - existing) != 0) return -1;
    return 0;
}

// Writes under a ".partial" name, flushes, renames to the final name and flushes the directory, so
// a crash does not leave a half-written file under a stash's name. A failure before the rename can
// leave the partial file, which CreateStash clears when it next finds this directory.
int WriteStash(const std::string& base, const std::string& id, uint32_t blocks,
               const ByteBuffer& buffer, bool checkspace, bool* exists) {
    if (base.empty() || !CheckId(id)) return -1;
    uint64_t size = uint64_t{blocks} * BLOCKSIZE;
    if (size > buffer.size()) {
        LOG(ERROR) << "stash of " << blocks << " blocks exceeds the buffer of " << buffer.size()
                   << " bytes";
        return -1;
    }
    if (checkspace && CacheSizeCheck(size) != 0) {
        LOG(ERROR) << "not enough space to write stash";
        return -1;
    }
    std::string fn = GetStashFileName(base, id, ".partial");
    std::string cn = GetStashFileName(base, id, "");
    // A caller that passes exists lets a file of this id stand; with null the blocks are written
    // again and the rename replaces the old file.
    if (exists) {
        struct stat sb;
        if (stat(cn.c_str(), &sb) == 0) {
            LOG(INFO) << " skipping " << blocks << " existing blocks in " << cn;
            *exists = true;
            return 0;
        }
        *exists = false;
    }
    LOG(INFO) << " writing " << blocks << " blocks to " << cn;
    unique_fd fd(ota_open_retry(fn.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    if (fd.get() == -1) {
        PLOG(ERROR) << "failed to create \"" << fn << "\"";
        return -1;
    }
    if (fchown(fd.get(), kStashOwner, kStashOwner) == -1) {
        PLOG(ERROR) << "failed to chown \"" << fn << "\"";
        return -1;
    }
    if (write_all(fd.get(), buffer.data(), static_cast<size_t>(size)) == -1) return -1;
    // Must come before the rename: otherwise the final name could reach the disk ahead of the
    // data.
    if (ota_fsync(fd.get()) == -1) {
        PLOG(ERROR) << "fsync \"" << fn << "\" failed";
        return -1;
    }
    if (rename(fn.c_str(), cn.c_str()) == -1) {
        PLOG(ERROR) << "rename(\"" << fn << "\", \"" << cn << "\") failed";
        return -1;
    }
    std::string dname = GetStashFileName(base, "", "");
    // The rename is a change to the directory, so the directory needs its own flush to survive a
    // power loss.
    unique_fd dfd(ota_open_retry(dname.c_str(), O_RDONLY | O_DIRECTORY));
    if (dfd.get() == -1) {
        PLOG(ERROR) << "failed to open \"" << dname << "\" failed";
        return -1;
    }
    if (ota_fsync(dfd.get()) == -1) {
        PLOG(ERROR) << "fsync \"" << dname << "\" failed";
        return -1;
    }
    return 0;
}

// Packs the ranges one after another in set order. For {10,12},{100,101} it reads 8192 bytes at
// offset 40960 into position 0, then 4096 bytes at 409600 into position 8192. On failure the
// buffer may be partly filled.
int ReadBlocks(const RangeSet& src, ByteBuffer& buffer, int fd) {
    if (!GrowBuffer(buffer, src.bytes())) return -1;
    uint64_t pos = 0;
    for (const auto& r : src) {
        if (!check_lseek(fd, static_cast<off64_t>(uint64_t{r.first} * BLOCKSIZE))) return -1;
        size_t size = static_cast<size_t>(uint64_t{r.second - r.first} * BLOCKSIZE);
        if (read_all(fd, buffer.data() + pos, size) == -1) return -1;
        pos += size;
    }
    return 0;
}

int ReadBlocksHashed(const RangeSet& src, ByteBuffer& buffer, int fd, std::string* hexdigest) {
    // The reads go in pieces; a second thread hashes each piece while the
    // next one is read.  Within one piece there is nothing to overlap.
    constexpr size_t kPiece = 1 << 20;
    auto one_after_the_other = [&] {
        if (ReadBlocks(src, buffer, fd) == -1) return -1;
        *hexdigest = Sha1Text(buffer.data(), static_cast<size_t>(src.bytes()));
        return 0;
    };
    if (src.bytes() <= kPiece) return one_after_the_other();
    if (!GrowBuffer(buffer, src.bytes())) return -1;
    std::mutex lock;
    std::condition_variable changed;
    uint64_t ready = 0;  // bytes read, guarded by lock
    bool done = false;   // guarded by lock
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) {
        LOG(ERROR) << "failed to set up SHA-1";
        return -1;
    }
    const uint8_t* data = buffer.data();
    std::thread hasher;
    try {
        hasher = std::thread([&] {
            uint64_t hashed = 0;
            std::unique_lock<std::mutex> guard(lock);
            while (true) {
                while (ready == hashed && !done) changed.wait(guard);
                uint64_t upto = ready;
                if (upto == hashed) return;
                guard.unlock();
                EVP_DigestUpdate(ctx.get(), data + hashed, static_cast<size_t>(upto - hashed));
                hashed = upto;
                guard.lock();
            }
        });
    } catch (const std::system_error&) {
        return one_after_the_other();  // no second thread to be had
    }
    int status = 0;
    uint64_t pos = 0;
    for (const auto& r : src) {
        if (!check_lseek(fd, static_cast<off64_t>(uint64_t{r.first} * BLOCKSIZE))) {
            status = -1;
            break;
        }
        uint64_t size = uint64_t{r.second - r.first} * BLOCKSIZE;
        for (uint64_t off = 0; off < size && status == 0;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, size - off));
            if (read_all(fd, buffer.data() + pos, n) == -1) {
                status = -1;
                break;
            }
            off += n;
            pos += n;
            std::lock_guard<std::mutex> guard(lock);
            ready = pos;
            changed.notify_one();
        }
        if (status != 0) break;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        done = true;
        changed.notify_one();
    }
    hasher.join();
    if (status != 0) return -1;
    uint8_t digest[EVP_MAX_MD_SIZE];
    if (EVP_DigestFinal_ex(ctx.get(), digest, nullptr) != 1) {
        LOG(ERROR) << "failed to finish SHA-1";
        return -1;
    }
    *hexdigest = print_sha1(digest);
    return 0;
}

std::string HashBlocksQuietly(const RangeSet& src, int fd) {
    constexpr size_t kPiece = 1 << 20;
    std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[kPiece]);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!piece || !ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) return "";
    for (const auto& r : src) {
        uint64_t offset = uint64_t{r.first} * BLOCKSIZE;
        uint64_t end = uint64_t{r.second} * BLOCKSIZE;
        while (offset < end) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, end - offset));
            ssize_t got = pread64(fd, piece.get(), n, static_cast<off64_t>(offset));
            if (got == -1 && errno == EINTR) continue;
            if (got <= 0) return "";
            if (EVP_DigestUpdate(ctx.get(), piece.get(), static_cast<size_t>(got)) != 1) return "";
            offset += static_cast<uint64_t>(got);
        }
    }
    uint8_t digest[EVP_MAX_MD_SIZE];
    if (EVP_DigestFinal_ex(ctx.get(), digest, nullptr) != 1) return "";
    return print_sha1(digest);
}

// Expects the packing of ReadBlocks: the idx-th 4096 bytes of the buffer belong to the idx-th
// block of the set. The hashes show which blocks differ.
void PrintHashForCorruptedStashedBlocks(const std::string& id, const ByteBuffer& buffer,
                                        const RangeSet& src) {
    LOG(INFO) << "printing hash in hex for stash_id: " << id;
    // The shared buffer may hold fewer blocks than the set: list only those both hold.
    uint64_t held = buffer.size() / BLOCKSIZE;
    for (uint32_t idx = 0; idx < src.blocks() && idx < held; ++idx) {
        LOG(INFO) << "  block number: " << src.GetBlockNumber(idx) << ", SHA-1: "
                  << Sha1Text(buffer.data() + uint64_t{idx} * BLOCKSIZE, BLOCKSIZE);
    }
}

int LoadStash(CommandParameters& params, const std::string& id, bool verify, uint32_t* blocks,
              ByteBuffer& buffer, bool printnoent) {
    if (!CheckId(id)) return -1;
    std::string fn = GetStashFileName(params.stash_base, id, "");
    struct stat sb;
    if (fn.empty() || stat(fn.c_str(), &sb) == -1) {
        if (!fn.empty() && errno == ENOENT && !printnoent) return -1;
        PLOG(ERROR) << "stat \"" << fn << "\" failed";
        auto it = stash_ranges.find(id);
        if (it == stash_ranges.end()) {
            LOG(ERROR) << "No stash saved for id: " << id;
            return -1;
        }
        LOG(INFO) << "print hash in hex for source blocks in missing stash: " << id;
        ByteBuffer src_buffer;
        if (ReadBlocks(it->second, src_buffer, params.fd.get()) == -1) {
            LOG(ERROR) << "failed to read source blocks for stash: " << id;
            return -1;
        }
        PrintHashForCorruptedStashedBlocks(id, src_buffer, it->second);
        return -1;
    }
    LOG(INFO) << " loading " << fn;
    if (sb.st_size % BLOCKSIZE != 0) {
        LOG(ERROR) << fn << " size " << sb.st_size << " not multiple of block size " << BLOCKSIZE;
        return -1;
    }
    unique_fd fd(ota_open_retry(fn.c_str(), O_RDONLY));
    if (fd.get() == -1) {
        PLOG(ERROR) << "open \"" << fn << "\" failed";
        return -1;
    }
    uint64_t size = static_cast<uint64_t>(sb.st_size);
    uint64_t nblocks = size / BLOCKSIZE;
    if (nblocks > UINT32_MAX) {
        LOG(ERROR) << fn << " holds too many blocks";
        return -1;
    }
    std::string digest;
    if (verify && nblocks > 0) {
        // The file's blocks as one range: hashed while they are read.
        RangeSet whole(std::vector<RangeSet::Range>{{0, static_cast<uint32_t>(nblocks)}});
        if (ReadBlocksHashed(whole, buffer, fd.get(), &digest) == -1) return -1;
    } else {
        if (!GrowBuffer(buffer, size)) return -1;
        if (read_all(fd.get(), buffer.data(), static_cast<size_t>(size)) == -1) return -1;
        if (verify) digest = Sha1Text(buffer.data(), 0);
    }
    if (blocks) *blocks = static_cast<uint32_t>(nblocks);
    if (!verify) return 0;
    if (VerifyDigest(id, digest, true) == 0) return 0;

    LOG(ERROR) << "unexpected contents in " << fn;
    auto it = stash_ranges.find(id);
    if (it != stash_ranges.end()) {
        PrintHashForCorruptedStashedBlocks(id, buffer, it->second);
    } else {
        LOG(ERROR) << "failed to find source blocks number for stash " << id
                   << " when executing command: " << params.cmd_name;
    }
    DeleteFile(fn);
    return -1;
}

// An empty id is turned down without a log line, a malformed one with it. 0 means the deletion was
// attempted: DeleteFile logs an unlink error but does not report it.
int FreeStash(const std::string& base, const std::string& id) {
    if (base.empty() || id.empty() || !CheckId(id)) return -1;
    DeleteFile(GetStashFileName(base, id, ""));
    return 0;
}
