#include "installers/allapp.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"

#include "driver/pipe.h"
#include "driver/update_files.h"
#include "installers/le32.h"
#include "platform/properties.h"

uint32_t apppackageheader = kPackageSignature;
uint32_t appfileheader = kEntrySignature;
AppPackageHeader gFilePackageHearder{};

namespace {

// A name longer than this cannot be a file name here (NAME_MAX).
constexpr size_t kMaxEntryName = 255;

// Exactly `count` bytes at `offset`; false on an error or an early end.
bool read_exact(int fd, void* buf, size_t count, uint64_t offset) {
    return base::ReadFullyAtOffset(fd, buf, count, static_cast<off64_t>(offset));
}

// Whether [offset, offset + length) lies inside a file of `size` bytes
// (written without a sum, so nothing can wrap).
bool inside(uint64_t offset, uint64_t length, uint64_t size) {
    // The first test keeps size - offset from going below zero. With size 100, offset 90 and
    // length 20, 20 <= 10 fails; an empty range at offset 100 passes.
    return offset <= size && length <= size - offset;
}

std::string system_property(const char* key, const char* def) {
    char value[PROPERTY_VALUE_MAX];
    property_get(key, value, def);
    return value;
}

bool printable(uint8_t c) { return c >= 0x20 && c <= 0x7E; }

}  // namespace

// b must hold a whole header of kPackageHeaderSize bytes. Nothing is validated here, and the
// character fields are copied raw, so they may lack a terminating NUL.
void decode_package_header(const uint8_t* b, AppPackageHeader* h) {
    h->dwSignature = le32(b + 0x00);
    memcpy(h->reserved1, b + 0x04, sizeof(h->reserved1));
    h->fileCount = le32(b + 0x0C);
    memcpy(h->reserved2, b + 0x10, sizeof(h->reserved2));
    h->timeMark1 = b[0x18];
    h->timeMark2 = b[0x19];
    h->year = b[0x1A];
    h->month = b[0x1B];
    h->day = b[0x1C];
    h->hour = b[0x1D];
    h->minute = b[0x1E];
    h->second = b[0x1F];
    memcpy(h->packageName, b + 0x20, sizeof(h->packageName));
    h->platformTag = le32(b + 0x34);
    memcpy(h->platformName, b + 0x38, sizeof(h->platformName));
}

// A name that fills the whole field has no NUL, hence the bounded strnlen.
std::string platform_name(const AppPackageHeader& header) {
    return std::string(header.platformName, strnlen(header.platformName, sizeof(header.platformName)));
}

bool has_uninstallable_section(const AppPackageHeader& header) {
    return memcmp(header.packageName, kUninstallableName, sizeof(kUninstallableName)) == 0;
}

// Returns 0 when the package may be used here, which includes a package that names no platform,
// and -1 on a mismatch. The lookup is passed in, so the rule does not depend on the real property
// store.
int check_package_platform(const AppPackageHeader& header,
                           std::string (*property)(const char* key, const char* def)) {
    if (header.platformTag != kPlatformTag) return 0;
    const uint8_t* name = reinterpret_cast<const uint8_t*>(header.platformName);
    // A name of fewer than three printable characters binds the package to nothing.
    if (!printable(name[0]) || !printable(name[1]) || !printable(name[2])) return 0;
    const std::string platform = platform_name(header);
    // Either property may match. An unset one reads as "update", so a package made for "update"
    // matches a device that lacks the property.
    if (property("sys.zeq.platform", "update") == platform) return 0;
    const std::string real = property("ro.zeq.realplatform", "update");
    if (real == platform) return 0;
    print_qmvmsg(8, "device:%s  app :%s not same ", real.c_str(), platform.c_str());
    return -1;
}

int readBinHearder(const char* path) {
    // Read-only: the update medium may be write-protected.
    int fd = open_update_file(path);
    if (fd <= 0) {
        if (fd == 0) close(fd);
        print_msg("readBinHearder file open fail");
        return -1;
    }
    uint8_t bytes[kPackageHeaderSize] = {};
    const bool whole = read_exact(fd, bytes, sizeof(bytes), 0);
    close(fd);
    decode_package_header(bytes, &gFilePackageHearder);
    if (!whole) {
        // Shorter than a header: nothing in it can be trusted.
        print_msg("readBinHearder file read fail");
        return -1;
    }
    if (gFilePackageHearder.dwSignature != apppackageheader) {
        print_msg("readBinHearder F_Signature_Error %x %x ", apppackageheader, gFilePackageHearder.dwSignature);
        return -1;
    }
    return check_package_platform(gFilePackageHearder, system_property);
}

