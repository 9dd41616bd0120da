// Temporary: declarations of services that land from the other branches.
// Removed once they are merged.
#pragma once

#include <stdio.h>
#include <stdint.h>
#include <sys/types.h>
#include <selinux/label.h>
#include "platform/fs_mgr.h"

extern const char* USB_PATCH;
extern unsigned char has_cache;
extern struct selabel_handle* sehandle;

// The attribute makes the compiler check the arguments from the second on against the printf-style
// string in the first.
void print_msg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

struct fstab_rec* volume_for_path(const char* path);
int ensure_path_mounted(const char* path);
int ensure_path_unmounted(const char* path);

// With stripFileName true the last part of path is taken as a file name and not created;
// SetPersistProperty uses this to make just the parent directories.
int dirCreateHierarchy(const char* path, int mode, const struct utimbuf* timestamp, bool stripFileName,
                       struct selabel_handle* sehnd);
FILE* fopen_path(const char* path, const char* mode);

class MemMapping {
  public:
    ~MemMapping();
    bool MapFile(const std::string& fn);
    unsigned char* addr;
    size_t length;
};

uint64_t get_block_device_size(int fd);
int64_t get_file_size(int fd);
int wipe_block_device(int fd, uint64_t len);
