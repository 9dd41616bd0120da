#include "installers/appsections.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "base/file.h"
#include "base/unique_fd.h"

#include "driver/pipe.h"
#include "driver/scripts.h"
#include "driver/update_files.h"
#include "installers/allapp.h"
#include "installers/appinstall.h"
#include "platform/clock.h"
#include "platform/shell.h"

using base::unique_fd;

namespace {

constexpr size_t kCopyBufferSize = 0x200000;  // 2 MiB
constexpr size_t kNameSize = 3072;
constexpr size_t kFinalPathSize = 1536;
constexpr long kMaxScriptSize = 4096;
constexpr int kMaxPlacementLines = 60;
constexpr const char kVitalApp[] = "/oem/vital-app";
constexpr const char kPlacementScript[] = "userinstallpath.txt";
constexpr const char kPlacementSignature[] = "copy user files!";
constexpr const char kInstallScript[] = "/oem/app/tiqa_auto.sh";

// What differs between the two sections.
struct SectionRules {
    bool lib64;
    const char* start;            // the line shown when the section is looked at
    const char* library_folder;   // native libraries go here, everything else to /oem/vital-app
    const char* own_folder;       // made when missing
    mode_t final_mode;
    const char* signature_error;
};

constexpr SectionRules kUninstallable = {false, "start unpackage uninstallable files!\n", "/oem/lib",
                                         kVitalApp, 0644, "uninstallable file signature error!"};
constexpr SectionRules kLib64 = {true, "start unpackage lib64 files!\n", "/oem/lib64", "/oem/lib64", 0777,
                                 "lib64file file signature error!"};

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void make_section_folder(const char* folder) {
    if (exists(folder)) return;
    mkdir(folder, 0755);
    char cmd[256];
    snprintf(cmd, sizeof(cmd), "%s %s", "chmod 771", folder);
    sh_system(cmd);
    snprintf(cmd, sizeof(cmd), "%s %s", "chown system:system", folder);
    sh_system(cmd);
}

int entry_read_failed() {
    printf(" read Allapp.pkg file fail!");
    print_qmvmsg(8, "%s", used_str[6]);
    return -1;
}

bool refused_in_uninstallable(const AppEntry& entry) {
    size_t base = 0;
    if (classify_entry_name(entry.name.c_str(), &base) != AppEntryKind::kApplication) return false;
    if (strncmp(entry.name.c_str(), "SystemUI", 8) == 0) {
        print_qmvmsg(8, "SystemUI cannot use as uninstallable!\n");
        return true;
    }
    if (strncmp(entry.name.c_str(), "Settings", 8) == 0) {
        print_qmvmsg(8, "Settings cannot use as uninstallable!\n");
        return true;
    }
    return false;
}

// One entry straight to its final path: 0 or -1.
int install_section_entry(int package, const AppEntry& entry, const SectionRules& rules, uint8_t* buffer,
                          uint32_t number, uint32_t count) {
    if (!rules.lib64 && refused_in_uninstallable(entry)) return -1;
    const bool library = classify_entry_name(entry.name.c_str(), nullptr) == AppEntryKind::kNativeLibrary;
    const std::string final_path = std::string(library ? rules.library_folder : kVitalApp) + "/" + entry.name;
    if (entry.name.size() >= kNameSize || final_path.size() >= kFinalPathSize) return entry_read_failed();
    unique_fd out(open(final_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out < 0) {
        print_qmvmsg(8, "temp apk create fail!\n");
        return -1;
    }
    uint32_t sum = 0;
    int write_errno = 0;
    uint64_t copied = 0;
    CopyResult r = copy_entry_data(package, entry.dataOffset, entry.dataSize, out, buffer, kCopyBufferSize, &sum,
                                   &write_errno, &copied);
    if (r == CopyResult::ReadFailed) return entry_read_failed();
    // A file that did not reach the volume whole counts as a failed write.
    if (r == CopyResult::Ok && fsync(out) != 0) r = CopyResult::WriteFailed;
    if (close(out.release()) != 0) r = CopyResult::WriteFailed;
    if (r == CopyResult::WriteFailed) {
        if (entry.dataSize - copied > kCopyBufferSize) {
            printf("write file error!");
        } else {
            print_qmvmsg(8, "write file error!\n");
        }
        return -1;
    }
    if (sum != entry.checksum) {
        printf("apkfile checksum error!");
        print_qmvmsg(8, "%s", used_str[8]);
        return -1;
    }
    print_msg(" %2d/%d:update %s done.\n", number, count, entry.name.c_str());
    chmod(final_path.c_str(), rules.final_mode);
    return 0;
}

int install_section(const char* path, const SectionRules& rules) {
    readBinHearder(path);  // only refreshes the header copy
    if (rules.lib64) {
        print_msg("%s", rules.start);
    } else {
        if (!has_uninstallable_section(gFilePackageHearder)) return 0;
        print_msg("%s", rules.start);
    }
    unique_fd package(open_update_file(path));
    if (package <= 0) {
        printf("file open fail!");
        print_qmvmsg(8, "%s", used_str[6]);
        return -1;
    }
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kCopyBufferSize]);
    std::unique_ptr<char[]> work(new (std::nothrow) char[kPlacementCommandSize]);
    std::unique_ptr<char[]> line(new (std::nothrow) char[kPlacementLineSize]);
    if (!buffer || !work || !line) {
        printf(" cannot malloc buffer!");
        return -1;
    }
    const int64_t size = package_size(package);
    uint32_t table[kOffsetSlots];
    if (size < 0 || read_offset_table(package, size, kOffsetTableOffset, table) != kAppReadOk) {
        printf(" read file fail!");
        print_qmvmsg(8, "%s", used_str[6]);
        return -1;
    }
    if (rules.lib64 && !has_lib64_section(table)) return 0;
    AppSection section;
    const int r = rules.lib64 ? lib64_section(package, size, table, &section)
                              : uninstallable_section(package, size, gFilePackageHearder, table, &section);
    if (r == kAppReadBadSignature) {
        printf("%s", rules.signature_error);
        print_qmvmsg(8, "%s", used_str[5]);
        return -1;
    }
    if (r == kAppReadTooMany) {
        // More entries than the table has slots for.
        printf(" read file fail!");
        print_qmvmsg(8, "%s", used_str[6]);
        return -1;
    }
    if (r != kAppReadOk) {
        printf("no files found in package!");
        return -1;
    }
    printf("start unpackage files %d!\n", section.count);
    make_section_folder(rules.own_folder);
    for (uint32_t j = 0; j < section.count; ++j) {
        AppEntry entry;
        if (read_app_entry(package, size, section.entry_offset(j), &entry) != kAppReadOk) {
            return entry_read_failed();
        }
        if (install_section_entry(package, entry, rules, buffer.get(), j + 1, section.count) != 0) return -1;
    }
    if (!rules.lib64 && exists(std::string(kVitalApp) + "/" + kPlacementScript)) {
        printf("parse user defined files.");
        if (parsefilesforuser(work.get(), line.get()) != 0) {
            printf("parse user defined files fail!");
            return -1;
        }
    }
    return 0;
}

