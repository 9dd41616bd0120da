// Making a new, empty file system on a volume of the volume table.
#pragma once

// Formats the volume whose mount point is exactly `volume` (ext4 or f2fs),
// leaving it unmounted.  0 formatted, -1 failure.
int format_volume(const char* volume);

// Runs `path` with `argv` (null-terminated) as a child and waits for it.
// Returns its exit code (0 success); a child ended by a signal gives 128 plus
// the signal number, a child that cannot be created -1.
int exec_cmd(const char* path, char* const argv[]);
