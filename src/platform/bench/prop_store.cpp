/*
 * Reads and rewrites a text file of properties, scanning it line by line for a "key=" prefix. A
 * set holds the lock across its read, rewrite and rename, so that two writers cannot lose each
 * other's change; a get takes no lock and relies on the rename.
 */
#include "platform/bench/prop_store.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/file.h"
#include "base/logging.h"
#include "base/unique_fd.h"

namespace bench {

bool prop_store_get(const std::string& path, const std::string& key, std::string* value) {
    std::string content;
    if (!base::ReadFileToString(path, &content)) return false;
    const std::string prefix = key + "=";
    bool found = false;
    size_t pos = 0;
    while (pos < content.size()) {
        size_t end = content.find('\n', pos);
        if (end == std::string::npos) end = content.size();
        // The "=" in the prefix keeps key "a" from matching "ab=1". The length test matters for a
        // key containing a newline, whose match could run past the line.
        if (content.compare(pos, prefix.size(), prefix) == 0 && end - pos >= prefix.size()) {
            *value = content.substr(pos + prefix.size(), end - pos - prefix.size());
            found = true;  // a later line of the same key wins
        }
        pos = end + 1;
    }
    return found;
}

int prop_store_set(const std::string& path, const std::string& key, const std::string& value) {
    // A file of its own, since the rename replaces the store's inode and a lock on that would not
    // hold off later writers. Closing the descriptor on return releases it.
    base::unique_fd lock(
            open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        PLOG(ERROR) << "cannot lock the property store " << path;
        return -1;
    }
    std::string content, out;
    base::ReadFileToString(path, &content);  // missing: no properties yet
    const std::string prefix = key + "=";
    size_t pos = 0;
    while (pos < content.size()) {
        size_t end = content.find('\n', pos);
        if (end == std::string::npos) end = content.size();
        // Drops every line of the key, duplicates and empty lines too; the new line then goes
        // last.
        if (end > pos && content.compare(pos, prefix.size(), prefix) != 0) {
            out.append(content, pos, end - pos);
            out += '\n';
        }
        pos = end + 1;
    }
    out += prefix + value + "\n";

    const std::string tmp = path + ".tmp." + std::to_string(getpid());
    if (!base::WriteStringToFile(out, tmp) || rename(tmp.c_str(), path.c_str()) != 0) {
        PLOG(ERROR) << "cannot write the property store " << path;
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

}  // namespace bench