// Tries the dots from the last one back to index 1, so a leading dot never starts an extension.
// Only the letters right after the dot are compared: "libx.so.1" is a native library through its
// earlier dot, and "foo.apk.bak" is an application with base length 3. base_length is written for
// applications only.
AppEntryKind classify_entry_name(const char* name, size_t* base_length) {
    const size_t length = strlen(name);
    auto is = [](char c, char lower) { return c == lower || c == lower - ('a' - 'A'); };
    // The test runs before the decrement, so dot takes the values length - 1 down to 1, and names
    // of zero or one character skip the loop.
    for (size_t dot = length; dot-- > 1;) {
        if (name[dot] != '.') continue;
        const char* ext = name + dot + 1;  // the NUL ends every comparison below
        if (is(ext[0], 's') && is(ext[1], 'o')) return AppEntryKind::kNativeLibrary;
        if (is(ext[0], 'a') && is(ext[1], 'p') && is(ext[2], 'k')) {
            if (base_length) *base_length = dot;
            return AppEntryKind::kApplication;
        }
    }
    return AppEntryKind::kPlainFile;
}

bool entry_name_is_safe(const std::string& name) {
    if (name.empty() || name.size() > kMaxEntryName) return false;
    if (name.find('/') != std::string::npos || name == "." || name == "..") return false;
    size_t base = 0;
    if (classify_entry_name(name.c_str(), &base) == AppEntryKind::kApplication) {
        // "..apk" would make /oem/app/. its application folder, to be emptied.
        const std::string folder = name.substr(0, base);
        if (folder == "." || folder == "..") return false;
    }
    return true;
}

// Gives -1 for anything but a regular file, since the bounds checks need a fixed size to compare
// with.
int64_t package_size(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return st.st_size;
}

// The header is written only on success; an unreadable range and one past the end give the same
// code.
int read_package_header(int fd, uint64_t size, uint64_t offset, AppPackageHeader* header) {
    uint8_t bytes[kPackageHeaderSize];
    if (!inside(offset, sizeof(bytes), size) || !read_exact(fd, bytes, sizeof(bytes), offset)) {
        return kAppReadOutside;
    }
    decode_package_header(bytes, header);
    return kAppReadOk;
}

int read_offset_table(int fd, uint64_t size, uint64_t offset, uint32_t table[kOffsetSlots]) {
    uint8_t bytes[kOffsetTableSize];
    if (!inside(offset, sizeof(bytes), size) || !read_exact(fd, bytes, sizeof(bytes), offset)) {
        return kAppReadOutside;
    }
    for (size_t i = 0; i < kOffsetSlots; ++i) table[i] = le32(bytes + 4 * i);
    return kAppReadOk;
}

// An entry is a fixed header, nameLength bytes of name, then dataSize bytes of data. The checksum
// is stored but not compared with the data here. On failure the entry may be partly filled, so its
// fields count only with kAppReadOk.
int read_app_entry(int fd, uint64_t size, uint64_t offset, AppEntry* entry) {
    uint8_t head[kEntryHeaderSize];
    if (!inside(offset, sizeof(head), size) || !read_exact(fd, head, sizeof(head), offset)) {
        return kAppReadOutside;
    }
    entry->offset = offset;
    entry->signature = le32(head + 0x00);
    entry->dataSize = le32(head + 0x04);
    entry->checksum = le32(head + 0x08);
    entry->nameLength = le32(head + 0x24);
    entry->name.clear();
    if (entry->signature != appfileheader) return kAppReadBadSignature;
    const uint64_t name_offset = offset + kEntryHeaderSize;
    if (!inside(name_offset, entry->nameLength, size)) return kAppReadOutside;
    // Only the bytes a name may have are read: the NUL must come within them.
    char name[kMaxEntryName + 1];
    // A nameLength of 300 reads 256 bytes, enough for 255 characters and the NUL. A nameLength of
    // 0 reads nothing, finds no NUL and ends as kAppReadBadName.
    const size_t wanted = entry->nameLength < sizeof(name) ? entry->nameLength : sizeof(name);
    if (!read_exact(fd, name, wanted, name_offset)) return kAppReadOutside;
    const void* nul = memchr(name, '\0', wanted);
    if (nul == nullptr) return kAppReadBadName;
    try {
        entry->name.assign(name, static_cast<const char*>(nul) - name);
    } catch (const std::bad_alloc&) {
        return kAppReadNoMemory;
    }
    if (!entry_name_is_safe(entry->name)) return kAppReadBadName;
    // The data starts after the full nameLength, not after the NUL, so padding behind the name is
    // skipped. The sum cannot wrap, as the name range was already found to lie inside the file.
    entry->dataOffset = name_offset + entry->nameLength;
    if (!inside(entry->dataOffset, entry->dataSize, size)) return kAppReadOutside;
    return kAppReadOk;
}

int main_section(const AppPackageHeader& header, const uint32_t table[kOffsetSlots], AppSection* section) {
    // With the uninstallable section, slot N holds that section's header.
    const uint64_t needed = static_cast<uint64_t>(header.fileCount) + (has_uninstallable_section(header) ? 1 : 0);
    if (needed > kSharedSlots) return kAppReadTooMany;
    section->header = header;
    memcpy(section->slots, table, sizeof(section->slots));
    section->first_slot = 0;
    section->count = header.fileCount;
    return kAppReadOk;
}

