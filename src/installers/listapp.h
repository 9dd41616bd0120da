// The installed-file index "/oem/app/list.app" (ListAppFile): the full path
// of every file the main section of an application package installed.
//
// A 16-byte header {magic, totalLength, 0, recordCount} and records appended
// after it, each the path with its NUL, then u32 length (n + 1), u32 offset
// of the record and u32 marker.  Records are only ever appended; lookups walk
// them backwards from the end by their markers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>

constexpr const char kListAppPath[] = "/oem/app/list.app";
constexpr uint32_t kListAppMagic = 0x504B4749;   // "IGKP"
constexpr uint32_t kListAppMarker = 0x292A2628;  // "(&*)"
constexpr size_t kListAppHeaderSize = 16;

// The folder below which recorded paths may be deleted: "/oem", except in
// unit tests.
extern const char* listapp_owned_root;

// Opens the index at `path` for reading and writing.  With `create`, an index
// that does not exist is made with its empty header first ("CreateListAppFile
// ..."; "fail to create %s\n" when that fails).  Prints "CreateListAppFile
// end...%d \n" with the descriptor, which is -1 when there is no index.
int CreateListAppFile(const char* path, bool create);

// Appends a record for `path` (`n` its length) unless it is recorded
// already; 0, or -1 for bad input or a failed write (the index is then as
// it was before).
int AddOne2ListFile(int fd, const char* path, size_t n);

// 1 when a record holds exactly `path`, else 0.
int IsAppArreadyExist(int fd, const char* path, size_t n);

// Deletes every existing file or folder (with all in it) whose recorded path
// contains `name` and lies below /oem; the records stay.  Always 0.
int CheckAndDeleteAllApk(int fd, const char* name);

// Visits the records of the index from the last to the first with each
// one's path and offset; the visitor returns true to stop.  A torn or
// inconsistent record ends the walk; an index without records visits nothing.
void walk_list_app(int fd, const std::function<bool(const char* path, uint32_t offset)>& visit);

// Removes `path`: a file or link, or a folder with everything in it, without
// following links and without a shell.  0, or -1 when something stays.
int remove_tree(const char* path);
