// SELinux file contexts and labels.
//
// Built on Debian's libselinux (selabel_* lookups over the unit's
// /file_contexts).  The host kernel has no SELinux, so the bench flavour of
// the label setters records the label (as the extended attribute
// "user.bench.selinux") instead of setting it.
#pragma once

#include <selinux/label.h>
#include <selinux/selinux.h>

// Android's libselinux additions.
struct selabel_handle* selinux_android_file_context_handle();
// The same over another contexts file (null when it cannot be loaded).
struct selabel_handle* file_context_handle_at(const char* path);
void selinux_android_set_sehandle(const struct selabel_handle* handle);
#define SELINUX_ANDROID_RESTORECON_NOCHANGE 1
#define SELINUX_ANDROID_RESTORECON_VERBOSE 2
#define SELINUX_ANDROID_RESTORECON_RECURSE 4
#define SELINUX_ANDROID_RESTORECON_FORCE 8
int selinux_android_restorecon(const char* file, unsigned int flags);

// Label setters; route all label writes through these.
int platform_setfscreatecon(const char* context);
int platform_setfilecon(const char* path, const char* context);
int platform_lsetfilecon(const char* path, const char* context);
// The label of `path` itself (a link is not followed): its length, with a
// new text in *context for freecon(); -1 with errno, ENODATA when the file
// has none and ENOTSUP when its volume keeps none.
int platform_lgetfilecon(const char* path, char** context);
