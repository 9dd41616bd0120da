#include "launcher.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>

#include "dvdsim.h"
#include "fmsim.h"
#include "hdmisim.h"
#include "loops.h"
#include "mcusim.h"
#include "unit.h"
#include "util.h"

namespace bench {
namespace {

const char kUpdateRoot[] = "/storage/sdcard1";

// The DDR test's last act: its menu line rewritten with the result,
// "fmenu [N.]DDR test(OK|fail)" in English or Chinese.
bool ddr_result_line(const std::string& line, const Launch&) {
    const char kHead[] = "fmenu ";
    if (line.compare(0, sizeof kHead - 1, kHead) != 0) return false;
    size_t at = sizeof kHead - 1;
    size_t digits = line.find_first_not_of("0123456789", at);
    if (digits != std::string::npos && digits > at && line[digits] == '.') at = digits + 1;
    const std::string text = line.substr(at);
    for (const char* t : {"DDR test(OK)", "DDR test(fail)", "DDR 测试(完成)", "DDR 测试(失败)"})
        if (text == t) return true;
    return false;
}

// The snapshot builder's last line, which it leaves on screen for ever when
// the recovery version (the fifth argument, read as the program reads it)
// is 99 or less as an unsigned number.
bool make_updates_wait_line(const std::string& line, const Launch& l) {
    if (line != "make_updates ") return false;
    int version = 0;
    if (l.argv.size() > 4) sscanf(l.argv[4].c_str(), "%d", &version);
    return static_cast<unsigned>(version) <= 99;
}

// Paths that wait forever by design, recognised by what they leave; the
// bench then ends the program and says why.  A property is set as the path's
// last act.  A pipe line alone is not enough (the program might go on after
// it): it must stay the last line, with the program alive and silent, for
// kQuietSeconds.
constexpr double kQuietSeconds = 2.0;
struct Recogniser {
    const char* name;
    const char* prop_key;  // or null
    const char* prop_value;
    bool (*last_line)(const std::string& line, const Launch& l);  // or null
    const char* why;
};
const Recogniser kRecognisers[] = {
    {"reboot", "sys.powerctl", "reboot,recovery", nullptr,
     "asked for a reboot into recovery (sys.powerctl=reboot,recovery) and waits for it forever"},
    {"ddr test", nullptr, nullptr, ddr_result_line,
     "showed the DDR test's result and keeps it on screen forever"},
    {"make_updates", nullptr, nullptr, make_updates_wait_line,
     "made or refused the snapshot with a recovery version of 99 or less and waits forever"},
};

// Messages from the run's helper processes to the bench.
enum MsgKind : int { kInitPid = 1, kStarted = 2, kExited = 3, kSetupFailed = 4 };
struct Msg {
    int kind;
    int value;
};

void send(int fd, int kind, int value) {
    Msg m{kind, value};
    ssize_t ignored = write(fd, &m, sizeof m);
    (void)ignored;
}

[[noreturn]] void setup_failed(int status_fd, const char* what, const std::string& path) {
    say("cannot %s %s: %s", what, path.c_str(), strerror(errno));
    send(status_fd, kSetupFailed, 0);
    _exit(kBenchFailed);
}

// `from` bound read-only at `to`, which exists.
void bind_over_ro(int status_fd, const std::string& from, const std::string& to) {
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
        setup_failed(status_fd, "bind", from);
    if (mount(nullptr, to.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID, nullptr) != 0)
        setup_failed(status_fd, "make read-only", to);
}

void bind_ro(int status_fd, const std::string& from, const std::string& to) {
    if (!make_dirs(to)) setup_failed(status_fd, "make", to);
    bind_over_ro(status_fd, from, to);
}

// A file bound read-only over a file (made empty where there is none).
void bind_file_ro(int status_fd, const std::string& from, const std::string& to) {
    struct stat st;
    if (lstat(to.c_str(), &st) != 0) {
        int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) setup_failed(status_fd, "make", to);
        close(fd);
    }
    bind_over_ro(status_fd, from, to);
}

// Where the other build's programs sit in the unit (/.program-updater,
// /.program-probe), and the user-mode emulator that runs ARM ones (the
// host's, from /usr).
const char kProgramAt[] = "/.program-";
const char kQemu[] = "/usr/bin/qemu-arm-static";
// What of Debian's armhf runtime the host has under the /usr it lends the
// unit: hidden when an ARM program runs, which must start without it.
const char* const kArmhfFolders[] = {"/usr/lib/arm-linux-gnueabihf", "/usr/arm-linux-gnueabihf",
                                     "/usr/lib/gcc-cross"};

void make_node(int status_fd, const std::string& path, mode_t mode, dev_t dev) {
    if (!make_dirs(dir_of(path)) || mknod(path.c_str(), mode, dev) != 0)
        setup_failed(status_fd, "make the device node", path);
}

// The unit's /dev: a fresh tmpfs each run, so that no node of an earlier
// run's loop device (by now perhaps another unit's) is left behind.
void make_dev(int status_fd, const std::string& root, const std::vector<Loop>& loops,
              const std::string& mcu_tty, const std::string& dvd_tty,
              const std::string& i2c_socket) {
    std::string dev = root + "/dev";
    if (mount("tmpfs", dev.c_str(), "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=1m") != 0)
        setup_failed(status_fd, "mount a tmpfs on", dev);
    const struct {
        const char* name;
        unsigned major, minor;
    } chars[] = {{"null", 1, 3}, {"zero", 1, 5}, {"full", 1, 7},
                 {"random", 1, 8}, {"urandom", 1, 9}, {"tty", 5, 0}};
    for (const auto& c : chars)
        make_node(status_fd, dev + "/" + c.name, S_IFCHR | 0666, makedev(c.major, c.minor));
    // A simulated peer's serial port (its pseudo-terminal's slave) or bus
    // (its socket).
    const struct {
        const std::string& tty;  // or socket
        const char* node;
        const char* what;
    } ports[] = {{mcu_tty, "/ttyS0", "bind the MCU's port at"},
                 {dvd_tty, "/ttyS1", "bind the DVD controller's port at"},
                 {i2c_socket, "/i2c-0", "bind the I2C bus's socket at"}};
    for (const auto& port : ports) {
        if (port.tty.empty()) continue;
        std::string node = dev + port.node;
        if (!write_file(node, "", 0600) || mount(port.tty.c_str(), node.c_str(), nullptr, MS_BIND, nullptr) != 0)
            setup_failed(status_fd, port.what, node);
    }
    if (!make_dirs(root + kByName)) setup_failed(status_fd, "make", root + kByName);
    for (const Loop& l : loops) {
        std::string node = root + device_path_of(l.name);
        if (l.fd >= 0) {
            make_node(status_fd, node, S_IFBLK | 0600, l.rdev);
        } else {  // no loop devices: the image itself stands at the device path
            if (!make_dirs(dir_of(node)) || !write_file(node, "", 0600))
                setup_failed(status_fd, "make", node);
            if (mount(l.image.c_str(), node.c_str(), nullptr, MS_BIND, nullptr) != 0)
                setup_failed(status_fd, "bind", l.image);
        }
    }
}

struct FstabEntry {
    std::string device, mount_point, type, options;
    unsigned long flags = 0;
};

bool fstab_entry(const std::string& mount_point, FstabEntry* out) {
    std::string text;
    if (!read_file("/etc/recovery.fstab", &text)) return false;
    for (const std::string& line : split(text, '\n')) {
        std::vector<std::string> col;
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            size_t start = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
            if (i > start) col.push_back(line.substr(start, i - start));
        }
        if (col.size() < 4 || col[0][0] == '#' || col[1] != mount_point) continue;
        out->device = col[0];
        out->mount_point = col[1];
        out->type = col[2];
        const struct {
            const char* word;
            unsigned long flag;
        } known[] = {{"ro", MS_RDONLY},        {"nosuid", MS_NOSUID},   {"nodev", MS_NODEV},
                     {"noexec", MS_NOEXEC},    {"noatime", MS_NOATIME}, {"nodiratime", MS_NODIRATIME},
                     {"relatime", MS_RELATIME}, {"sync", MS_SYNCHRONOUS}, {"rw", 0}, {"defaults", 0}};
        for (const std::string& word : split(col[3], ',')) {
            bool flag = false;
            for (const auto& k : known)
                if (word == k.word) {
                    out->flags |= k.flag;
                    flag = true;
                }
            if (!flag && !word.empty()) out->options += (out->options.empty() ? "" : ",") + word;
        }
        return true;
    }
    return false;
}

