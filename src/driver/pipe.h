// The recovery command pipe and the texts shown through it.
//
// Recovery reads the lines written here and shows them as the unit's screen.
// Every writer takes a printf-like format; text from outside must be passed
// as an argument ("%s"), never as the format.
#pragma once

#include <stdio.h>

// The pipe's write stream (line-buffered); null until main opens it, and for
// the whole run when that fails.
extern FILE* cmd_pipe;
// Number of "addmenu" lines written so far.
extern int menu_index;

// 48 texts, the same index meaning the same message in both languages.
constexpr int kMessageCount = 48;
using MessageTable = const char* const[kMessageCount];
extern const MessageTable qmvstr_en;
extern const MessageTable qmvstr_chinese;
// The table in use (Chinese unless the locale is English).
extern const char* const* used_str;

#define PIPE_PRINTF(f, a) __attribute__((format(printf, f, a)))

// "addmenu %s" for the run's first menu line, then "addmenu %d.%s" numbered
// from 1.  Texts are cut at 255 bytes.
void addHeader(const char* format, ...) PIPE_PRINTF(1, 2);
// Rewrites the latest menu line: "fmenu %d.%s" with its number, or
// "fmenu %s" while fewer than two lines were opened.  Cut at 255 bytes.
void changeHeader(const char* format, ...) PIPE_PRINTF(1, 2);
// "ui_print %s" and an empty "ui_print ".  Cut at 355 bytes.
void print_msg(const char* format, ...) PIPE_PRINTF(1, 2);
// "ui_print %s".  Cut at 355 bytes.
void print_linemsg(const char* format, ...) PIPE_PRINTF(1, 2);
// "zeqprint %d %s" and "zeqprint %d ".  Cut at 355 bytes.
void print_qmvmsg(int code, const char* format, ...) PIPE_PRINTF(2, 3);
