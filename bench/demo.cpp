/*
 * Builds a throwaway unit in a temporary folder, runs the updater on it twice and prints what each
 * run would have put on the screen. demo() prepares the unit first: properties, the /oem image,
 * then the files of the update root. Each pass then goes through run_pass, which starts this same
 * executable as a child and gathers its two output streams into a Pass, and show_screen, which
 * turns that Pass into text. Both passes work on the same unit folder, which must exist until the
 * second screen is printed, because show_screen may read the console log in it.
 */
#include "demo.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "unit.h"
#include "util.h"

namespace bench {
namespace {

// A path as seen inside the unit: sample_content puts it below the unit's root folder, while
// run_pass hands it to the updater bare.
const char kRootFolder[] = "/storage/sdcard1";

// A small 24-bit BMP (bottom-up rows, each padded to four bytes).
std::string sample_bmp(int w, int h) {
    // Rounds the row up to a multiple of four: w = 5 gives 15 bytes of pixels and a row of 16, w =
    // 64 gives exactly 192.
    int row = (w * 3 + 3) & ~3;
    int size = 54 + row * h;
    std::string b(static_cast<size_t>(size), '\0');
    auto u16 = [&](int at, int v) {
        b[at] = static_cast<char>(v & 0xff);
        b[at + 1] = static_cast<char>((v >> 8) & 0xff);
    };
    // BMP fields are little-endian, so the low half goes first.
    auto u32 = [&](int at, int v) {
        u16(at, v & 0xffff);
        u16(at + 2, (v >> 16) & 0xffff);
    };
    b[0] = 'B';
    b[1] = 'M';
    u32(2, size);
    // Pixels start after the 14-byte file header and the 40-byte info header. Header fields not
    // set here stay zero from the string's fill.
    u32(10, 54);
    u32(14, 40);
    u32(18, w);
    u32(22, h);
    u16(26, 1);
    u16(28, 24);
    u32(34, row * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            size_t p = static_cast<size_t>(54 + y * row + x * 3);
            // Bytes are in blue, green, red order: blue grows with x, green with y, red is
            // constant. At w = 64 the last column gets 63 * 255 / 64 = 251, so the value always
            // fits a byte.
            b[p] = static_cast<char>(x * 255 / w);
            b[p + 1] = static_cast<char>(y * 255 / h);
            b[p + 2] = static_cast<char>(0x80);
        }
    return b;
}

bool put(const std::string& path, const std::string& data) {
    return make_dirs(dir_of(path)) && write_file(path, data);
}

// An /oem volume as installed units have it: large enough for the copy
// steps' reserve, with its app folder.
bool installed_oem(const std::string& unit) {
    std::string img = unit + "/parts/oem.img";
    std::string tree = unit + "/oem-tree";
    // truncate does not create a file, so the image must already exist in the unit. Cutting it to
    // zero first drops the old contents; growing it again then reads as zeros, and mke2fs takes
    // the volume's size from the file.
    bool ok = make_dirs(tree + "/app") && truncate(img.c_str(), 0) == 0 &&
              truncate(img.c_str(), 256LL * 1024 * 1024) == 0 &&
              run_host({"/usr/sbin/mke2fs", "-F", "-q", "-t", "ext4", "-b", "4096", "-d", tree, img},
                       true) == 0;
    // The tree is only the source for -d, so it goes whether or not the image was made.
    remove_tree(tree);
    return ok;
}

// The update root as an operator would prepare it.
bool sample_content(const std::string& unit) {
    std::string r = unit + "/root" + kRootFolder;
    // The unit's installed system, which the update is checked against.
    if (!put(unit + "/root/system/build.prop", "ro.build.date.utc=1700000000\n")) return false;
    return make_dirs(r + "/tiqa7351update") &&  // the marker folder
           put(r + "/updatecfg.txt", "net\n") &&
           put(r + "/customercfg.txt", "set-blduty-max=90\nset-blduty-min=10\n") &&
           put(r + "/config.txt", "ro.sf.swrotation=90\nbacklight=80\n") &&
           put(r + "/qmvprop/zeq.prop", "ro.zeq.demo=1\n") &&
           put(r + "/oem/app/readme.txt", "content for /oem\n") &&
           put(r + "/logo.bmp", sample_bmp(64, 48));
}

struct Pass {
    std::string out, err;
    // Stays -1 when a pipe or the fork fails, or when a signal ends the child.
    int status = -1;
};

// Runs `bench run` on the unit (this executable), collecting the pipe lines
// from its standard output and its report lines from standard error;
// `program`: another build of updater to run, or empty.
Pass run_pass(const std::string& unit, const char* config, const std::string& program) {
    Pass p;
    int out[2], err[2];
    // Close-on-exec drops the child's original pipe ends at execv; the dup2 copies on 1 and 2 do
    // not inherit the flag and survive.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return p;
    std::string self = real_path("/proc/self/exe");
    std::string zip = std::string(kRootFolder) + "/update.zip";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        // As on the head unit, /oem is mounted along with /cache and /data.
        std::vector<const char*> args = {"bench", "run", unit.c_str(), "--timeout", "120", "--mounted",
                                         "root,/cache,/data,/oem"};
        if (!program.empty()) {
            args.push_back("--program");
            args.push_back(program.c_str());
        }
        // What follows "--" is the updater's own argument list; the null pointer ends the array
        // for execv.
        for (const char* a : {"--", "2", "@pipe", zip.c_str(), config, static_cast<const char*>(nullptr)})
            args.push_back(a);
        execv(self.c_str(), const_cast<char* const*>(args.data()));
        // Reached only if execv fails. _exit skips the stdio flush, which would otherwise print
        // the parent's buffered text a second time.
        _exit(127);
    }
    // While the parent held a write end, read would never report end of file and the loop below
    // would not finish.
    close(out[1]);
    close(err[1]);
    // Both pipes are drained together, so the child cannot block on a full one while the parent
    // waits on the other.
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&p.out, &p.err};
    int open_ends = 2;
    while (open_ends > 0 && poll(fds, 2, -1) >= 0)
        for (int i = 0; i < 2; ++i)
            if (fds[i].revents) {
                char buf[4096];
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    into[i]->append(buf, static_cast<size_t>(n));
                } else {
                    // poll ignores a negative descriptor and clears its revents, so a finished
                    // pipe is not counted twice.
                    fds[i].fd = -1;
                    --open_ends;
                }
            }
    close(out[0]);
    close(err[0]);
    int st;
    if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st)) p.status = WEXITSTATUS(st);
    return p;
}

