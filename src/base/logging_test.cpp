/*
 * Tests the logging macros and functions in two ways: by pointing descriptor 2 at a temporary file
 * and matching the text written there, and by installing a logger that stores lines in a vector.
 * Logger, minimum severity and tag are state of the whole process, so a test that changes one puts
 * it back for the tests that run later. What ends the program is tried in death tests, which run
 * the statement in a child process.
 */
#include "base/logging.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"

namespace {

// What a run of `body` wrote on standard error.
template <typename F>
std::string Stderr(F body) {
    TemporaryFile out;
    // Text buffered earlier goes to the old destination before the switch; the second flush does
    // the same for the body's output before descriptor 2 is put back.
    fflush(stderr);
    int saved = dup(2);
    dup2(out.fd, 2);
    body();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    // Read by path, because writing through the duplicate has also moved the offset of out.fd to
    // the end.
    base::ReadFileToString(out.path, &text);
    return text;
}

struct Line {
    base::LogSeverity severity;
    std::string file;
    unsigned line;
    std::string message;
};

class Captured : public ::testing::Test {
  protected:
    void SetUp() override {
        // The lambda holds this, so TearDown must remove it before the fixture is destroyed.
        // LogPrint passes no file, hence the null test.
        old_ = base::SetLogger([this](base::LogId, base::LogSeverity s, const char*, const char* file,
                                      unsigned int line, const char* message) {
            lines_.push_back({s, file != nullptr ? file : "", line, message});
        });
        old_min_ = base::SetMinimumLogSeverity(base::INFO);
    }
    void TearDown() override {
        base::SetLogger(std::move(old_));
        base::SetMinimumLogSeverity(old_min_);
    }
    std::vector<Line> lines_;
    base::LogFunction old_;
    base::LogSeverity old_min_;
};

TEST(StderrLogger, WritesTagSeverityTimePidTidFileLineAndMessage) {
    std::string got = Stderr([] {
        base::SetDefaultTag("tagged");
        LOG(WARNING) << "first " << 42;
        errno = ENOENT;
        PLOG(ERROR) << "open x";
        base::LogPrint(base::WARNING, "ziparchive", "Zip: %s %d", "entry", 7);
        base::SetDefaultTag(program_invocation_short_name);
    });
    // In the main thread the thread id equals the process id, so the pattern expects the same
    // number twice.
    std::string pid = std::to_string(getpid());
    std::regex expected(
        "tagged W \\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d +" + pid + " +" + pid +
        " logging_test\\.cpp:\\d+\\] first 42\n"
        "tagged E \\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d +" + pid + " +" + pid +
        " logging_test\\.cpp:\\d+\\] open x: No such file or directory\n"
        "ziparchive W \\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d +" + pid + " +" + pid + " Zip: entry 7\n");
    EXPECT_TRUE(std::regex_match(got, expected)) << got;
}

TEST_F(Captured, SeveralLinesBecomeSeveralLinesWithOneHead) {
    LOG(INFO) << "one\ntwo\n\nfour";
    ASSERT_EQ(lines_.size(), 4u);
    EXPECT_EQ(lines_[0].message, "one");
    EXPECT_EQ(lines_[1].message, "two");
    EXPECT_EQ(lines_[2].message, "");
    EXPECT_EQ(lines_[3].message, "four");
    for (const Line& l : lines_) {
        EXPECT_EQ(l.file, "logging_test.cpp");
        EXPECT_EQ(l.line, lines_[0].line);
    }
}

TEST_F(Captured, BelowTheMinimumNothingIsLoggedNorEvaluated) {
    int evaluated = 0;
    auto count = [&] { return ++evaluated; };
    base::SetMinimumLogSeverity(base::WARNING);
    LOG(INFO) << count();
    // The argument makes evaluated 1 although the line is dropped; the next LOG makes it 2, which
    // is the text that arrives.
    base::LogPrint(base::DEBUG, "t", "%d", count());
    LOG(WARNING) << count();
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].severity, base::WARNING);
    EXPECT_EQ(lines_[0].message, "2");
    EXPECT_EQ(evaluated, 2);  // LogPrint is a call (its arguments are evaluated), LOG is not
}

TEST_F(Captured, ErrnoSurvivesALogLine) {
    errno = EACCES;
    PLOG(WARNING) << "first";
    EXPECT_EQ(errno, EACCES);
    LOG(INFO) << "second";
    EXPECT_EQ(errno, EACCES);
    base::LogPrint(base::WARNING, "t", "%s", "third");
    EXPECT_EQ(errno, EACCES);
    ASSERT_EQ(lines_.size(), 3u);
    EXPECT_EQ(lines_[0].message, std::string("first: ") + strerror(EACCES));
}

TEST_F(Captured, LogFitsInAConditional) {
    bool bad = false;
    // Left without braces on purpose: the macro has to be one expression, or the else would bind
    // to an if inside it.
    if (bad)
        LOG(ERROR) << "never";
    else
        LOG(INFO) << "taken";
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].message, "taken");
}

TEST(LoggingDeath, FatalAndFailedChecksEndTheProgramWithTheirLine) {
    EXPECT_DEATH(LOG(FATAL) << "gone", "gone");
    int size = 3;
    EXPECT_DEATH(CHECK(size == 4) << "extra", "Check failed: size == 4 extra");
    // The pattern is a regular expression, so the parentheses are escaped; "4=4" is the operand's
    // source text followed by its value.
    EXPECT_DEATH(CHECK_EQ(size, 4), "Check failed: size == 4 \\(size=3, 4=4\\)");
    EXPECT_DEATH(CHECK_LT(size, 2), "Check failed: size < 2");
    CHECK(size == 3);
    CHECK_GE(size, 3);
    CHECK_NE(size, 0);
}

}  // namespace