bool starts_with(const std::string& s, const char* prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

void run_placement(const PlacementLine& l, char* work) {
    if (l.name.empty() || l.dest.empty()) return;
    int n = snprintf(work, kPlacementCommandSize, "mv %s/%s %s ", kVitalApp, l.name.c_str(), l.dest.c_str());
    // A command that does not fit is not run: it fails as a move.
    if (n < 0 || static_cast<size_t>(n) >= kPlacementCommandSize || sh_system(work) != 0) {
        printf(" mv %s fail!\n", l.name.c_str());
        return;
    }
    printf("mv %s %s \n", l.name.c_str(), l.dest.c_str());
    if (l.mode.empty()) return;
    n = snprintf(work, kPlacementCommandSize, "chmod %s %s", l.mode.c_str(), l.dest.c_str());
    if (n < 0 || static_cast<size_t>(n) >= kPlacementCommandSize) {
        printf("chmod %s fail!\n", l.name.c_str());
        return;
    }
    printf("system %s \n", work);
    if (sh_system(work) != 0) printf("chmod %s fail!\n", l.name.c_str());
    printf("system %s exit\n", work);
}

}  // namespace

PlacementFile parse_placement_file(const std::string& content, std::vector<PlacementLine>* lines) {
    lines->clear();
    if (content.empty()) return PlacementFile::Empty;
    size_t at = 0;
    auto next_line = [&](std::string* raw) {
        if (at >= content.size()) return false;
        size_t end = content.find('\n', at);
        if (end == std::string::npos) end = content.size();
        *raw = content.substr(at, end - at);
        at = end + 1;
        return true;
    };
    // Every line ends at its first NUL, carriage return or line feed.
    auto cut = [](const std::string& raw) { return raw.substr(0, raw.find_first_of(std::string("\0\r", 2))); };
    std::string raw;
    next_line(&raw);
    if (!starts_with(cut(raw), kPlacementSignature)) return PlacementFile::BadSignature;
    for (int i = 0; i < kMaxPlacementLines && next_line(&raw); ++i) {
        PlacementLine l;
        l.text = cut(raw);
        if (raw.empty() || raw[0] == '\0' || raw[0] == '\r' || raw[0] == '#') {
            l.kind = PlacementLine::Skip;
        } else if (starts_with(l.text, "mkdir") || starts_with(l.text, "cp") || starts_with(l.text, "chmod") ||
                   starts_with(l.text, "mv")) {
            l.kind = PlacementLine::Command;
        } else {
            l.kind = PlacementLine::Place;
            const size_t eq = l.text.find('=');
            if (eq != std::string::npos) {
                l.name = l.text.substr(0, eq);
                const std::string rest = l.text.substr(eq + 1);
                const size_t colon = rest.find(':');
                l.dest = rest.substr(0, colon);
                if (colon != std::string::npos) l.mode = rest.substr(colon + 1);
            }
        }
        lines->push_back(std::move(l));
    }
    return PlacementFile::Ok;
}

