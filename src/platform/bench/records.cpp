/*
 * Appends test records to files, creating the records folder and the file on demand.
 */
#include "platform/bench/records.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <android-base/file.h>
#include <android-base/logging.h>
#include <android-base/unique_fd.h>

#include "platform/bench/bench_paths.h"

bool append_record(const std::string& path, const std::string& data) {
    // The result is ignored because the folder usually exists already; a real failure shows up in
    // the open below.
    mkdir(bench::kRecordsDir, 0755);
    android::base::unique_fd fd(
            open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (fd < 0 || !android::base::WriteFully(fd, data.data(), data.size())) {
        PLOG(ERROR) << "cannot record into " << path;
        return false;
    }
    return true;
}
