// Running shell commands and programs.
//
// Shell commands run through /system/bin/sh -c (glibc's system() would use
// /bin/sh).  Same code on both builds.
#pragma once

// Runs `command` through "/system/bin/sh -c"; returns the wait status as
// system() does (-1 when no child could be started).  SIGINT and SIGQUIT are
// ignored and SIGCHLD blocked while it waits; the child gets default signal
// dispositions.
int sh_system(const char* command);
