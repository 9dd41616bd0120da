// Key=value property files and small file utilities shared by the steps.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The whole file, followed by an added newline and a zero byte; its own size
// in *size when asked.  Null when it cannot be read or is writable by group
// or others.  The caller frees the buffer.
char* read_file(const char* name, size_t* size);

// The value of `key` in the property file `name`, or a copy of `def` when
// the file or the key is missing (null for a null `def`).  The caller frees
// the result.
char* getfileprop(const char* name, const char* key, const char* def);

// Writes `value` (without a newline) as the whole content of `name`,
// creating its directories; always 0.
int SetPersistProperty(const char* name, const char* value);

// Size in bytes of the regular file or block device open on `fd`; -1 when
// unknown.  Mappings past it would fault on first touch.
int64_t fd_size(int fd);

// 512-byte blocks allocated to `path` and, for a directory, everything below
// it (links are measured themselves).  -1 when the path cannot be examined,
// -2 when a directory cannot be entered; negative parts add into the total.
// Leaves the working directory in the last directory entered.
int64_t getdirsize(const char* path);
