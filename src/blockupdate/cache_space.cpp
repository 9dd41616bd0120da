/*
 * Makes room on the cache partition by deleting files until a requested number of bytes is free.
 * Regular files directly inside two directories become candidates, those found open in some
 * process are dropped, and the rest are unlinked one by one with the free space measured after
 * each. The cache paths are built from one shared root, which tests can move.
 */
#include "blockupdate/cache_space.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <memory>
#include <set>

namespace {

std::string& cache_root() {
    static std::string root = "/cache";
    return root;
}

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using unique_dir = std::unique_ptr<DIR, DirCloser>;

bool IsNumber(const char* s) {
    // An empty name is no number; "1234" is and "self" isn't. Digit-only names in /proc are
    // process IDs.
    if (*s == '\0') return false;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9') return false;
    }
    return true;
}

// Drops from the candidates every file some process holds open.
void DropOpenFiles(std::set<std::string>* candidates, const std::string& cache_prefix) {
    unique_dir proc(opendir("/proc"));
    if (!proc) {
        printf("error opening /proc: %s\n", strerror(errno));
        // Without /proc, open files can't be told from unused ones, so nothing may be deleted.
        candidates->clear();
        return;
    }
    while (struct dirent* de = readdir(proc.get())) {
        if (!IsNumber(de->d_name)) continue;
        std::string fd_dir = std::string("/proc/") + de->d_name + "/fd/";
        unique_dir fds(opendir(fd_dir.c_str()));
        if (!fds) {
            printf("error opening %s: %s\n", fd_dir.c_str(), strerror(errno));
            continue;
        }
        while (struct dirent* fe = readdir(fds.get())) {
            char link[1024];
            std::string path = fd_dir + fe->d_name;
            // readlink() adds no terminator, so one byte is kept back for it. Entries that aren't
            // links, such as "." and "..", fail and are skipped.
            ssize_t n = readlink(path.c_str(), link, sizeof(link) - 1);
            if (n == -1) continue;
            link[n] = '\0';
            // The prefix ends in a slash, so /cache/a matches and /cachefoo/a doesn't.
            if (strncmp(link, cache_prefix.c_str(), cache_prefix.size()) != 0) continue;
            if (candidates->erase(link) > 0) printf("%s is open by %s\n", link, de->d_name);
        }
    }
}

}  // namespace

const std::string& CacheRoot() {
    return cache_root();
}

void SetCacheRootForTest(const std::string& root) {
    cache_root() = root + "/cache";
}

uint64_t FreeSpaceForFile(const char* path) {
    struct statfs sf;
    if (statfs(path, &sf) != 0) {
        printf("failed to statfs %s: %s\n", path, strerror(errno));
        return UINT64_MAX;
    }
    // Widened before multiplying, so a large partition doesn't overflow 32 bits.
    return static_cast<uint64_t>(sf.f_bsize) * sf.f_bavail;
}

int MakeFreeSpaceOnCache(uint64_t bytes_needed) {
    const std::string& cache = CacheRoot();
    uint64_t free_now = FreeSpaceForFile(cache.c_str());
    printf("%llu bytes free on /cache (%llu needed)\n", static_cast<unsigned long long>(free_now),
           static_cast<unsigned long long>(bytes_needed));
    if (free_now >= bytes_needed) return 0;

    const std::string dirs[] = {cache, cache + "/recovery/otatest"};
    // This file is never a candidate, however short the space.
    const std::string saved = cache + "/saved.file";
    std::set<std::string> candidates;
    for (const std::string& dir : dirs) {
        unique_dir d(opendir(dir.c_str()));
        if (!d) {
            printf("error opening %s: %s\n", dir.c_str(), strerror(errno));
            continue;
        }
        while (struct dirent* de = readdir(d.get())) {
            std::string path = dir + "/" + de->d_name;
            if (path == saved) continue;
            struct stat st;
            if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) candidates.insert(path);
        }
    }
    printf("%zu regular files in deletable directories\n", candidates.size());

    DropOpenFiles(&candidates, cache + "/");
    if (candidates.empty()) {
        printf("no files can be deleted to free space on /cache\n");
        return -1;
    }
    // Goes in path order, not by age or size, and stops once enough is free: needing 100 with 40
    // free, deletions of 30 and 50 give 70, then 120, and the remaining files stay.
    for (const std::string& path : candidates) {
        unlink(path.c_str());
        // Measured rather than computed, so a failed unlink isn't counted as a gain.
        free_now = FreeSpaceForFile(cache.c_str());
        printf("deleted %s; now %llu bytes free\n", path.c_str(),
               static_cast<unsigned long long>(free_now));
        if (free_now >= bytes_needed) break;
    }
    return free_now >= bytes_needed ? 0 : -1;
}

int CacheSizeCheck(uint64_t bytes) {
    if (MakeFreeSpaceOnCache(bytes) != 0) {
        printf("unable to make %llu bytes available on /cache\n", static_cast<unsigned long long>(bytes));
        return 1;
    }
    return 0;
}