bool starts(const std::string& s, const char* word) { return s.rfind(word, 0) == 0; }

void show_screen(const char* title, const char* config, const Pass& p, const std::string& unit) {
    // Lines are sorted into groups before printing, so the order between menu, progress and
    // results is not kept, only the order within each.
    std::vector<std::string> menu, progress, results;
    bool ended = false, made = false;
    for (const std::string& l : split(p.out, '\n')) {
        if (starts(l, "addmenu ")) {
            menu.push_back(l.substr(8));
        } else if (starts(l, "fmenu ")) {
            // Rewrites the menu line opened last.
            if (menu.empty()) menu.push_back(l.substr(6));
            else menu.back() = l.substr(6);
        } else if (starts(l, "ui_print ")) {
            progress.push_back(l.substr(9));
        } else if (starts(l, "zeqprint ")) {
            // For "zeqprint 3 done" the space is at 10, giving code "3" and text "done". Without a
            // second space the text is empty and the line is not shown.
            size_t sp = l.find(' ', 9);
            std::string code = l.substr(9, sp == std::string::npos ? std::string::npos : sp - 9);
            std::string text = sp == std::string::npos ? "" : l.substr(sp + 1);
            if (!text.empty()) results.push_back("[" + code + "] " + text);
        } else if (starts(l, "endmenu")) {
            ended = true;
        } else if (starts(l, "make_updates")) {
            made = true;
        } else if (!l.empty()) {
            progress.push_back("(unknown pipe line) " + l);
        }
    }
    printf("\n=== %s: updater 2 @pipe %s/update.zip %s\n", title, kRootFolder, config);
    printf("+----------------------------------------------------------------------\n");
    if (p.out.empty()) {
        printf("|  (the screen stays empty: the program wrote no line into the pipe)\n");
    } else {
        for (const std::string& m : menu) printf("|  %s\n", m.c_str());
        if (ended) printf("|  -- end of menu --\n");
        if (made) printf("|  (update disk made)\n");
        if (!progress.empty()) printf("|\n");
        for (const std::string& m : progress) printf("|    %s\n", m.c_str());
        if (!results.empty()) printf("|\n");
        for (const std::string& m : results) printf("|  %s\n", m.c_str());
    }
    printf("+----------------------------------------------------------------------\n");
    printf("exit status %d\n", p.status);
    for (const std::string& l : split(p.err, '\n'))
        if (!l.empty()) printf("%s\n", l.c_str());
    // What the program said on its console, for a run that showed nothing.
    std::string console;
    if (p.out.empty() && read_file(unit + "/console.log", &console)) {
        std::vector<std::string> lines = split(console, '\n');
        while (!lines.empty() && lines.back().empty()) lines.pop_back();
        // Starts at the last four lines: 6 lines give 2, 3 lines give 0. The test keeps the
        // unsigned subtraction from wrapping.
        size_t from = lines.size() > 4 ? lines.size() - 4 : 0;
        if (from < lines.size()) printf("console (last lines):\n");
        for (size_t i = from; i < lines.size(); ++i) printf("  %s\n", lines[i].c_str());
    }
}

}  // namespace

