// Diagnostics of the program: LOG(severity) << ..., PLOG (adds the system
// error text), CHECK (a broken invariant ends the program).  Every line goes
// to the installed logger, by default StderrLogger:
//   TAG S MM-DD HH:MM:SS   PID   TID FILE:LINE] MESSAGE
// A message of several lines becomes several lines with the same head.
#pragma once

#include <errno.h>

#include <functional>
#include <sstream>
#include <string>

namespace base {

enum LogSeverity { VERBOSE, DEBUG, INFO, WARNING, ERROR, FATAL_WITHOUT_ABORT, FATAL };
enum LogId { DEFAULT, MAIN, SYSTEM, RADIO, CRASH };

using LogFunction = std::function<void(LogId, LogSeverity, const char* tag, const char* file,
                                       unsigned int line, const char* message)>;

// Writes one line on standard error; without a file (LogPrint) the
// "FILE:LINE] " part is left out.
void StderrLogger(LogId id, LogSeverity severity, const char* tag, const char* file,
                  unsigned int line, const char* message);

// Sets the tag to the program's name (the last component of argv[0]) and
// installs the logger.  ANDROID_LOG_TAGS is not read.
void InitLogging(char* argv[], LogFunction&& logger = StderrLogger);
// Installs a logger; returns the one it replaces.
LogFunction SetLogger(LogFunction&& logger);
void SetDefaultTag(const std::string& tag);
// Lines below this severity are dropped (FATAL ones never); returns the old one.
LogSeverity SetMinimumLogSeverity(LogSeverity severity);
LogSeverity GetMinimumLogSeverity();
bool ShouldLog(LogSeverity severity);

// One printf-formatted line under its own tag, not split at newlines (the
// style of the zip copies' warnings).
void LogPrint(LogSeverity severity, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// One message being assembled; the destructor hands it to the logger (and
// ends the program for FATAL).  errno is kept across it.
class LogMessage {
  public:
    LogMessage(const char* file, unsigned int line, LogSeverity severity, int error);
    ~LogMessage();
    LogMessage(const LogMessage&) = delete;
    LogMessage& operator=(const LogMessage&) = delete;
    std::ostream& stream() { return buffer_; }

  private:
    const char* file_;
    unsigned int line_;
    LogSeverity severity_;
    int error_;  // -1: no system error text
    int saved_errno_;
    std::ostringstream buffer_;
};

// Turns the stream expression into void so that LOG fits in a ?: .
struct LogMessageVoidify {
    void operator&(std::ostream&) {}
};

}  // namespace base

#define LOG(severity)                                                              \
    !::base::ShouldLog(::base::severity)                                           \
        ? (void)0                                                                  \
        : ::base::LogMessageVoidify() &                                            \
              ::base::LogMessage(__FILE__, __LINE__, ::base::severity, -1).stream()

#define PLOG(severity)                                                             \
    !::base::ShouldLog(::base::severity)                                           \
        ? (void)0                                                                  \
        : ::base::LogMessageVoidify() &                                            \
              ::base::LogMessage(__FILE__, __LINE__, ::base::severity, errno).stream()

#define CHECK(condition)                                                           \
    (condition) ? (void)0                                                          \
                : ::base::LogMessageVoidify() &                                    \
                      ::base::LogMessage(__FILE__, __LINE__, ::base::FATAL, -1).stream() \
                          << "Check failed: " #condition " "

#define BASE_CHECK_OP(a, b, op)                                                    \
    ((a)op(b)) ? (void)0                                                           \
               : ::base::LogMessageVoidify() &                                     \
                     ::base::LogMessage(__FILE__, __LINE__, ::base::FATAL, -1).stream() \
                         << "Check failed: " #a " " #op " " #b " (" #a "=" << (a)  \
                         << ", " #b "=" << (b) << ") "
#define CHECK_EQ(a, b) BASE_CHECK_OP(a, b, ==)
#define CHECK_NE(a, b) BASE_CHECK_OP(a, b, !=)
#define CHECK_LT(a, b) BASE_CHECK_OP(a, b, <)
#define CHECK_LE(a, b) BASE_CHECK_OP(a, b, <=)
#define CHECK_GT(a, b) BASE_CHECK_OP(a, b, >)
#define CHECK_GE(a, b) BASE_CHECK_OP(a, b, >=)
