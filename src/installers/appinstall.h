// The application step's installer: the full install of "Allapp.pkg" from
// the update root into /oem when /oem/app/list.app does not exist yet, the
// update-only install when it does; each installs the main section entry by
// entry (recorded in list.app), then the uninstallable section, the 64-bit
// section and the install script.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The application step: 0 on success, 1 on failure.
int CheckAndOnlyUpdateAppFile();
// The full install with its menu line: 0 or 1.
int CheckAndUpdateAppFile();
// The full install: 0, 2 (not enough space on /oem), or the first failing
// stage's result.
int update();
// The update-only install: 0 or the first failing stage's result.
int updateonlyapp();
// The main section of the package at `path`: 0 or -1.
int readapk(const char* path);
int readonlyapk(const char* path);
// Unpacks the native libraries of the installed application `apk` into its
// folder `dir` (unless the word unpacklib was given); 0, or the extraction's
// negative result.
int unzipapklib(const char* apk, const char* dir);

// The pieces of the install that need no files.
//
// The bare package name of an entry: from the "com." of its first "_com."
// to its end; null when there is none.
const char* bare_package_name(const char* name);
// Where a main-section entry goes: its folder, and whether that folder is
// the application's own (emptied and made anew).
struct AppPlacement {
    const char* parent;  // /oem/app, /oem/lib, /oem/res or /oem/priv-app
    bool own_folder;     // the folder is parent + "/" + base name
};
AppPlacement place_main_entry(const char* name);

// A copy of `size` bytes from `in` at `offset` to `out` in pieces of at
// most `buffer_size` bytes through `buffer`, adding the bytes read to `sum`.
// A read that comes short fails it, and so does a write that does not take
// the whole piece (its errno in `write_errno`); `copied` (when given) counts
// the bytes written before.
enum class CopyResult { Ok, ReadFailed, WriteFailed };
CopyResult copy_entry_data(int in, uint64_t offset, uint64_t size, int out, uint8_t* buffer,
                           size_t buffer_size, uint32_t* sum, int* write_errno, uint64_t* copied = nullptr);
