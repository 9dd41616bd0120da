// Files and folders taken from the update medium, and the volumes the steps
// write to.  A stick may carry anything, so a source is used only when it is
// what the step expects: a symbolic link is never followed, and a FIFO or a
// device node is never opened for reading (the open would block for ever, or
// read one of the unit's devices).  Update media are FAT or exFAT, which have
// none of these, so a correct stick never meets these rules.
#pragma once

#include <stdio.h>

enum class SourceKind {
    Missing,
    File,       // a regular file
    Directory,  // a directory, not a link to one
    Other,      // a symbolic link, FIFO, socket or device node
};

// What `path` is, without following a link.  Other is told on the console
// ("<path>: not a regular file or folder, ignored").
SourceKind update_source_kind(const char* path);
bool is_update_file(const char* path);
bool is_update_dir(const char* path);

// Opens a regular file of the update medium for reading, close-on-exec.  It
// is opened without blocking and without following a link, and used only
// when fstat of the open descriptor shows a regular file; anything else is
// closed and counts as missing (-1, errno ENOENT for a missing file, EINVAL
// otherwise, with the console line above).  The descriptor is blocking again
// when returned.
int open_update_file(const char* path);
// The same as a stdio stream ("rb").
FILE* fopen_update_file(const char* path);

// Mounts the volume that holds `path` before a step writes below it, so that
// nothing lands in the ramdisk's bare mount point.  0, or -1 with a console
// line naming the path.
int mount_target_volume(const char* path);