int demo(const std::string& program) {
    std::string updater = program.empty() ? self_dir() + "/updater" : program;
    if (access(updater.c_str(), X_OK) != 0) {
        say("updater is not built (no %s): nothing to show", updater.c_str());
        return kBenchFailed;
    }
    const char* tmp = getenv("TMPDIR");
    std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-demo-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer ending in a null
    // byte.
    std::vector<char> templ(base.begin(), base.end());
    templ.push_back(0);
    if (!mkdtemp(templ.data())) {
        say("cannot make a folder for the demo: %s", strerror(errno));
        return kBenchFailed;
    }
    std::string work = templ.data();
    std::string unit = work + "/unit";
    int rc = unit_new(unit);
    // The steps stop at the first failure, and one message covers them all.
    if (rc == 0 && !(props_set(unit, {{"ro.product.locale.language", "en"},
                                      {"ro.build.date.utc", "1700000000"}}) &&
                     installed_oem(unit) && sample_content(unit))) {
        say("cannot write the sample content into %s", unit.c_str());
        rc = kBenchFailed;
    }
    if (rc == 0) {
        printf("A simulated unit with an update root holding the marker folder tiqa7351update,\n"
               "updatecfg.txt, customercfg.txt, config.txt, qmvprop/zeq.prop, oem/ and logo.bmp;\n"
               "locale en.\n"
               "Recovery runs the configuration pass, then the content pass:\n");
        Pass first = run_pass(unit, "1,0,0,0,0,0,0", program);
        show_screen("configuration pass", "1,0,0,0,0,0,0", first, unit);
        Pass second = run_pass(unit, "2,0,0,0,0,0,0", program);
        show_screen("content pass", "2,0,0,0,0,0,0", second, unit);
        // Other exit statuses are only printed and leave rc as it is.
        if (first.status == kBenchFailed || second.status == kBenchFailed) rc = kBenchFailed;
    }
    fflush(stdout);
    // Reached after a failed setup too, so the folder never outlives a return from here.
    remove_tree(work);
    return rc;
}

}  // namespace bench
