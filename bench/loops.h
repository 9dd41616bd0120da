// Loop block devices for a unit's partition images.  Each is attached with
// LO_FLAGS_AUTOCLEAR, so it detaches by itself once the last user (the
// bench's descriptor, the run's mounts) is gone, even when the bench is
// killed.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

struct Loop {
    std::string name;   // partition name, e.g. "system"
    std::string image;  // DIR/parts/NAME.img, resolved
    int fd = -1;        // the loop device, open; -1 in the plain-file fallback
    int number = -1;
    dev_t rdev = 0;
};

// True when this host can attach loop devices.
bool loops_available();
// Attaches every DIR/parts/*.img.  With `plain` set no loop devices are
// used (fallback): only names and image paths are filled in.
bool loops_attach(const std::string& dir, bool plain, std::vector<Loop>* loops);
// Closes the bench's descriptors and waits until the kernel has detached
// each device (bounded); false when one is still attached.
bool loops_release(std::vector<Loop>* loops);

}  // namespace bench
