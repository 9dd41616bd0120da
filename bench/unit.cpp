#include "unit.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "dvdsim.h"
#include "util.h"

namespace bench {
namespace {

// Bump when the layout below changes, so that cached units are rebuilt.
constexpr int kLayoutVersion = 4;

constexpr long long MiB = 1024 * 1024;

// The name becomes parts/NAME.img, and device_path_of() forms the unit's device path from such a
// name.
struct Part {
    const char* name;
    long long size;
    bool ext4;  // formatted as an empty ext4 volume
};

// Sparse images: only what mke2fs writes takes room.
const Part kParts[] = {
    {"zeqdata", 4 * MiB, false},   {"logo", 16 * MiB, false},      {"boot", 16 * MiB, false},
    {"recovery", 16 * MiB, false}, {"uboot", 4 * MiB, false},      {"uboot_bak", 4 * MiB, false},
    {"secvm", 4 * MiB, false},     {"sml", 4 * MiB, false},        {"sml_bak", 4 * MiB, false},
    {"mobilevisor", 4 * MiB, false}, {"mvconfig", 4 * MiB, false}, {"l_ldsp", 4 * MiB, false},
    {"l_tgdsp", 4 * MiB, false},   {"l_modem", 16 * MiB, false},   {"pm_sys", 4 * MiB, false},
    {"wcnmodem", 8 * MiB, false},  {"l_fixnv1", 4 * MiB, false},   {"l_fixnv2", 4 * MiB, false},
    {"mmcblk0boot0", 4 * MiB, false}, {"mmcblk0boot1", 4 * MiB, false},
    {"system", 128 * MiB, true},   {"vendor", 64 * MiB, true},     {"userdata", 128 * MiB, true},
    {"cache", 64 * MiB, true},     {"oem", 64 * MiB, true},
};

// The five by-name volumes here are the entries of kParts marked ext4, so a volume added to one
// table usually belongs in the other too. The card on the last line has no image in kParts.
const char kFstab[] =
    "# Volume table of the simulated unit\n"
    "# <src> <mnt_point> <type> <mnt_flags> <fs_mgr_flags>\n"
    "/dev/block/platform/soc/soc:ap-ahb/20600000.sdio/by-name/system /system ext4 ro,barrier=1 wait\n"
    "/dev/block/platform/soc/soc:ap-ahb/20600000.sdio/by-name/vendor /vendor ext4 ro,barrier=1 wait\n"
    "/dev/block/platform/soc/soc:ap-ahb/20600000.sdio/by-name/oem /oem ext4 noatime,nosuid,nodev wait,check,formattable\n"
    "/dev/block/platform/soc/soc:ap-ahb/20600000.sdio/by-name/cache /cache ext4 noatime,nosuid,nodev wait,check,formattable\n"
    "/dev/block/platform/soc/soc:ap-ahb/20600000.sdio/by-name/userdata /data ext4 noatime,nosuid,nodev wait,check,formattable\n"
    "/dev/block/mmcblk1p1 /storage/sdcard0 vfat nosuid,nodev wait\n";

// Paths are regular expressions, and where several match, the later line counts. Special cases
// therefore follow the general ones, such as /system/bin/sh after /system(/.*)?.
const char kFileContexts[] =
    "/                       u:object_r:rootfs:s0\n"
    "/tmp(/.*)?              u:object_r:tmpfs:s0\n"
    "/cache(/.*)?            u:object_r:cache_file:s0\n"
    "/cache/recovery(/.*)?   u:object_r:cache_recovery_file:s0\n"
    "/data(/.*)?             u:object_r:system_data_file:s0\n"
    "/data/app(/.*)?         u:object_r:apk_data_file:s0\n"
    "/data/property(/.*)?    u:object_r:property_data_file:s0\n"
    "/data/media(/.*)?       u:object_r:media_rw_data_file:s0\n"
    "/oem(/.*)?              u:object_r:oemfs:s0\n"
    "/system(/.*)?           u:object_r:system_file:s0\n"
    "/system/bin/sh          u:object_r:shell_exec:s0\n"
    "/vendor(/.*)?           u:object_r:vendor_file:s0\n"
    "/storage(/.*)?          u:object_r:storage_file:s0\n"
    "/mnt(/.*)?              u:object_r:mnt_user_file:s0\n";

// A few lines in the manner of the device's kernel log.
const char kKmsg[] =
    "<6>[    0.000000] Booting Linux on physical CPU 0x0\n"
    "<6>[    0.000000] Linux version 4.4.83 (builder@bench) #1 SMP PREEMPT\n"
    "<5>[    1.204711] mmcblk0: mmc0:0001 8GTF4R 7.28 GiB\n"
    "<6>[    2.518300] init: starting service 'recovery'...\n";

// The FM tuner's driver module: only its load is recorded, never performed.
const char kFmModule[] = "\x7f" "ELF stand-in for the FM tuner's driver module (the bench records its load)\n";

// Stand-in programs of the unit record what they are called with (one
// argument a line) in DIR/peers/NAME/args, then behave as `behave` reads
// $d/behaviour (DIR/peers/NAME/behaviour).
std::string stand_in(const char* name, const char* about, const char* behave) {
    // `about` must end with a newline, since the assignment of d follows it directly; `behave` can
    // then use $d. The args file is overwritten by each call, so it holds the latest one only.
    return std::string("#!/system/bin/sh\n") + about + "d=/.bench/peers/" + name +
           "\n"
           "mkdir -p \"$d\"\n"
           "printf '%s\\n' \"$@\" > \"$d/args\"\n" +
           behave;
}

// An empty behaviour file leaves st empty after the read, and ${st:-0} turns that into 0 again.
const std::string kMkfsF2fs = stand_in(
    "mkfs.f2fs",
    "# Stand-in for mkfs.f2fs: exits with the status in its behaviour file (default 0).\n",
    "st=0\n"
    "[ -f \"$d/behaviour\" ] && read st < \"$d/behaviour\"\n"
    "exit \"${st:-0}\"\n");

// With the lines "-9", "5" and "abc" it prints abc, sleeps 5 seconds and then kills itself with
// signal 9. The extra test of $line in the loop prints a last line that lacks its newline.
const std::string kStressAppTest = stand_in(
    "stressapptest",
    "# Stand-in for the DDR test's stress program.  Its behaviour file: line 1 the\n"
    "# exit status (default 0; -SIGNAL ends it by that signal), line 2 a delay in\n"
    "# seconds before that (default 0), further lines printed at the start.\n",
    "st=0 delay=0\n"
    "if [ -f \"$d/behaviour\" ]; then\n"
    "  { read -r st; read -r delay\n"
    "    while IFS= read -r line || [ -n \"$line\" ]; do printf '%s\\n' \"$line\"; done\n"
    "  } < \"$d/behaviour\"\n"
    "fi\n"
    "sleep \"${delay:-0}\"\n"
    "case \"$st\" in -*) kill \"$st\" $$ ;; esac\n"
    "exit \"${st:-0}\"\n");

// Creates the parent folders as needed, so callers can list files without preparing each folder.
bool put(const std::string& path, const std::string& data, unsigned mode = 0644) {
    if (!make_dirs(dir_of(path)) || !write_file(path, data, mode)) {
        say("cannot write %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// An entry that already exists counts as success and is left as it is, whatever it points to, so a
// file placed earlier is not replaced by a link.
bool link_to(const std::string& target, const std::string& path) {
    if (symlink(target.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        say("cannot link %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// Only the contents are carried over; the mode is the one given, not the host file's.
bool copy_host_file(const std::string& from, const std::string& to, unsigned mode) {
    std::string data;
    if (!read_file(from, &data)) {
        say("cannot read %s (is scripts/setup done?): %s", from.c_str(), strerror(errno));
        return false;
    }
    return put(to, data, mode);
}

// The unit's tool box: static mksh as sh, busybox-static with its applets.
bool make_tools(const std::string& root) {
    // Real files are put in place first and the applet links after them, because link_to() keeps
    // what it finds.
    const std::string bin = root + "/system/bin";
    if (!copy_host_file("/bin/mksh-static", bin + "/sh", 0755) ||
        !copy_host_file("/bin/busybox", bin + "/busybox", 0755) ||
        !copy_host_file("/usr/sbin/mke2fs", root + "/sbin/mke2fs_static", 0755) ||
        !put(root + "/sbin/mkfs.f2fs", kMkfsF2fs, 0755) ||
        !put(bin + "/stressapptest", kStressAppTest, 0755))
        return false;
    // The applet list comes from busybox itself.
    int fds[2];
    // Runs the host's busybox with its output in a pipe and collects the list until end of file.
    if (pipe(fds) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execl("/bin/busybox", "busybox", "--list", static_cast<char*>(nullptr));
        // _exit rather than exit, so that the child does not flush stdio buffers inherited from
        // the parent.
        _exit(127);
    }
    // Without this close the parent would hold a write end itself, and the read loop would never
    // see end of file.
    close(fds[1]);
    std::string list;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) list.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // Reaps the child. Its status is not looked at: a failed exec yields an empty list, which the
    // minimum count below rejects.
    waitpid(pid, &status, 0);
    int applets = 0;
    for (const std::string& a : split(list, '\n')) {
        // sh and busybox are real files here, and linking busybox to itself would make a loop. A
        // name with a slash would not land directly in this folder.
        if (a.empty() || a == "sh" || a == "busybox" || a.find('/') != std::string::npos) continue;
        // The relative target resolves beside the link, so it holds wherever the unit's tree is
        // copied or mounted.
        if (!link_to("busybox", bin + "/" + a)) return false;
        ++applets;
    }
    if (applets < 50) {
        say("busybox --list gave only %d applets", applets);
        return false;
    }
    // The project's programs, bound read-only at /.bin at each run.
    return link_to("/.bin/updater", bin + "/updater") && link_to("/.bin/probe", bin + "/probe");
}

// Expects DIR/parts to exist, which build_pristine() sees to before calling this.
bool make_parts(const std::string& dir) {
    for (const Part& p : kParts) {
        std::string img = dir + "/parts/" + p.name + ".img";
        int fd = open(img.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // Extending an empty file this way sets its size without allocating blocks.
        if (fd < 0 || ftruncate(fd, p.size) != 0) {
            say("cannot make %s: %s", img.c_str(), strerror(errno));
            if (fd >= 0) close(fd);
            return false;
        }
        close(fd);
        // -F is needed because the target is a plain file, not a block device. No size is passed,
        // so mke2fs takes it from the image: 128 MiB at 4096 bytes a block makes 32768 blocks.
        if (p.ext4 &&
            run_host({"/usr/sbin/mke2fs", "-F", "-q", "-t", "ext4", "-b", "4096", img}, true) != 0) {
            say("mke2fs failed on %s", img.c_str());
            return false;
        }
    }
    return true;
}

// Fills DIR, which the caller has made, and stops at the first failure, leaving the partial tree
// for the caller to remove. The unit's /proc is an ordinary folder: a few entries are plain files,
// while self and mounts are links into /.proc.
bool build_pristine(const std::string& dir) {
    const std::string root = dir + "/root";
    // Mount points of each run, the unit's own folders, and the update root.
    for (const char* d :
         {"/.bench", "/.bin", "/.proc", "/usr", "/lib64", "/lib/modules", "/dev", "/etc",
          "/system/bin", "/sbin", "/sys/zeqver", "/proc/sys/kernel", "/res", "/storage/sdcard1",
          "/storage/sdcard0", "/data", "/cache", "/oem", "/vendor", "/mnt"}) {
        if (!make_dirs(root + d)) {
            say("cannot make %s%s: %s", root.c_str(), d, strerror(errno));
            return false;
        }
    }
    // The umask may strip bits when the folder is made (with 022, 01777 becomes 01755), so the
    // mode is set again explicitly.
    if (!make_dirs(root + "/tmp", 01777) || chmod((root + "/tmp").c_str(), 01777) != 0) return false;
    // These lie beside root/, not in it.
    for (const char* d : {"/parts", "/peers/mkfs.f2fs", "/peers/stressapptest", "/records/pmsg"})
        if (!make_dirs(dir + d)) return false;
    // The unit's users as the tool box names them (Android's built-in ids),
    // for the installers' "chown system:system".
    return put(root + "/etc/recovery.fstab", kFstab) &&
           put(root + "/etc/passwd", "root:x:0:0:root:/:/system/bin/sh\nsystem:x:1000:1000:system:/:/system/bin/sh\n") &&
           put(root + "/etc/group", "root:x:0:\nsystem:x:1000:\n") &&
           put(root + "/file_contexts", kFileContexts) &&
           put(root + "/sys/zeqver/muteAMP", "0\n") && put(root + "/sys/zeqver/reset8288", "0\n") &&
           put(root + "/proc/sys/kernel/hung_task_timeout_secs", "120\n") &&
           put(root + "/proc/gt9xx_config", "") &&
           put(root + "/res/DVDBOOT_7731.bin", dvd_standin_loader()) &&
           put(root + "/lib/modules/nxp685x_fm.ko", kFmModule) &&
           link_to("/.proc/self/mounts", root + "/proc/mounts") &&
           link_to("/.proc/self", root + "/proc/self") && put(dir + "/kmsg", kKmsg) &&
           make_tools(root) && make_parts(dir);
}

// The cache is keyed by the bench executable itself (a rebuilt bench may
// lay units out differently), the layout version and the host tools copied
// into the unit.
std::string cache_key() {
    // Each value is folded in as sum * 1000003 + v, wrapping modulo 2^64, so the order of files
    // and fields matters. Size and modification time stand for the contents, which are not read.
    unsigned long long sum = kLayoutVersion;
    for (const char* f : {"/proc/self/exe", "/bin/mksh-static", "/bin/busybox", "/usr/sbin/mke2fs"}) {
        struct stat st;
        // An empty key tells the caller that a tool is missing.
        if (stat(f, &st) != 0) return std::string();
        for (unsigned long long v : {static_cast<unsigned long long>(st.st_size),
                                     static_cast<unsigned long long>(st.st_mtim.tv_sec),
                                     static_cast<unsigned long long>(st.st_mtim.tv_nsec)})
            sum = sum * 1000003ULL + v;
    }
    char key[64];
    // The "unit-" prefix is also what pristine_unit() looks for when it clears out old units.
    snprintf(key, sizeof key, "unit-v%d-%016llx", kLayoutVersion, sum);
    return key;
}

std::string cache_base() {
    // build/bin/bench keeps it in build/bench-cache.
    std::string bin = self_dir();
    // A bench in /x/build/bin uses /x/build/bench-cache; one in /x/tools uses
    // /x/tools/bench-cache.
    bool in_bin = bin.size() >= 4 && bin.compare(bin.size() - 4, 4, "/bin") == 0;
    std::string base = (in_bin ? dir_of(bin) : bin) + "/bench-cache";
    // The folder may exist yet be read-only, hence the separate test for write access before
    // falling back to /var/tmp.
    if (make_dirs(base) && access(base.c_str(), W_OK) == 0) return base;
    base = "/var/tmp/headunit-bench-cache";
    return make_dirs(base) ? base : std::string();
}

// Returns the pristine unit, building it once (under a lock, so that
// parallel tests build it only once).
std::string pristine_unit() {
    std::string key = cache_key();
    if (key.empty()) {
        say("the unit's tools are missing (/bin/mksh-static, /bin/busybox, /usr/sbin/mke2fs): "
            "run scripts/setup");
        return std::string();
    }
    std::string base = cache_base();
    if (base.empty()) {
        say("no folder for the cached unit (beside the bench or in /var/tmp)");
        return std::string();
    }
    std::string path = base + "/" + key;
    // No lock is needed for this look: the final name appears only through the rename of a
    // finished tree, so a unit found here is complete.
    if (is_dir(path + "/root")) return path;
    int lock = open((base + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        say("cannot lock %s/lock: %s", base.c_str(), strerror(errno));
        if (lock >= 0) close(lock);
        return std::string();
    }
    // Checked again under the lock, because another process may have built the unit while this one
    // waited.
    if (!is_dir(path + "/root")) {
        // Units of older benches are of no further use.
        if (DIR* d = opendir(base.c_str())) {
            // The prefix also matches a ".new" tree left by an interrupted build. The lock file
            // does not match, so it survives the sweep.
            while (struct dirent* e = readdir(d))
                if (!strncmp(e->d_name, "unit-", 5)) remove_tree(base + "/" + e->d_name);
            closedir(d);
        }
        // Built beside its final place, so that the rename stays within one folder and publishes
        // the whole tree in one step.
        std::string tmp = path + ".new";
        remove_tree(tmp);
        if (!make_dirs(tmp) || !build_pristine(tmp) || rename(tmp.c_str(), path.c_str()) != 0) {
            say("cannot build the pristine unit in %s", tmp.c_str());
            remove_tree(tmp);
            // The empty path reports the failure, while the lock is still released on the common
            // way out.
            path.clear();
        }
    }
    // Closing the descriptor releases the flock.
    close(lock);
    return path;
}

std::string props_path(const std::string& dir) { return dir + "/props"; }

// A missing file is an empty store, not an error; other read failures return false.
bool read_props(const std::string& dir, std::vector<std::pair<std::string, std::string>>* out) {
    std::string text;
    out->clear();
    if (!read_file(props_path(dir), &text)) return errno == ENOENT;
    for (const std::string& line : split(text, '\n')) {
        size_t eq = line.find('=');
        // A line without '=' is skipped, and so disappears at the next write of the store.
        if (line.empty() || eq == std::string::npos) continue;
        // The first '=' ends the key, so "a=b=c" is key "a" with value "b=c". A key must therefore
        // contain no '=', and neither key nor value a newline.
        out->emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return true;
}

// Runs `change` on the store under its lock and, when it changed something,
// writes it back by rename.
template <typename F>
bool edit_props(const std::string& dir, F change) {
    // The lock is a file of its own because props is replaced by rename: a lock on props would
    // stay with the old file and not hold off those who open the new one.
    int lock = open((dir + "/props.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0) return false;
    bool ok = false;
    std::vector<std::pair<std::string, std::string>> kv;
    if (flock(lock, LOCK_EX) == 0 && read_props(dir, &kv)) {
        // false from `change` means there is nothing to write, which still counts as success.
        if (!change(&kv)) {
            close(lock);
            return true;
        }
        std::string text;
        for (const auto& p : kv) text += p.first + "=" + p.second + "\n";
        std::string tmp = dir + "/props.tmp." + std::to_string(getpid());
        // Readers that take no lock see either the old store or the new one in full, never a
        // half-written file.
        ok = write_file(tmp, text) && rename(tmp.c_str(), props_path(dir).c_str()) == 0;
        if (!ok) unlink(tmp.c_str());
    }
    close(lock);
    return ok;
}

}  // namespace

// "mmcblk0boot0" becomes /dev/block/mmcblk0boot0, while "boot" becomes the entry boot under
// kByName.
std::string device_path_of(const std::string& part_name) {
    if (part_name.rfind("mmcblk", 0) == 0) return "/dev/block/" + part_name;
    return std::string(kByName) + "/" + part_name;
}

bool is_unit(const std::string& dir) { return is_dir(dir + "/root") && is_dir(dir + "/parts"); }

// Accepts a folder that is absent or empty and refuses anything else, so an existing unit is not
// overwritten. Returns 0 or kBenchFailed, with a message said.
int unit_new(const std::string& dir) {
    if (exists(dir)) {
        DIR* d = opendir(dir.c_str());
        // If opendir fails, because the path is a file or unreadable, it counts as not empty and
        // is refused.
        bool empty = d != nullptr;
        while (d && empty)
            if (struct dirent* e = readdir(d)) {
                if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) empty = false;
            } else {
                break;
            }
        if (d) closedir(d);
        if (!empty) {
            say("%s exists and is not an empty folder", dir.c_str());
            return kBenchFailed;
        }
    }
    if (!make_dirs(dir_of(dir))) {
        say("cannot make %s: %s", dir_of(dir).c_str(), strerror(errno));
        return kBenchFailed;
    }
    std::string pristine = pristine_unit();
    if (pristine.empty()) return kBenchFailed;
    if (!copy_tree(pristine, dir)) {
        say("cannot copy the unit into %s: %s", dir.c_str(), strerror(errno));
        return kBenchFailed;
    }
    return 0;
}

// false covers both an absent key and an unreadable store; *value is then left unchanged.
bool props_get(const std::string& dir, const std::string& key, std::string* value) {
    std::vector<std::pair<std::string, std::string>> kv;
    if (!read_props(dir, &kv)) return false;
    for (const auto& p : kv)
        if (p.first == key) {
            *value = p.second;
            return true;
        }
    return false;
}

// Known keys keep their position and new ones go to the end. All pairs are applied under one lock
// and one rename, so a reader sees all of them or none.
bool props_set(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& set) {
    return edit_props(dir, [&](std::vector<std::pair<std::string, std::string>>* kv) {
        for (const auto& s : set) {
            auto it = std::find_if(kv->begin(), kv->end(),
                                   [&](const auto& p) { return p.first == s.first; });
            if (it != kv->end())
                it->second = s.second;
            else
                kv->push_back(s);
        }
        // Reports a change even when the values were the same, so the file is written each time.
        return true;
    });
}

// Removing an absent key succeeds without rewriting the file, as the unchanged size makes the
// lambda return false.
bool props_unset(const std::string& dir, const std::string& key) {
    return edit_props(dir, [&](std::vector<std::pair<std::string, std::string>>* kv) {
        size_t before = kv->size();
        kv->erase(std::remove_if(kv->begin(), kv->end(),
                                 [&](const auto& p) { return p.first == key; }),
                  kv->end());
        return kv->size() != before;
    });
}

}  // namespace bench