void drop_caps(int status_fd) {
    for (int cap : {CAP_SYS_MODULE, CAP_SYS_BOOT})
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) setup_failed(status_fd, "drop", "a capability");
    struct __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2];
    if (syscall(SYS_capget, &head, data) != 0) setup_failed(status_fd, "read", "the capabilities");
    for (int cap : {CAP_SYS_MODULE, CAP_SYS_BOOT}) {
        __u32 bit = 1u << (cap % 32);
        data[cap / 32].effective &= ~bit;
        data[cap / 32].permitted &= ~bit;
        data[cap / 32].inheritable &= ~bit;
    }
    if (syscall(SYS_capset, &head, data) != 0) setup_failed(status_fd, "set", "the capabilities");
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
}

// Everything the run's processes need from the bench, decided before the
// first fork.
struct Plan {
    const Launch* l;
    std::string dir, root;
    std::vector<Loop> loops;
    bool plain = false;  // no loop devices
    int console = -1;    // run: the program's stdout and stderr
    int pipe_w = -1;     // run: the recovery pipe's write end
    int status_w = -1;
    std::vector<std::string> argv;  // as exec'd, argv[0] included
    std::string mcu_tty;            // the MCU simulator's pseudo-terminal, or empty
    bool arm = false;               // l->program is a 32-bit ARM executable
    // The other build's programs: name (updater, probe), the host path, and
    // for an ARM build the wrapper that the unit's PATH then finds.
    struct Program {
        std::string name, path, wrapper;
    };
    std::vector<Program> programs;
    std::string dvd_tty;            // the DVD controller simulator's, or empty
    std::string i2c_socket;         // the HDMI bridge simulator's socket, or empty
};

