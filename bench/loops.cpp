/*
 * Binds a unit's partition images to loop devices and later gives them back. loops_attach lists
 * the .img files of DIR/parts in name order and, unless plain files are wanted, lets attach_one
 * claim a free device for each; the descriptor kept in the Loop holds that device. loops_release
 * closes these descriptors and polls sysfs until the recorded device numbers no longer show our
 * images. A failure half-way through attaching runs the same release over what was attached so
 * far.
 */
#include "loops.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "util.h"

namespace bench {
namespace {

// Returns the open device bound to `image`, or -1 with errno left for the caller's message.
int attach_one(int control, int image, const std::string& path) {
    for (int attempt = 0; attempt < 400; ++attempt) {
        // Parallel runs are all offered the same lowest free device; the
        // losers back off a little at random and ask again.
        if (attempt > 0)
            usleep(static_cast<useconds_t>(200 + random() % (attempt < 20 ? 2000 : 20000)));
        // This only names a free device and reserves nothing. The claim is made by the configure
        // call below, so losing a race shows up there as EBUSY.
        int n = ioctl(control, LOOP_CTL_GET_FREE);
        if (n < 0) return -1;
        std::string node = "/dev/loop" + std::to_string(n);
        int fd = -1;
        // devtmpfs makes the node of a new device; give it a moment.
        for (int i = 0; i < 100 && fd < 0; ++i) {
            fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT) usleep(1000);
            else break;
        }
        if (fd < 0) return -1;
        struct loop_config cfg;
        // Zero offset and size limit map the whole file, and the last byte of the name stays a
        // terminator after strncpy.
        memset(&cfg, 0, sizeof cfg);
        cfg.fd = static_cast<unsigned>(image);
        cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        strncpy(reinterpret_cast<char*>(cfg.info.lo_file_name), path.c_str(), LO_NAME_SIZE - 1);
        if (ioctl(fd, LOOP_CONFIGURE, &cfg) == 0) return fd;
        if (errno == EBUSY) {  // another process took it first
            close(fd);
            continue;
        }
        if (errno == EINVAL || errno == ENOTTY) {  // kernels before 5.8
            // The older way takes two steps. If the flags cannot be set, the binding is undone,
            // since without autoclear it would outlive the close.
            if (ioctl(fd, LOOP_SET_FD, image) == 0) {
                struct loop_info64 info = cfg.info;
                if (ioctl(fd, LOOP_SET_STATUS64, &info) == 0) return fd;
                ioctl(fd, LOOP_CLR_FD, 0);
            } else if (errno == EBUSY) {
                close(fd);
                continue;
            }
        }
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    errno = EBUSY;
    return -1;
}

// The backing file the kernel reports for loopN, empty when it is free.
std::string backing_file(int number) {
    std::string text;
    // The kernel shows this file only while the device is bound, so a failed read means free.
    if (!read_file("/sys/block/loop" + std::to_string(number) + "/loop/backing_file", &text))
        return std::string();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace

bool loops_available() {
    int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) return false;
    bool ok = ioctl(control, LOOP_CTL_GET_FREE) >= 0;
    close(control);
    return ok;
}

bool loops_attach(const std::string& dir, bool plain, std::vector<Loop>* loops) {
    loops->clear();
    std::string parts = dir + "/parts";
    DIR* d = opendir(parts.c_str());
    if (!d) {
        say("cannot open %s: %s", parts.c_str(), strerror(errno));
        return false;
    }
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // "system.img" gives the partition "system"; a file called just ".img" is skipped.
        if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".img") != 0) continue;
        Loop l;
        l.name = name.substr(0, name.size() - 4);
        // loops_release compares this text with the path the kernel reports, so it must be the
        // resolved one.
        l.image = real_path(parts + "/" + name);
        loops->push_back(l);
    }
    closedir(d);
    std::sort(loops->begin(), loops->end(),
              [](const Loop& a, const Loop& b) { return a.name < b.name; });
    // Descriptor and number stay -1 here, which makes loops_release pass over these entries.
    if (plain) return true;
    int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        say("cannot open /dev/loop-control: %s", strerror(errno));
        return false;
    }
    // The process number keeps runs started in the same second from backing off in step.
    srandom(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
    bool ok = true;
    for (Loop& l : *loops) {
        int image = open(l.image.c_str(), O_RDWR | O_CLOEXEC);
        if (image < 0) {
            say("cannot open %s: %s", l.image.c_str(), strerror(errno));
            ok = false;
            break;
        }
        l.fd = attach_one(control, image, l.image);
        // Saved because close may overwrite errno before the message is made.
        int e = errno;
        close(image);  // the loop device holds its own reference
        struct stat st;
        if (l.fd < 0 || fstat(l.fd, &st) != 0) {
            say("cannot attach %s to a loop device: %s", l.image.c_str(), strerror(e));
            ok = false;
            break;
        }
        l.rdev = st.st_rdev;
        l.number = static_cast<int>(minor(st.st_rdev));
    }
    close(control);
    if (!ok) loops_release(loops);
    return ok;
}

// Number and image outlive the close because the wait below needs both.
bool loops_release(std::vector<Loop>* loops) {
    for (Loop& l : *loops)
        if (l.fd >= 0) {
            close(l.fd);
            l.fd = -1;
        }
    // Autoclear happens on the last close, which the kernel may finish a
    // little later; a device that another unit took over meanwhile shows
    // another backing file and counts as ours released.
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        bool all = true;
        for (const Loop& l : *loops)
            if (l.number >= 0 && backing_file(l.number) == l.image) all = false;
        if (all) return true;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Whole seconds are compared, so the wait ends between 10 and 11 seconds after the start.
        if (now.tv_sec - start.tv_sec > 10) break;
        usleep(2000);
    }
    for (const Loop& l : *loops)
        if (l.number >= 0 && backing_file(l.number) == l.image)
            say("loop%d (%s) is still attached", l.number, l.name.c_str());
    return false;
}

}  // namespace bench
