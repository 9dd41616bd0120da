// Running shell commands and programs.
//
// Shell commands run through /system/bin/sh -c (glibc's system() would use
// /bin/sh).  Same code on both builds.
#pragma once

// Runs `command` through "/system/bin/sh -c"; returns the wait status as
// system() does (-1 when no child could be started).  SIGINT and SIGQUIT are
// ignored and SIGCHLD blocked while it waits; the child gets default signal
// dispositions.  A null command asks whether the shell is there (nonzero).
int sh_system(const char* command);

// Runs the program argv[0] with the null-terminated vector `argv`, without a
// shell, and waits as sh_system does; returns the wait status, -1 when no
// child could be started (127 as exit code when the exec failed).
int run_program(const char* const argv[]);

// Runs the fixed shell text `script` with `arg` as its "$1", so that a path
// from outside (a folder name on the stick) is never read as shell syntax;
// returns what sh_system would.
int sh_system_arg(const char* script, const char* arg);

// For any child this program starts: puts back the default dispositions of
// the signals the program ignores (SIGPIPE, SIGINT, SIGQUIT) and unblocks
// all signals.  Call it in the child between fork and exec.
void reset_child_signals();