[[noreturn]] void exec_program(const Plan& p, int sync_r) {
    char go;
    if (read(sync_r, &go, 1) != 1) _exit(kBenchFailed);
    close(sync_r);
    // The bench's stderr, kept only to say why an exec failed.
    int err = fcntl(2, F_DUPFD_CLOEXEC, 100);
    if (p.l->run) {
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        int console = fcntl(p.console, F_DUPFD_CLOEXEC, 100);
        int pipe_w = fcntl(p.pipe_w, F_DUPFD_CLOEXEC, 100);
        if (null < 0 || console < 0 || pipe_w < 0 || dup2(null, 0) != 0 || dup2(console, 1) != 1 ||
            dup2(console, 2) != 2 || dup2(pipe_w, kPipeFd) != kPipeFd)
            _exit(kBenchFailed);
        syscall(SYS_close_range, 3, kPipeFd - 1, 0);
        syscall(SYS_close_range, kPipeFd + 1, ~0u, 4 /* CLOSE_RANGE_CLOEXEC */);
    } else {
        syscall(SYS_close_range, 3, ~0u, 4 /* CLOSE_RANGE_CLOEXEC */);
    }
    umask(022);
    for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    char* env[] = {const_cast<char*>("PATH=/sbin:/system/bin"), const_cast<char*>("TZ=UTC"), nullptr};
    std::vector<char*> args;
    for (const std::string& a : p.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string& cmd = p.argv[0];
    int e = ENOENT;
    if (cmd.find('/') != std::string::npos) {
        execve(cmd.c_str(), args.data(), env);
        e = errno;
    } else {
        for (const char* d : {"/sbin/", "/system/bin/"}) {
            execve((d + cmd).c_str(), args.data(), env);
            if (errno != ENOENT) e = errno;
        }
    }
    dprintf(err, "bench: cannot start %s in the unit: %s\n", cmd.c_str(), strerror(e));
    _exit(127);
}

// The unit's first process (pid 1 of its process namespace): finishes the
// mounts that belong inside the unit, starts the program and reports how it
// ended.  When it goes, the kernel ends every process left in the unit.
[[noreturn]] void unit_init(const Plan& p, int parent_alive) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Outside its parent's namespace getppid() says nothing; the parent's
    // end of this pipe tells whether it went before the line above.
    struct pollfd alive = {parent_alive, POLLIN, 0};
    if (poll(&alive, 1, 0) != 0) _exit(kBenchFailed);
    close(parent_alive);
    int st = p.status_w;
    std::string proc = p.root + "/.proc";
    if (!make_dirs(proc) || mount("proc", proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        setup_failed(st, "mount a procfs on", proc);
    if (chroot(p.root.c_str()) != 0 || chdir("/") != 0) setup_failed(st, "enter", p.root);
    if (!p.plain)
        for (const std::string& m : p.l->mounted) {
            if (m == "root") continue;
            FstabEntry e;
            if (!fstab_entry(m, &e)) {
                errno = ENOENT;
                setup_failed(st, "find in /etc/recovery.fstab the volume", m);
            }
            if (!make_dirs(e.mount_point)) setup_failed(st, "make", e.mount_point);
            if (mount(e.device.c_str(), e.mount_point.c_str(), e.type.c_str(), e.flags,
                      e.options.empty() ? nullptr : e.options.c_str()) != 0)
                setup_failed(st, "mount", e.device + " at " + e.mount_point);
        }
    drop_caps(st);
    int sync[2];
    if (pipe2(sync, O_CLOEXEC) != 0) setup_failed(st, "make", "a pipe");
    pid_t child = fork();
    if (child < 0) setup_failed(st, "fork", "the program");
    if (child == 0) {
        close(sync[1]);
        exec_program(p, sync[0]);
    }
    close(sync[0]);
    // The program finds its own open files through /proc/<pid>.
    std::string link = "/proc/" + std::to_string(child);
    unlink(link.c_str());
    if (symlink(("/.proc/" + std::to_string(child)).c_str(), link.c_str()) != 0) {
        kill(child, SIGKILL);
        setup_failed(st, "make", link);
    }
    send(st, kStarted, child);
    if (write(sync[1], "g", 1) != 1) _exit(kBenchFailed);
    close(sync[1]);
    int status = 0;
    for (;;) {
        pid_t w = waitpid(-1, &status, 0);
        if (w == child) break;
        if (w < 0 && errno != EINTR) break;
    }
    unlink(link.c_str());
    send(st, kExited, status);
    _exit(0);
}

// The run's first helper: enters new mount and process namespaces, makes
// the mounts that need host paths and starts the unit's first process.
[[noreturn]] void unit_mounts(const Plan& p, pid_t bench_pid) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != bench_pid) _exit(kBenchFailed);  // the bench went before the line above
    int st = p.status_w;
    if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) setup_failed(st, "enter", "new namespaces");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        setup_failed(st, "make private", "the mount tree");
    const std::string& root = p.root;
    make_dev(st, root, p.loops, p.mcu_tty, p.dvd_tty, p.i2c_socket);
    // Debian's shared libraries for updater and mke2fs; the unit's own /lib
    // (its modules) stays its own, only the multiarch folders come in.
    bind_ro(st, "/usr", root + "/usr");
    if (is_dir("/lib64")) bind_ro(st, "/lib64", root + "/lib64");
    glob_t g;
    if (glob("/lib/*-linux-gnu*", GLOB_ONLYDIR, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i)
            if (!p.arm || strcmp(g.gl_pathv[i], "/lib/arm-linux-gnueabihf") != 0)
                bind_ro(st, g.gl_pathv[i], root + g.gl_pathv[i]);
        globfree(&g);
    }
    std::string bench_at = root + "/.bench";
    if (!make_dirs(bench_at) || mount(p.dir.c_str(), bench_at.c_str(), nullptr, MS_BIND, nullptr) != 0)
        setup_failed(st, "bind the unit at", bench_at);
    bind_ro(st, self_dir(), root + "/.bin");
    if (!p.programs.empty()) {
        // The unit's updater and probe (/system/bin/NAME links to
        // /.bin/NAME) become the other build's, or for an ARM one wrappers
        // that start them through the emulator.
        for (const Plan::Program& prog : p.programs) {
            struct stat own;
            // A bench beside no probe of its own has no probe to replace.
            if (prog.name != "updater" && lstat((root + "/.bin/" + prog.name).c_str(), &own) != 0) continue;
            bind_file_ro(st, prog.path, root + kProgramAt + prog.name);
            bind_file_ro(st, p.arm ? prog.wrapper : prog.path, root + "/.bin/" + prog.name);
        }
        if (p.arm)
            for (const char* f : kArmhfFolders)
                if (is_dir(root + f) &&
                    mount("tmpfs", (root + f).c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "size=4k") != 0)
                    setup_failed(st, "hide", f);
    }
    for (const std::string& m : p.l->mounted) {
        if (m != "root") continue;
        std::string at = root + kUpdateRoot;
        if (!make_dirs(at)) setup_failed(st, "make", at);
        if (p.l->root_device.empty()) {
            if (mount(at.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
                setup_failed(st, "mount the update root at", at);
        } else {
            // An overlay with the folder as its only writable layer shows the
            // chosen device name in /proc/mounts and keeps writes in the folder.
            std::string lower = p.dir + "/.overlay/lower", work = p.dir + "/.overlay/work";
            if (!make_dirs(lower) || !make_dirs(work)) setup_failed(st, "make", lower);
            std::string opts = "lowerdir=" + lower + ",upperdir=" + at + ",workdir=" + work;
            if (mount(p.l->root_device.c_str(), at.c_str(), "overlay", 0, opts.c_str()) != 0)
                setup_failed(st, "mount the update root as", p.l->root_device);
        }
    }
    int alive[2];
    if (pipe2(alive, O_CLOEXEC) != 0) setup_failed(st, "make", "a pipe");
    pid_t init = fork();
    if (init < 0) setup_failed(st, "fork", "the unit");
    if (init == 0) {
        close(alive[1]);
        unit_init(p, alive[0]);
    }
    close(alive[0]);
    send(st, kInitPid, init);
    int status;
    while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(0);
}

bool valid_mounted(const std::vector<std::string>& list) {
    for (const std::string& m : list) {
        if (m == "root") continue;
        if (m.empty() || m[0] != '/' || m.find("..") != std::string::npos) {
            say("--mounted: %s is not the update root (root) or a volume's mount point", m.c_str());
            return false;
        }
    }
    return true;
}

bool props_match(const std::string& dir, const Recogniser& r) {
    std::string v;
    return r.prop_key != nullptr && props_get(dir, r.prop_key, &v) && v == r.prop_value;
}

// Whether PATH is a program the unit can run in place of updater: a
// regular executable file, either a host one or a 32-bit ARM ELF (then *arm).
bool program_kind(const std::string& path, bool* arm) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0) {
        say("--program %s is not an executable file", path.c_str());
        return false;
    }
    unsigned char head[20] = {};
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? read(fd, head, sizeof(head)) : -1;
    if (fd >= 0) close(fd);
    const unsigned kEmArm = 40;
    *arm = n == static_cast<ssize_t>(sizeof(head)) && memcmp(head, "\177ELF", 4) == 0 && head[4] == 1 &&
           head[5] == 1 && (head[18] | head[19] << 8) == kEmArm;
    return true;
}

}  // namespace

