// Small services over zip archives (the zip reader of src/base).
#pragma once

#include <stddef.h>

#include <string>

// Fills `lengths` with the uncompressed lengths of `count` entries `names` of
// the archive (a file, or "@" + block map).  0 when every name was found, 2
// otherwise.
int getzipfilelen(const char* archive, const char* const names[], int lengths[], int count);

// Extracts the entries whose names begin with `prefix` (null: all) into
// `directory` (null: the working directory), which becomes the working
// directory.  0 done, -1 no archive path, -2 archive not opened, -3 iteration
// failed.  A bad entry name or an entry that cannot be written ends the
// process with exit status 1; the file of an entry whose extraction failed
// is removed first, the files before it stay.  Entries get their
// permission bits, never set-user-ID, set-group-ID or sticky bits.
int unzip2dir(const char* archive, const char* prefix, const char* directory);
// The same, for callers that must go on after a failure (their clean-up
// still has to run): a bad entry name or an entry that cannot be written is
// told on standard error and gives -4; the extraction stops there.
int unzip2dir_checked(const char* archive, const char* prefix, const char* directory);

// Extracts the entry `name` into a new buffer (*buffer, freed by the caller)
// that holds its bytes followed by 20 zero bytes, their count in *length
// when asked.  0 done, -1 no archive path, missing entry or failed
// extraction, -2 archive not opened.
int unzipfile2mem(const char* archive, const char* name, unsigned char** buffer,
                  size_t* length = nullptr);

// True when `path` is a directory or was created with its missing parents.
bool MakeDirectoryHierarchy(const std::string& path);
