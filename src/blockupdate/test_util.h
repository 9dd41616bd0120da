// Helpers of the block updater's unit tests.
#pragma once

#include <fcntl.h>
#include <linux/loop.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/logging.h"

// Collects the log lines of its lifetime (from any thread).
class LogCapture {
  public:
    LogCapture() {
        base::SetMinimumLogSeverity(base::VERBOSE);
        base::SetLogger([this](base::LogId, base::LogSeverity, const char*,
                                        const char*, unsigned int, const char* msg) {
            std::lock_guard<std::mutex> g(lock_);
            lines_.emplace_back(msg);
        });
    }
    ~LogCapture() {
        base::SetLogger(base::StderrLogger);
        base::SetMinimumLogSeverity(base::INFO);
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> g(lock_);
        return lines_;
    }
    bool Has(const std::string& text) {
        auto lines = Lines();
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    bool HasPrefix(const std::string& text) {
        for (const auto& l : Lines()) {
            if (l.compare(0, text.size(), text) == 0) return true;
        }
        return false;
    }

  private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

// A folder under the system's temporary folder, removed with its contents.
class TempTree {
  public:
    TempTree() {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/blockupdate-test-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempTree() { Run({"/bin/rm", "-rf", path_}); }
    const std::string& path() const { return path_; }

    // Runs a program (no shell) and returns its exit status, -1 when it did not exit.
    static int Run(const std::vector<std::string>& argv) {
        pid_t pid = fork();
        if (pid == 0) {
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            // Reached only when execv fails. _exit skips the exit handlers and output buffers
            // copied from the parent, which would otherwise run or be written twice.
            _exit(127);
        }
        int status;
        // status is looked at only after waitpid has returned this child; one killed by a signal
        // gives -1.
        if (pid == -1 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }

  private:
    std::string path_;
};

// Bytes that compress somewhat: runs of repeated values mixed with noise.
inline std::string SomeBytes(size_t size, unsigned seed) {
    // The standard fixes the sequence of mt19937 and no library distribution is used, so a seed
    // gives the same numbers everywhere.
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(size);
    while (s.size() < size) {
        size_t run = 1 + rng() % 300;
        char c = static_cast<char>(rng());
        bool repeat = rng() % 2;
        // The size test cuts the last run short, so the result has exactly size bytes.
        for (size_t i = 0; i < run && s.size() < size; ++i) s.push_back(repeat ? c : static_cast<char>(rng()));
    }
    return s;
}

inline std::string ReadAt(const std::string& path, off64_t offset, size_t size) {
    std::string out(size, '\0');
    base::unique_fd fd(open(path.c_str(), O_RDONLY));
    ssize_t n = pread64(fd.get(), &out[0], size, offset);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

// A loop block device over a file, detached when the last descriptor closes.
class LoopDevice {
  public:
    explicit LoopDevice(const std::string& backing) {
        base::unique_fd file(open(backing.c_str(), O_RDWR | O_CLOEXEC));
        base::unique_fd ctl(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
        if (file.get() == -1 || ctl.get() == -1) {
            error_ = std::string("no loop devices here: ") + strerror(errno);
            return;
        }
        // Other test processes (and bench runs) are offered the same free
        // number; the losers back off a little at random and ask again.
        std::minstd_rand jitter(static_cast<unsigned>(getpid()));
        for (int attempt = 0; attempt < 400; ++attempt) {
            if (attempt > 0) usleep(static_cast<useconds_t>(200 + jitter() % (attempt < 20 ? 2000 : 20000)));
            int n = ioctl(ctl.get(), LOOP_CTL_GET_FREE);
            if (n < 0) break;
            std::string path = "/dev/loop" + std::to_string(n);
            base::unique_fd dev(open(path.c_str(), O_RDWR | O_CLOEXEC));
            if (dev.get() == -1) continue;
            if (ioctl(dev.get(), LOOP_SET_FD, file.get()) != 0) continue;
            struct loop_info64 info;
            memset(&info, 0, sizeof(info));
            info.lo_flags = LO_FLAGS_AUTOCLEAR;
            ioctl(dev.get(), LOOP_SET_STATUS64, &info);
            path_ = path;
            fd_ = std::move(dev);
            return;
        }
        error_ = std::string("no free loop device: ") + strerror(errno);
    }
    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }

  private:
    std::string path_;
    std::string error_;
    base::unique_fd fd_;  // keeps the device attached
};
