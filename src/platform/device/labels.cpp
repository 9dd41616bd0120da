// Device flavour: libselinux's own calls.
#include "platform/selinux.h"

// A null context puts new files back on the policy's default labelling.
int platform_setfscreatecon(const char* context) {
    return setfscreatecon(context);
}

// Follows a symbolic link and labels its target.
int platform_setfilecon(const char* path, const char* context) {
    return setfilecon(path, context);
}

// Labels a link itself, as the restorecon walk needs.
int platform_lsetfilecon(const char* path, const char* context) {
    return lsetfilecon(path, context);
}

int platform_lgetfilecon(const char* path, char** context) {
    return lgetfilecon(path, context);
}
