// The application package "Allapp.pkg": its header, its offset table, its
// entries and sections, the naming rules that place an entry, and the header
// check that every installer runs first.
//
// Everything here reads the package through checked pieces: each offset,
// length and count is held against the file's size (in 64 bits) before it is
// used, so a truncated or hostile package gives a failure result, never a read
// past the file or a slot past the table.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

constexpr uint32_t kPackageSignature = 0x41504B50;    // "PKPA"
constexpr uint32_t kBoundPackageSignature = 0x46785569;  // interface-bound package
constexpr uint32_t kLib64Signature = 0x4C494236;      // 64-bit section header and slot 138
constexpr uint32_t kEntrySignature = 0x41504B53;
constexpr uint32_t kPlatformTag = 0x5074666D;
constexpr const char kUninstallableName[] = "newqmvapk.pkg";  // 14 bytes with its NUL

constexpr size_t kPackageHeaderSize = 64;
constexpr uint64_t kOffsetTableOffset = 0x40;
constexpr size_t kOffsetSlots = 140;
constexpr size_t kOffsetTableSize = kOffsetSlots * 4;  // 560
constexpr size_t kSharedSlots = 138;    // main and uninstallable sections
constexpr size_t kLib64MarkerSlot = 138;
constexpr size_t kLib64HeaderSlot = 139;
constexpr size_t kEntryHeaderSize = 0x28;  // AppFileHeader up to the name

// The 64-byte header of the main section (also of the uninstallable and the
// 64-bit section), decoded from its little-endian bytes.
struct AppPackageHeader {
    uint32_t dwSignature;
    uint8_t reserved1[8];
    uint32_t fileCount;
    uint8_t reserved2[8];
    uint8_t timeMark1;  // 0x88 when the time fields are valid
    uint8_t timeMark2;  // 0xAA when the time fields are valid
    uint8_t year;       // years since 1900
    uint8_t month;      // 1 to 12
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    char packageName[20];
    uint32_t platformTag;
    char platformName[8];  // not always NUL-terminated
};
static_assert(sizeof(AppPackageHeader) == kPackageHeaderSize, "header layout");

// Decodes 64 header bytes (little-endian, whatever the host).
void decode_package_header(const uint8_t* bytes, AppPackageHeader* header);
// The platform name as text: at most 8 bytes, up to its first NUL.
std::string platform_name(const AppPackageHeader& header);
// Whether the header announces the uninstallable section ("newqmvapk.pkg"
// and its NUL, compared over 14 bytes).
bool has_uninstallable_section(const AppPackageHeader& header);

// The signature a main or uninstallable section header must carry; the
// interface check switches it to kBoundPackageSignature for the rest of the
// run once it accepts an interface-bound package.
extern uint32_t apppackageheader;
// The entry signature.
extern uint32_t appfileheader;
// The last main header read, for the installers (time fields, fileCount,
// packageName).
extern AppPackageHeader gFilePackageHearder;

// Reads and checks the main header of the package at `path`: 0 (accepted) or
// -1 (cannot be opened or read, wrong signature, built for another platform).
// Leaves the header in gFilePackageHearder.
int readBinHearder(const char* path);
// The platform part of that check on a read header, with the values of
// "sys.zeq.platform" and "ro.zeq.realplatform" (asked for only when needed).
int check_package_platform(const AppPackageHeader& header,
                           std::string (*property)(const char* key, const char* def));

// How an entry is placed, by its name.
enum class AppEntryKind { kPlainFile, kNativeLibrary, kApplication };
// Classifies `name`: the dot nearest its end (never its first character)
// that starts "so" or "apk" (either case) decides; `base_length` receives,
// for an application, the length of the name before that dot.
AppEntryKind classify_entry_name(const char* name, size_t* base_length);

// One entry of a section: its AppFileHeader, its name and where its data
// lies.  Every field has been checked against the package's size.
struct AppEntry {
    uint64_t offset = 0;  // the AppFileHeader's first byte
    uint32_t signature = 0;
    uint32_t dataSize = 0;
    uint32_t checksum = 0;
    uint32_t nameLength = 0;
    std::string name;         // up to its first NUL
    uint64_t dataOffset = 0;  // offset + 0x28 + nameLength
};

// Results of the checked readers below.
enum AppReadResult {
    kAppReadOk = 0,
    kAppReadOutside = -1,       // a piece lies (partly) outside the file, or a read came short
    kAppReadBadSignature = -2,  // a header or an entry with the wrong signature
    kAppReadBadName = -3,       // an entry name that is empty, unterminated, too long or would leave its folder
    kAppReadTooMany = -4,       // a count that needs more slots than the table has
    kAppReadNoMemory = -5,
};

// The size of the package open on `fd`, or -1.
int64_t package_size(int fd);
// The 64 header bytes at `offset`.
int read_package_header(int fd, uint64_t size, uint64_t offset, AppPackageHeader* header);
// The 140 u32 slots of a table at `offset`.
int read_offset_table(int fd, uint64_t size, uint64_t offset, uint32_t table[kOffsetSlots]);
// The entry at `offset`: its header, signature (against appfileheader) and
// name, and that its data lies inside the file.  On kAppReadBadSignature the
// signature found is in `entry->signature`.
int read_app_entry(int fd, uint64_t size, uint64_t offset, AppEntry* entry);
// Whether an entry name may be placed in a folder: not empty, no "/", not
// "." or "..", at most 255 bytes, and for an application a base name that
// is not "." or ".." (it names a folder of its own).
bool entry_name_is_safe(const std::string& name);

// A section: its header and the table slots of its entries.
struct AppSection {
    AppPackageHeader header{};
    uint32_t slots[kOffsetSlots] = {};  // the table the entries' offsets are in
    size_t first_slot = 0;
    uint32_t count = 0;
    uint32_t entry_offset(uint32_t index) const { return slots[first_slot + index]; }
};

// The main section of a read main header and table.  kAppReadTooMany when
// its entries (with the uninstallable section's header slot, when that
// section is announced) do not fit the 138 shared slots.
int main_section(const AppPackageHeader& header, const uint32_t table[kOffsetSlots],
                 AppSection* section);
// The uninstallable section (header at slot N of the main table, entries at
// slots N+1 to N+M).  Only for a header that announces it.
int uninstallable_section(int fd, uint64_t size, const AppPackageHeader& header,
                          const uint32_t table[kOffsetSlots], AppSection* section);
// Whether the main table announces the 64-bit section (slot 138).
bool has_lib64_section(const uint32_t table[kOffsetSlots]);
// The 64-bit section (header at the offset of slot 139, its own table right
// after it).  Only for a table that announces it.
int lib64_section(int fd, uint64_t size, const uint32_t table[kOffsetSlots], AppSection* section);

// Sum of the bytes as unsigned bytes, modulo 2^32, continuing from `sum`.
uint32_t byte_sum(uint32_t sum, const uint8_t* data, size_t count);

// Reads the whole package open on `fd` as the installers do, section by
// section (main, uninstallable, 64-bit) and entry by entry, calling `visit`
// for each entry read.  Stops at the first failure and returns it, with
// `where` (when given) naming what failed.  For checks of whole packages
// (probe, fuzzing); the installers read piece by piece themselves.
struct AppWalkVisitor {
    virtual ~AppWalkVisitor() = default;
    virtual void section(const char* /*name*/, const AppSection& /*section*/) {}
    virtual void entry(const char* /*section*/, uint32_t /*index*/, const AppEntry& /*entry*/) {}
};
int walk_app_package(int fd, AppWalkVisitor* visit, std::string* where);
