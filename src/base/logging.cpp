#include "base/logging.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace base {
namespace {

// Lines of the new-data thread and of the main thread must not interleave,
// and a logger replaced while another thread logs must stay alive.
std::mutex& logger_lock() {
    static std::mutex m;
    return m;
}

LogFunction& logger() {
    static LogFunction f = StderrLogger;
    return f;
}

std::string& default_tag() {
    static std::string tag = program_invocation_short_name;
    return tag;
}

std::atomic<int> minimum_severity{INFO};

const char* base_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

}  // namespace

void StderrLogger(LogId, LogSeverity severity, const char* tag, const char* file,
                  unsigned int line, const char* message) {
    static const char kLetters[] = "VDIWEFF";
    char letter = severity >= VERBOSE && severity <= FATAL ? kLetters[severity] : '?';
    time_t t = time(nullptr);
    struct tm now;
    localtime_r(&t, &now);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%m-%d %H:%M:%S", &now);
    int tid = static_cast<int>(syscall(SYS_gettid));
    if (tag == nullptr) tag = "nullptr";
    if (file != nullptr) {
        fprintf(stderr, "%s %c %s %5d %5d %s:%u] %s\n", tag, letter, stamp, getpid(), tid, file,
                line, message);
    } else {
        fprintf(stderr, "%s %c %s %5d %5d %s\n", tag, letter, stamp, getpid(), tid, message);
    }
}

void InitLogging(char* argv[], LogFunction&& f) {
    SetLogger(std::move(f));
    if (argv != nullptr && argv[0] != nullptr) SetDefaultTag(base_name(argv[0]));
}

LogFunction SetLogger(LogFunction&& f) {
    std::lock_guard<std::mutex> guard(logger_lock());
    LogFunction old = std::move(logger());
    logger() = std::move(f);
    return old;
}

void SetDefaultTag(const std::string& tag) {
    std::lock_guard<std::mutex> guard(logger_lock());
    default_tag() = tag;
}

LogSeverity SetMinimumLogSeverity(LogSeverity severity) {
    return static_cast<LogSeverity>(minimum_severity.exchange(severity));
}

LogSeverity GetMinimumLogSeverity() {
    return static_cast<LogSeverity>(minimum_severity.load());
}

bool ShouldLog(LogSeverity severity) {
    return severity >= FATAL || severity >= minimum_severity.load();
}

void LogPrint(LogSeverity severity, const char* tag, const char* format, ...) {
    if (!ShouldLog(severity)) return;
    int saved_errno = errno;
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    {
        std::lock_guard<std::mutex> guard(logger_lock());
        logger()(MAIN, severity, tag, nullptr, 0, buf);
    }
    errno = saved_errno;
}

LogMessage::LogMessage(const char* file, unsigned int line, LogSeverity severity, int error)
    : file_(file), line_(line), severity_(severity), error_(error), saved_errno_(errno) {}

LogMessage::~LogMessage() {
    if (error_ != -1) buffer_ << ": " << strerror(error_);
    std::string message = buffer_.str();
    {
        std::lock_guard<std::mutex> guard(logger_lock());
        const char* file = base_name(file_);
        size_t start = 0;
        while (true) {
            size_t end = message.find('\n', start);
            std::string piece = message.substr(start, end == std::string::npos ? end : end - start);
            logger()(DEFAULT, severity_, default_tag().c_str(), file, line_, piece.c_str());
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    if (severity_ == FATAL) abort();
    errno = saved_errno_;
}

}  // namespace base
