// The application package reader and the installed-file index on given
// files, for the tests:
//   probe allapp [--bound] PACKAGE   every section and entry as the installers
//                                    read them, one line each (name last), then
//                                    "result CODE [WHERE]"; --bound reads it as
//                                    an accepted interface-bound package; the
//                                    header check's pipe lines come first
//   probe listapp INDEX              the recorded paths, in the order of the
//                                    backward walk
//   probe listapp-add INDEX PATH...  creates INDEX when missing and records
//                                    the paths in order
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/logging.h"

#include "driver/pipe.h"
#include "installers/allapp.h"
#include "installers/listapp.h"
#include "probe.h"

namespace {

// The switch has no default, so a compiler can warn when a new kind is left out. Plain files, and
// a value outside the enum, fall through to the final return.
const char* kind_name(AppEntryKind kind) {
    switch (kind) {
        case AppEntryKind::kNativeLibrary:
            return "library";
        case AppEntryKind::kApplication:
            return "application";
        case AppEntryKind::kPlainFile:
            break;
    }
    return "plain";
}

// Turns a walk result into the fixed word printed on the "result" line; a code without a case
// prints as "unknown", so a new code needs a line here.
const char* result_name(int r) {
    switch (r) {
        case kAppReadOk:
            return "ok";
        case kAppReadOutside:
            return "outside";
        case kAppReadBadSignature:
            return "bad-signature";
        case kAppReadBadName:
            return "bad-name";
        case kAppReadTooMany:
            return "too-many";
        case kAppReadNoMemory:
            return "no-memory";
    }
    return "unknown";
}

// Prints what the walk reads; sums each entry's data as the installers do.
struct Printer : AppWalkVisitor {
    // Descriptor that data_sum reads from. probe_allapp sets it before the walk and closes it
    // afterwards; the printer does not own it. While it is -1 pread fails and the sums are 0.
    int fd = -1;
    void section(const char* name, const AppSection& s) override {
        printf("section %s count=%u signature=%x\n", name, s.count, s.header.dwSignature);
    }
    // base is the length of the leading part of the name that is printed as "base=", and only for
    // an application; the other kinds print "-" there. The full name comes last on the line, so
    // spaces in it cannot shift the other fields.
    void entry(const char* section, uint32_t index, const AppEntry& e) override {
        size_t base = 0;
        const AppEntryKind kind = classify_entry_name(e.name.c_str(), &base);
        printf("entry %s %u offset=%llu dataSize=%u checksum=%u sum=%u nameLength=%u kind=%s base=%s name=%s\n",
               section, index, static_cast<unsigned long long>(e.offset), e.dataSize, e.checksum, data_sum(e),
               e.nameLength, kind_name(kind),
               kind == AppEntryKind::kApplication ? e.name.substr(0, base).c_str() : "-", e.name.c_str());
    }
    // Adds up an entry's data in pieces of at most 1 MiB, so memory use does not grow with the
    // entry. With full reads, a dataSize of 2621440 is read as 1048576, 1048576 and 524288 bytes.
    // pread leaves the file offset alone, so the walk that is using the same descriptor keeps its
    // place.
    uint32_t data_sum(const AppEntry& e) const {
        std::vector<uint8_t> buf(1 << 20);
        uint32_t sum = 0;
        for (uint64_t done = 0; done < e.dataSize;) {
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(buf.size(), e.dataSize - done));
            const ssize_t n = pread(fd, buf.data(), piece, static_cast<off_t>(e.dataOffset + done));
            // A read error or the end of the file stops the loop; the sum then covers just the
            // bytes read up to there, and the output line does not mark it.
            if (n <= 0) break;
            // The running sum goes in and comes back out, so the pieces give one sum over the
            // whole entry.
            sum = byte_sum(sum, buf.data(), static_cast<size_t>(n));
            done += static_cast<uint64_t>(n);
        }
        return sum;
    }
};

int probe_allapp(int argc, char** argv) {
    const bool bound = argc == 3 && strcmp(argv[1], "--bound") == 0;
    if (argc != 2 && !bound) {
        fprintf(stderr, "usage: probe %s [--bound] PACKAGE\n", argv[0]);
        return 2;
    }
    base::InitLogging(argv, base::StderrLogger);
    const char* path = argv[argc - 1];
    if (bound) apppackageheader = kBoundPackageSignature;
    cmd_pipe = stdout;  // the header check's pipe lines, in order with ours
    const int check = readBinHearder(path);
    const AppPackageHeader& h = gFilePackageHearder;
    printf("readBinHearder %d\n", check);
    printf("header signature=%x fileCount=%u time=", h.dwSignature, h.fileCount);
    if (h.timeMark1 == 0x88 && h.timeMark2 == 0xAA) {
        printf("%u,%u,%u,%u,%u,%u", h.year + 1900u, h.month, h.day, h.hour, h.minute, h.second);
    } else {
        printf("none");
    }
    printf(" uninstallable=%d platformTag=%x platformName=%s packageName=%.20s\n",
           has_uninstallable_section(h) ? 1 : 0, h.platformTag, platform_name(h).c_str(), h.packageName);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        printf("result open-failed\n");
        return 1;
    }
    Printer printer;
    printer.fd = fd;
    std::string where;
    const int r = walk_app_package(fd, &printer, &where);
    close(fd);
    if (r == kAppReadOk) {
        printf("result ok\n");
    } else {
        printf("result %s %s\n", result_name(r), where.c_str());
    }
    return r == kAppReadOk ? 0 : 1;
}

int probe_listapp(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: probe %s INDEX\n", argv[0]);
        return 2;
    }
    int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    // Each path is printed as soon as the walk hands it over, so the output keeps the walk's
    // order, last recorded first.
    walk_list_app(fd, [](const char* p, uint32_t) {
        printf("%s\n", p);
        return false;
    });
    close(fd);
    return 0;
}

int probe_listapp_add(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: probe %s INDEX PATH...\n", argv[0]);
        return 2;
    }
    base::InitLogging(argv, base::StderrLogger);
    int fd = CreateListAppFile(argv[1], true);
    if (fd < 0) return 1;
    int failed = 0;
    for (int i = 2; i < argc; ++i) {
        printf("\n");
        if (AddOne2ListFile(fd, argv[i], strlen(argv[i])) != 0) failed = 1;
    }
    printf("\n");
    close(fd);
    return failed;
}

}  // namespace

// These static objects register the commands before main searches the table. The macro builds each
// object's name from __LINE__, so two registrations cannot share a line.
PROBE_COMMAND("allapp", "[--bound] PACKAGE  (sections and entries of an application package)", probe_allapp);
PROBE_COMMAND("listapp", "INDEX  (recorded paths, last first)", probe_listapp);
PROBE_COMMAND("listapp-add", "INDEX PATH...  (CreateListAppFile, AddOne2ListFile)", probe_listapp_add);