int parsefilesforuser(char* work, char* line) {
    if (work == nullptr || line == nullptr) {
        printf("parsefilesforuser:buffer was null! ");
        return -1;
    }
    const std::string path = std::string(kVitalApp) + "/" + kPlacementScript;
    unique_fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd < 0) {
        printf("%s open fail !\n", kPlacementScript);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxScriptSize) {
        printf("%s size cannot big than 4k !\n", kPlacementScript);
        return -1;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    if (!base::ReadFully(fd, line, size)) {
        printf("%s open fail !\n", kPlacementScript);
        return -1;
    }
    line[size] = '\0';
    std::vector<PlacementLine> lines;
    switch (parse_placement_file(std::string(line, size), &lines)) {
        case PlacementFile::Empty:
            return 0;  // the file stays
        case PlacementFile::BadSignature:
            printf("%s signature err!\n", kPlacementScript);
            return -1;
        case PlacementFile::Ok:
            break;
    }
    for (const PlacementLine& l : lines) {
        if (l.kind == PlacementLine::Command) {
            if (sh_system(l.text.c_str()) != 0) {
                print_qmvmsg(8, " %s fail!\n", l.text.c_str());
            } else {
                print_msg("cmd %s:\n", l.text.c_str());
            }
        } else if (l.kind == PlacementLine::Place) {
            run_placement(l, work);
        }
    }
    fd.reset();
    snprintf(work, kPlacementCommandSize, "rm -rf %s ", path.c_str());
    printf("rm %s  \n", work);
    sh_system(work);
    sleep_seconds(2);
    return 0;
}

int readUninstallableApk(const char* path) { return install_section(path, kUninstallable); }

int readLib64File(const char* path) { return install_section(path, kLib64); }

int phase_tiqa_shfile() {
    if (!exists(kInstallScript)) {
        printf("%s no work need to do! \n", "phase_tiqa_shfile");
        return 0;
    }
    const int result = run_script_file(kInstallScript, false);
    if (result == 1) return 0;  // not readable: left alone
    sh_system("rm -rf /oem/app/tiqa_auto.sh");
    return result;
}
