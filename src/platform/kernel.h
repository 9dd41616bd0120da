// Kernel services the bench must never pass to the host kernel: module
// loading, the kernel log, the persistent message store.  The bench flavour
// records requests under /.bench/records (see bench/bench_paths.h).
#pragma once

#include <stddef.h>
#include <sys/types.h>

// finit_module(2).
int platform_finit_module(int fd, const char* params, int flags);
// klogctl(3).
int platform_klogctl(int type, char* buf, int len);
// Android's persistent message store: stores `buf` as the file `filename`
// with the given log buffer id and priority.  Returns the bytes written or a
// negative errno.
ssize_t platform_pmsg_file_write(int log_id, int prio, const char* filename, const char* buf,
                                 size_t len);