int uninstallable_section(int fd, uint64_t size, const AppPackageHeader& header,
                          const uint32_t table[kOffsetSlots], AppSection* section) {
    const uint64_t n = header.fileCount;
    if (n + 1 > kSharedSlots) return kAppReadTooMany;
    const uint64_t at = table[n];
    if (at < kOffsetTableOffset) return kAppReadOutside;
    int r = read_package_header(fd, size, at, &section->header);
    if (r != kAppReadOk) return r;
    if (section->header.dwSignature != apppackageheader) return kAppReadBadSignature;
    if (n + 1 + section->header.fileCount > kSharedSlots) return kAppReadTooMany;
    memcpy(section->slots, table, sizeof(section->slots));
    section->first_slot = static_cast<size_t>(n + 1);  // below kSharedSlots: checked above
    section->count = section->header.fileCount;
    return kAppReadOk;
}

bool has_lib64_section(const uint32_t table[kOffsetSlots]) { return table[kLib64MarkerSlot] == kLib64Signature; }

// Unlike the uninstallable section, this one has its own offset table right behind its header. Its
// slots therefore count from 0 and may use all kOffsetSlots.
int lib64_section(int fd, uint64_t size, const uint32_t table[kOffsetSlots], AppSection* section) {
    const uint64_t at = table[kLib64HeaderSlot];
    if (at < kOffsetTableOffset || !inside(at, kPackageHeaderSize + kOffsetTableSize, size)) {
        return kAppReadOutside;
    }
    int r = read_package_header(fd, size, at, &section->header);
    if (r == kAppReadOk) r = read_offset_table(fd, size, at + kPackageHeaderSize, section->slots);
    if (r != kAppReadOk) return r;
    if (section->header.dwSignature != kLib64Signature) return kAppReadBadSignature;
    if (section->header.fileCount > kOffsetSlots) return kAppReadTooMany;
    section->first_slot = 0;
    section->count = section->header.fileCount;
    return kAppReadOk;
}

uint32_t byte_sum(uint32_t sum, const uint8_t* data, size_t count) {
    // Whole blocks of a fixed length let the compiler widen the adds into
    // vector lanes (five times the speed of the plain loop); the tail is
    // summed byte by byte.  The sum wraps modulo 2^32 either way.
    constexpr size_t kBlock = 256;
    size_t i = 0;
    for (; i + kBlock <= count; i += kBlock) {
        uint32_t block = 0;
        for (size_t j = 0; j < kBlock; ++j) block += data[i + j];
        sum += block;
    }
    for (; i < count; ++i) sum += data[i];
    return sum;
}

namespace {

// The visitor hears of the section first, then of each entry once it has passed read_app_entry.
// Entries before a bad one have already been reported by then.
int walk_section(int fd, uint64_t size, const char* name, const AppSection& section, AppWalkVisitor* visit,
                 std::string* where) {
    visit->section(name, section);
    for (uint32_t i = 0; i < section.count; ++i) {
        AppEntry entry;
        int r = read_app_entry(fd, size, section.entry_offset(i), &entry);
        if (r != kAppReadOk) {
            *where = std::string(name) + " entry " + std::to_string(i);
            return r;
        }
        visit->entry(name, i, entry);
    }
    return kAppReadOk;
}

int walk_package(int fd, AppWalkVisitor* visit, std::string* where) {
    const int64_t size = package_size(fd);
    if (size < 0) {
        *where = "package size";
        return kAppReadOutside;
    }
    AppPackageHeader header;
    uint32_t table[kOffsetSlots];
    int r = read_package_header(fd, size, 0, &header);
    if (r == kAppReadOk && header.dwSignature != apppackageheader) r = kAppReadBadSignature;
    if (r != kAppReadOk) {
        *where = "main header";
        return r;
    }
    r = read_offset_table(fd, size, kOffsetTableOffset, table);
    if (r != kAppReadOk) {
        *where = "offset table";
        return r;
    }
    // One AppSection is refilled for each section in turn, while header and table keep the main
    // values that the later sections are found by.
    AppSection section;
    r = main_section(header, table, &section);
    if (r != kAppReadOk) {
        *where = "main section";
        return r;
    }
    r = walk_section(fd, size, "main", section, visit, where);
    if (r != kAppReadOk) return r;
    if (has_uninstallable_section(header)) {
        r = uninstallable_section(fd, size, header, table, &section);
        if (r != kAppReadOk) {
            *where = "uninstallable section";
            return r;
        }
        r = walk_section(fd, size, "uninstallable", section, visit, where);
        if (r != kAppReadOk) return r;
    }
    if (has_lib64_section(table)) {
        r = lib64_section(fd, size, table, &section);
        if (r != kAppReadOk) {
            *where = "lib64 section";
            return r;
        }
        r = walk_section(fd, size, "lib64", section, visit, where);
    }
    return r;
}

}  // namespace

// Does not close fd. The visitor may have been called before a failure is returned, so what it
// gathered is complete only with kAppReadOk. Running out of memory, also inside the visitor,
// becomes kAppReadNoMemory when it shows as bad_alloc.
int walk_app_package(int fd, AppWalkVisitor* visit, std::string* where) {
    std::string ignored;
    try {
        return walk_package(fd, visit, where ? where : &ignored);
    } catch (const std::bad_alloc&) {
        return kAppReadNoMemory;
    }
}