int launch(const Launch& l) {
    Plan p;
    p.l = &l;
    p.dir = real_path(l.dir);
    if (p.dir.empty() || !is_unit(p.dir)) {
        say("%s is not a unit (make one with: bench new DIR)", l.dir.c_str());
        return kBenchFailed;
    }
    p.root = p.dir + "/root";
    if (!valid_mounted(l.mounted)) return kBenchFailed;
    if (!l.root_device.empty() && p.dir.find_first_of(",:") != std::string::npos) {
        say("--root-device: the unit's path %s holds a comma or a colon, which the overlay's "
            "options cannot carry", p.dir.c_str());
        return kBenchFailed;
    }
    if (geteuid() != 0) {
        say("run and exec need root (mount and process namespaces, chroot, device nodes)");
        return kBenchFailed;
    }
    if (!l.program.empty()) {
        if (!program_kind(l.program, &p.arm)) return kBenchFailed;
        if (p.arm && access(kQemu, X_OK) != 0) {
            say("--program %s is an ARM executable, and %s (qemu-user-static) is missing",
                l.program.c_str(), kQemu);
            return kBenchFailed;
        }
        p.programs.push_back({"updater", l.program, ""});
        // The same build's probe comes along when it lies beside it.
        std::string probe = dir_of(l.program) + "/probe";
        bool probe_arm = false;
        if (access(probe.c_str(), X_OK) == 0 && program_kind(probe, &probe_arm) && probe_arm == p.arm)
            p.programs.push_back({"probe", probe, ""});
        if (p.arm)
            for (Plan::Program& prog : p.programs) {
                prog.wrapper = p.dir + "/program-" + prog.name;
                std::string text = std::string("#!/system/bin/sh\n# ") + prog.name +
                                   " of the ARM build, run by the emulator\nexec " + kQemu + " -0 \"$0\" " +
                                   kProgramAt + prog.name + " \"$@\"\n";
                if (!write_file(prog.wrapper, text, 0755)) {
                    say("cannot write %s", prog.wrapper.c_str());
                    return kBenchFailed;
                }
            }
    }
    if (l.run) {
        std::string updater = l.program.empty() ? self_dir() + "/updater" : l.program;
        if (access(updater.c_str(), X_OK) != 0) {
            say("updater is not built (no %s)", updater.c_str());
            return kBenchFailed;
        }
        if (p.arm) {
            // Called explicitly, with nothing of armhf in the unit: the
            // executable has to start on its own, as on the unit.
            for (std::string a : {std::string(kQemu), std::string("-0"), std::string("/system/bin/updater"),
                                  std::string(kProgramAt) + "updater"})
                p.argv.push_back(a);
        } else {
            p.argv.push_back("/system/bin/updater");
        }
    }
    for (const std::string& a : l.argv) p.argv.push_back(a);
    if (p.argv.empty()) {
        say("no command given");
        return kBenchFailed;
    }
    signal(SIGPIPE, SIG_IGN);

    // One run at a time per unit: two would mount the same volumes twice.
    int lock = open((p.dir + "/run.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        say("cannot lock %s/run.lock: %s", p.dir.c_str(), strerror(errno));
        return kBenchFailed;
    }
    // BENCH_PLAIN=1 makes the bench behave as on a host without loop
    // devices, so that the fallback can be tried where they exist.
    const char* force_plain = getenv("BENCH_PLAIN");
    p.plain = (force_plain && !strcmp(force_plain, "1")) || !loops_available();
    if (p.plain)
        say("no loop devices on this host: partitions are plain files at their device paths and "
            "volumes are not mounted; tests that need block devices are skipped");
    if (!loops_attach(p.dir, p.plain, &p.loops)) return kBenchFailed;
    McuSim mcu;
    if (!l.mcu.empty()) {
        if (!mcu.open(l.mcu, p.dir + "/peers/mcu")) {
            loops_release(&p.loops);
            return kBenchFailed;
        }
        p.mcu_tty = mcu.slave_path();
    }
    DvdSim dvd;
    if (!l.dvd.empty()) {
        if (!dvd.open(l.dvd, p.dir + "/peers/dvd", p.root)) {
            loops_release(&p.loops);
            return kBenchFailed;
        }
        p.dvd_tty = dvd.slave_path();
    } else if (!dvd_reset_line_plain(p.root)) {
        loops_release(&p.loops);
        return kBenchFailed;
    }
    HdmiSim hdmi;
    if (!l.hdmi.empty()) {
        if (!hdmi.open(l.hdmi, p.dir + "/peers/hdmi")) {
            loops_release(&p.loops);
            return kBenchFailed;
        }
        p.i2c_socket = hdmi.socket_path();
    }
    // The module loader reads the FM tuner's behaviour file at each load; a
    // run without --fm leaves none behind.
    FmSim fm;
    bool fm_ready = l.fm.empty() ? fm_clear_behaviour(p.dir) : fm.open(l.fm, p.dir);
    if (!fm_ready) {
        if (l.fm.empty()) say("cannot remove %s/peers/fm/behaviour: %s", p.dir.c_str(), strerror(errno));
        loops_release(&p.loops);
        return kBenchFailed;
    }

    int pipe_fds[2] = {-1, -1}, status_fds[2], notify = -1;
    if (l.run) {
        // A reboot request does not outlive the boot it was made in.
        for (const Recogniser& r : kRecognisers)
            if (r.prop_key != nullptr) props_unset(p.dir, r.prop_key);
        p.console = open((p.dir + "/console.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (p.console < 0 || pipe2(pipe_fds, O_CLOEXEC) != 0) {
            say("cannot open %s/console.log: %s", p.dir.c_str(), strerror(errno));
            loops_release(&p.loops);
            return kBenchFailed;
        }
        p.pipe_w = pipe_fds[1];
        notify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (notify >= 0) inotify_add_watch(notify, p.dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    if (pipe2(status_fds, O_CLOEXEC) != 0) {
        loops_release(&p.loops);
        return kBenchFailed;
    }
    p.status_w = status_fds[1];

    pid_t bench_pid = getpid();
    pid_t helper = fork();
    if (helper < 0) {
        say("cannot fork: %s", strerror(errno));
        loops_release(&p.loops);
        return kBenchFailed;
    }
    if (helper == 0) {
        close(status_fds[0]);
        if (pipe_fds[0] >= 0) close(pipe_fds[0]);
        unit_mounts(p, bench_pid);
    }
    close(status_fds[1]);
    // Started after the fork: the helper must not inherit a running thread.
    if (!l.mcu.empty()) mcu.start();
    if (!l.dvd.empty()) dvd.start();
    if (!l.hdmi.empty()) hdmi.start();
    // The helper's mount namespace holds the unit's /dev, where the tuner's
    // node appears.
    if (!l.fm.empty()) fm.start(helper, p.root);
    if (p.pipe_w >= 0) close(p.pipe_w);
    if (p.console >= 0) close(p.console);

    pid_t init = -1;
    bool started = false, exited = false, setup_bad = false, status_eof = false;
    bool pipe_eof = pipe_fds[0] < 0;
    int status = 0;
    const Recogniser* ended_by = nullptr;
    bool timed_out = false;
    double deadline = now_s() + l.timeout;
    auto end_unit = [&]() {
        if (init > 0) kill(init, SIGKILL);
        kill(helper, SIGKILL);
    };
    // The pipe's last complete line, what follows it, and when the pipe
    // last spoke; a line recogniser that matches it waits for the quiet.
    std::string last_line, partial;
    double last_output = now_s();
    const Recogniser* line_match = nullptr;
    while (!(status_eof && pipe_eof)) {
        double now = now_s();
        if (!timed_out && !ended_by && now >= deadline) {
            timed_out = true;
            end_unit();
        }
        double quiet_end = last_output + kQuietSeconds;
        if (!timed_out && !ended_by && !exited && line_match && now >= quiet_end) {
            ended_by = line_match;
            end_unit();
        }
        double wait = timed_out || ended_by ? 0.2 : deadline - now;
        if (!timed_out && !ended_by && line_match && quiet_end - now < wait) wait = quiet_end - now;
        if (wait < 0) wait = 0;
        struct pollfd fds[3];
        int n = 0;
        int i_status = -1, i_pipe = -1, i_notify = -1;
        if (!status_eof) fds[i_status = n++] = {status_fds[0], POLLIN, 0};
        if (!pipe_eof) fds[i_pipe = n++] = {pipe_fds[0], POLLIN, 0};
        if (notify >= 0 && !ended_by) fds[i_notify = n++] = {notify, POLLIN, 0};
        int r = poll(fds, static_cast<nfds_t>(n), static_cast<int>(wait * 1000) + 1);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        if (i_status >= 0 && fds[i_status].revents) {
            Msg m;
            ssize_t got = read(status_fds[0], &m, sizeof m);
            if (got <= 0) {
                status_eof = true;
            } else if (got == sizeof m) {
                if (m.kind == kInitPid) {
                    init = m.value;
                    if (timed_out || ended_by) end_unit();  // ended while it was starting
                }
                if (m.kind == kStarted) started = true;
                if (m.kind == kExited) exited = true, status = m.value;
                if (m.kind == kSetupFailed) setup_bad = true;
                // Nobody but the unit's processes may write the pipe; once
                // the program is gone, so are they.
            }
        }
        if (i_pipe >= 0 && fds[i_pipe].revents) {
            char buf[4096];
            ssize_t got = read(pipe_fds[0], buf, sizeof buf);
            if (got <= 0) {
                pipe_eof = true;
            } else {
                // Forwarded as received.
                ssize_t ignored = write(1, buf, static_cast<size_t>(got));
                (void)ignored;
                last_output = now_s();
                partial.append(buf, static_cast<size_t>(got));
                size_t nl = partial.rfind('\n');
                if (nl != std::string::npos) {
                    // `partial` starts at a line's start.
                    size_t prev = nl == 0 ? std::string::npos : partial.rfind('\n', nl - 1);
                    size_t start = prev == std::string::npos ? 0 : prev + 1;
                    last_line = partial.substr(start, nl - start);
                    partial.erase(0, nl + 1);
                }
                line_match = nullptr;
                if (partial.empty())
                    for (const Recogniser& rec : kRecognisers)
                        if (rec.last_line && rec.last_line(last_line, l)) line_match = &rec;
            }
        }
        if (i_notify >= 0 && fds[i_notify].revents) {
            char buf[4096];
            while (read(notify, buf, sizeof buf) > 0) {
            }
            for (const Recogniser& rec : kRecognisers)
                if (!ended_by && !exited && props_match(p.dir, rec)) {
                    ended_by = &rec;
                    end_unit();
                }
        }
    }
    mcu.stop();
    dvd.stop();
    hdmi.stop();
    fm.stop();
    if (pipe_fds[0] >= 0) close(pipe_fds[0]);
    close(status_fds[0]);
    if (notify >= 0) close(notify);
    int helper_status;
    while (waitpid(helper, &helper_status, 0) < 0 && errno == EINTR) {
    }
    bool released = loops_release(&p.loops);
    // Links of a program that was ended from outside.
    if (DIR* d = opendir((p.root + "/proc").c_str())) {
        while (struct dirent* e = readdir(d))
            if (e->d_type == DT_LNK && strspn(e->d_name, "0123456789") == strlen(e->d_name))
                unlinkat(dirfd(d), e->d_name, 0);
        closedir(d);
    }
    close(lock);

    int result;
    if (timed_out && !exited) {
        say("time-out after %g s: ended the program and the unit's processes (pid %d)", l.timeout, init);
        result = 124;
    } else if (ended_by && !exited) {
        say("ended (%s): the program %s; ended it and the unit's processes (pid %d)", ended_by->name,
            ended_by->why, init);
        result = 125;
    } else if (!started || setup_bad || !exited) {
        if (!setup_bad) say("the run ended before the program reported its end");
        result = kBenchFailed;
    } else if (WIFSIGNALED(status)) {
        say("the program was killed by signal %d (%s)", WTERMSIG(status), strsignal(WTERMSIG(status)));
        result = 128 + WTERMSIG(status);
    } else {
        result = WEXITSTATUS(status);
    }
    if (!released && result == 0) result = kBenchFailed;
    return result;
}

}  // namespace bench
