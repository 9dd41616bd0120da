#include "installers/allapp.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/file.h"
#include <gtest/gtest.h>

#include "driver/testing.h"

namespace {

// Stores v in little-endian order whatever the host, growing the string with zero bytes when the
// four bytes do not fit yet. Inside an already laid out package it overwrites in place and moves
// nothing.
void put32(std::string* b, size_t at, uint32_t v) {
    if (b->size() < at + 4) b->resize(at + 4, '\0');
    for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<char>(v >> (8 * i));
}

// Reads from the highest byte down, the inverse of put32. It does not grow or check the string, so
// at + 4 must lie within it.
uint32_t get32(const std::string& b, size_t at) {
    uint32_t v = 0;
    // The cast to uint8_t matters where char is signed: a byte such as 0xF0 would otherwise be
    // sign-extended and set all the higher bits of v.
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
    return v;
}

// Produces exactly 64 bytes. Both texts are cut to their fields (20 and 8 bytes) and replace as
// many bytes as they bring, so the size stays fixed and shorter texts are followed by zeros. A
// platform of 8 bytes fills its field and leaves no NUL. The time marks stay 0, so the time fields
// do not count as valid.
std::string header_bytes(uint32_t signature, uint32_t count, const std::string& package_name = "Allapp.pkg",
                         uint32_t tag = 0, const std::string& platform = "") {
    std::string h(kPackageHeaderSize, '\0');
    put32(&h, 0x00, signature);
    put32(&h, 0x0C, count);
    h.replace(0x20, std::min<size_t>(package_name.size(), 20), package_name.substr(0, 20));
    put32(&h, 0x34, tag);
    h.replace(0x38, std::min<size_t>(platform.size(), 8), platform.substr(0, 8));
    return h;
}

struct Entry {
    std::string name;
    std::string data;
};

// Lays out a 0x28-byte header, the name with its NUL, then the data. For "Foo.apk" with 9 data
// bytes that is 40 + 8 + 9 = 57 bytes. Header bytes without a put32 here stay zero.
std::string entry_bytes(const Entry& e) {
    std::string b(kEntryHeaderSize, '\0');
    uint32_t sum = 0;
    // Summed as unsigned char to agree with byte_sum: 300 bytes of 0xFF give 76500, where a signed
    // char would count each as -1.
    for (unsigned char c : e.data) sum += c;
    put32(&b, 0x00, kEntrySignature);
    put32(&b, 0x04, static_cast<uint32_t>(e.data.size()));
    put32(&b, 0x08, sum);
    // The stored length includes the NUL, so an empty name is stored as length 1. A length of 0
    // can only be made by patching the bytes afterwards.
    put32(&b, 0x24, static_cast<uint32_t>(e.name.size() + 1));
    return b + e.name + '\0' + e.data;
}

// A package built the way the format lays it out: header, table, then the
// entries of the main section, the uninstallable section's header and
// entries, and the 64-bit section's header, table and entries.
struct Package {
    // The main entries are written in every case, the other two lists only when their flag below
    // is set; entries left in a list without its flag do not reach the package.
    std::vector<Entry> main, uninstallable, lib64;
    // Decides two things together: whether the section is written, and whether the main header
    // carries the package name that announces it.
    bool with_uninstallable = false;
    bool with_lib64 = false;
    uint32_t tag = 0;
    std::string platform;

    // For sample() the pieces land at these offsets: main entries at 624, 681 and 1029, the
    // uninstallable header at 1079 and its entry at 1143, the 64-bit header at 1196, its table at
    // 1260 and its entry at 1820. The package ends at 1875.
    std::string bytes() const {
        std::string out = header_bytes(kPackageSignature, static_cast<uint32_t>(main.size()),
                                       with_uninstallable ? "newqmvapk.pkg" : "Allapp.pkg", tag, platform);
        // The whole table is reserved before any entry is appended, so the first entry starts at
        // 0x40 + 560 = 624 and the slot writes below never change the size.
        out.resize(kOffsetTableOffset + kOffsetTableSize, '\0');
        // One counter runs through both sections because they share the main table. With three
        // main entries, slot 3 holds the uninstallable header and slot 4 its first entry.
        uint32_t slot = 0;
        for (const Entry& e : main) {
            // The size before the append is the offset of the entry's first byte, so the slot has
            // to be filled before the entry is added.
            put32(&out, kOffsetTableOffset + 4 * slot++, static_cast<uint32_t>(out.size()));
            out += entry_bytes(e);
        }
        if (with_uninstallable) {
            put32(&out, kOffsetTableOffset + 4 * slot++, static_cast<uint32_t>(out.size()));
            out += header_bytes(kPackageSignature, static_cast<uint32_t>(uninstallable.size()));
            for (const Entry& e : uninstallable) {
                put32(&out, kOffsetTableOffset + 4 * slot++, static_cast<uint32_t>(out.size()));
                out += entry_bytes(e);
            }
        }
        if (with_lib64) {
            put32(&out, kOffsetTableOffset + 4 * kLib64MarkerSlot, kLib64Signature);
            put32(&out, kOffsetTableOffset + 4 * kLib64HeaderSlot, static_cast<uint32_t>(out.size()));
            // Taken before the header is appended, while the size is still the header's own
            // offset; afterwards the sum would point 64 bytes too far.
            const size_t table = out.size() + kPackageHeaderSize;
            out += header_bytes(kLib64Signature, static_cast<uint32_t>(lib64.size()));
            out.resize(table + kOffsetTableSize, '\0');
            for (size_t i = 0; i < lib64.size(); ++i) {
                // This section counts its slots from 0 in its own table, but the offsets still
                // count from the start of the package, not of the section.
                put32(&out, table + 4 * i, static_cast<uint32_t>(out.size()));
                out += entry_bytes(lib64[i]);
            }
        }
        return out;
    }
};

Package sample() {
    Package p;
    p.main = {{"Foo.apk", "apk-bytes"}, {"libx.so", std::string(300, '\xff')}, {"empty.txt", ""}};
    p.uninstallable = {{"Tool.apk", "tool"}};
    p.lib64 = {{"libbar.so", "bar64"}};
    p.with_uninstallable = p.with_lib64 = true;
    return p;
}

// Turns each visit into one line of text, so a single vector comparison covers the order of the
// visits, the counts, names, sizes and checksums.
struct Seen : AppWalkVisitor {
    std::vector<std::string> lines;
    void section(const char* name, const AppSection& s) override {
        lines.push_back(std::string("section ") + name + " " + std::to_string(s.count));
    }
    void entry(const char* section, uint32_t index, const AppEntry& e) override {
        lines.push_back(std::string(section) + " " + std::to_string(index) + " " + e.name + " " +
                        std::to_string(e.dataSize) + " " + std::to_string(e.checksum));
    }
};

class PackageFile {
public:
    explicit PackageFile(const std::string& bytes) : path_(dir_ / "Allapp.pkg") {
        EXPECT_TRUE(base::WriteStringToFile(bytes, path_));
    }
    const char* path() const { return path_.c_str(); }
    // Walks the package; the result, and the lines seen in *seen.
    int walk(Seen* seen, std::string* where = nullptr) const {
        int fd = open(path_.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        int r = walk_app_package(fd, seen, where);
        close(fd);
        return r;
    }

private:
    // Has to stay declared before path_: members are initialised in declaration order, and path_
    // is built from dir_.
    TempDir dir_;
    std::string path_;
};

TEST(AppPackage, WalksAllThreeSections) {
    Package p = sample();
    PackageFile f(p.bytes());
    Seen seen;
    ASSERT_EQ(f.walk(&seen), kAppReadOk);
    // The last number of an entry line is its checksum: "tool" gives 116 + 111 + 111 + 108 = 446.
    // The empty file shows that an entry with no data is still visited, with size and sum 0.
    const std::vector<std::string> want = {
            "section main 3",           "main 0 Foo.apk 9 912",      "main 1 libx.so 300 76500",
            "main 2 empty.txt 0 0",     "section uninstallable 1",   "uninstallable 0 Tool.apk 4 446",
            "section lib64 1",          "lib64 0 libbar.so 5 415",
    };
    EXPECT_EQ(seen.lines, want);
}

TEST(AppPackage, SectionsOnlyWhereAnnounced) {
    Package p = sample();
    p.with_uninstallable = false;
    p.with_lib64 = false;
    PackageFile f(p.bytes());
    Seen seen;
    ASSERT_EQ(f.walk(&seen), kAppReadOk);
    // One section line and three main entries. The sample still holds entries for the other
    // sections, but nothing announces them.
    EXPECT_EQ(seen.lines.size(), 4u);

    // The name followed by a further character announces nothing.
    AppPackageHeader h;
    // The announcing name is 13 characters and a NUL. Here the 14th byte is 'x', so a comparison
    // of the characters alone would wrongly match; in the second header the zero fill supplies the
    // NUL.
    std::string bytes = header_bytes(kPackageSignature, 0, "newqmvapk.pkgx");
    decode_package_header(reinterpret_cast<const uint8_t*>(bytes.data()), &h);
    EXPECT_FALSE(has_uninstallable_section(h));
    bytes = header_bytes(kPackageSignature, 0, "newqmvapk.pkg");
    decode_package_header(reinterpret_cast<const uint8_t*>(bytes.data()), &h);
    EXPECT_TRUE(has_uninstallable_section(h));
}

TEST(AppPackage, EntryData) {
    Package p;
    p.main = {{"a.bin", "xyz"}};
    const std::string bytes = p.bytes();
    PackageFile f(bytes);
    int fd = open(f.path(), O_RDONLY);
    AppEntry e;
    // 624 is the first byte after header and table. The name "a.bin" takes 6 bytes with its NUL,
    // so the data starts at 624 + 40 + 6 = 670 and the file ends at 673.
    ASSERT_EQ(read_app_entry(fd, bytes.size(), 624, &e), kAppReadOk);
    close(fd);
    EXPECT_EQ(e.nameLength, 6u);
    EXPECT_EQ(e.dataOffset, 624u + 0x28 + 6);
    EXPECT_EQ(bytes.substr(e.dataOffset, e.dataSize), "xyz");
    EXPECT_EQ(e.checksum, byte_sum(0, reinterpret_cast<const uint8_t*>("xyz"), 3));
}

// The entry checksum is the plain sum of the bytes modulo 2^32, whatever the
// length: around the summing blocks, from an odd start, and past the wrap.
TEST(AppPackage, ByteSumAtEveryLength) {
    std::vector<uint8_t> data((17u << 20) + 3);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xFF - i % 7);
    auto reference = [&](size_t from, size_t count) {
        uint64_t sum = 0;
        for (size_t i = from; i < from + count; ++i) sum += data[i];
        return static_cast<uint32_t>(sum);
    };
    for (size_t from : {size_t{0}, size_t{1}}) {
        for (size_t count : {0, 1, 255, 256, 257, 511, 512, 4099}) {
            EXPECT_EQ(byte_sum(5, data.data() + from, count), 5 + reference(from, count)) << from << "+" << count;
        }
    }
    // 17 MiB of bytes near 0xFF sum past 2^32.
    ASSERT_GT(uint64_t{0xFC} * data.size(), uint64_t{1} << 32);
    EXPECT_EQ(byte_sum(0, data.data(), data.size()), reference(0, data.size()));
}

// Every corruption is refused with its reason, before anything past the file
// or the table is touched.
TEST(AppPackage, CorruptPackagesAreRefused) {
    const size_t first = kOffsetTableOffset + kOffsetTableSize;  // the first entry's offset
    auto main_slot = [](size_t i) { return kOffsetTableOffset + 4 * i; };
    // Several cases sit right at a limit. 623 bytes is one short of header and table; 138 main
    // entries fit alone but not with the uninstallable header; 3 + 1 + 135 = 139 slots exceed the
    // shared 138. An entry offset of 0xFFFFFFF0 plus 0x28 would wrap to 0x18 in 32 bits. A 64-bit
    // header 100 bytes before the end fits by itself, but its 560-byte table does not, and that
    // has to be reported ahead of the wrong signature found there.
    struct Case {
        const char* what;
        // Changes the package before it is laid out, so lengths, sums and offsets still agree and
        // only the chosen property is wrong. For "...apk" the deciding dot is at index 2, which
        // leaves ".." as the folder name.
        std::function<void(Package*)> shape;
        // Patches the finished bytes, for values that bytes() would not write itself. Offsets of
        // later pieces are read back from the table with get32, so they follow the layout.
        std::function<void(std::string*)> spoil;
        int result;
        // Names the piece that failed, which tells apart cases sharing a result, such as the many
        // that give kAppReadOutside.
        const char* where;
    } cases[] = {
            {"shorter than the table", nullptr, [](std::string* b) { b->resize(623); }, kAppReadOutside,
             "offset table"},
            {"shorter than a header", nullptr, [](std::string* b) { b->resize(63); }, kAppReadOutside,
             "main header"},
            {"wrong header signature", nullptr, [](std::string* b) { put32(b, 0, 0x12345678); },
             kAppReadBadSignature, "main header"},
            {"bound signature, not accepted", nullptr, [](std::string* b) { put32(b, 0, kBoundPackageSignature); },
             kAppReadBadSignature, "main header"},
            {"entry offset past the end", nullptr,
             [&](std::string* b) { put32(b, main_slot(1), static_cast<uint32_t>(b->size())); }, kAppReadOutside,
             "main entry 1"},
            {"entry offset near 2^32", nullptr, [&](std::string* b) { put32(b, main_slot(0), 0xFFFFFFF0); },
             kAppReadOutside, "main entry 0"},
            {"entry header cut by the end", nullptr,
             [&](std::string* b) { put32(b, main_slot(0), static_cast<uint32_t>(b->size() - 20)); },
             kAppReadOutside, "main entry 0"},
            {"wrong entry signature", nullptr, [&](std::string* b) { put32(b, first, 0x41504B54); },
             kAppReadBadSignature, "main entry 0"},
            {"name length past the end", nullptr, [&](std::string* b) { put32(b, first + 0x24, 0xFFFFFFFF); },
             kAppReadOutside, "main entry 0"},
            {"data size past the end", nullptr, [&](std::string* b) { put32(b, first + 4, 0xFFFFFFFF); },
             kAppReadOutside, "main entry 0"},
            {"name length 0", nullptr, [&](std::string* b) { put32(b, first + 0x24, 0); }, kAppReadBadName,
             "main entry 0"},
            {"empty name", [](Package* p) { p->main[0].name = ""; }, nullptr, kAppReadBadName, "main entry 0"},
            {"name without NUL", nullptr, [&](std::string* b) { (*b)[first + 0x28 + 7] = 'x'; }, kAppReadBadName,
             "main entry 0"},
            {"name with a folder", [](Package* p) { p->main[1].name = "../../system/bin/sh"; }, nullptr,
             kAppReadBadName, "main entry 1"},
            {"absolute name", [](Package* p) { p->main[0].name = "/etc/passwd"; }, nullptr, kAppReadBadName,
             "main entry 0"},
            {"name ..", [](Package* p) { p->main[0].name = ".."; }, nullptr, kAppReadBadName, "main entry 0"},
            {"application folder ..", [](Package* p) { p->main[0].name = "...apk"; }, nullptr, kAppReadBadName,
             "main entry 0"},
            {"application folder .", [](Package* p) { p->main[0].name = "..apk"; }, nullptr, kAppReadBadName,
             "main entry 0"},
            {"name over 255 bytes", [](Package* p) { p->main[0].name = std::string(256, 'n'); }, nullptr,
             kAppReadBadName, "main entry 0"},
            {"139 main entries", nullptr, [](std::string* b) { put32(b, 0x0C, 139); }, kAppReadTooMany,
             "main section"},
            {"138 main entries and the uninstallable header", nullptr, [](std::string* b) { put32(b, 0x0C, 138); },
             kAppReadTooMany, "main section"},
            {"uninstallable entries past slot 137",
             [](Package* p) { p->lib64.clear(); p->with_lib64 = false; },
             [&](std::string* b) { put32(b, get32(*b, main_slot(3)) + 0x0C, 135); },  // 3 + 1 + 135 slots
             kAppReadTooMany, "uninstallable section"},
            {"uninstallable header below the table", nullptr, [&](std::string* b) { put32(b, main_slot(3), 0x3C); },
             kAppReadOutside, "uninstallable section"},
            {"uninstallable header past the end", nullptr,
             [&](std::string* b) { put32(b, main_slot(3), static_cast<uint32_t>(b->size() - 10)); },
             kAppReadOutside, "uninstallable section"},
            {"uninstallable header signature", nullptr,
             [&](std::string* b) { put32(b, get32(*b, main_slot(3)), kLib64Signature); },
             kAppReadBadSignature, "uninstallable section"},
            {"lib64 header past the end", nullptr,
             [&](std::string* b) { put32(b, main_slot(kLib64HeaderSlot), static_cast<uint32_t>(b->size() - 100)); },
             kAppReadOutside, "lib64 section"},
            {"lib64 header at 0", nullptr, [&](std::string* b) { put32(b, main_slot(kLib64HeaderSlot), 0); },
             kAppReadOutside, "lib64 section"},
            {"lib64 header signature", nullptr,
             [&](std::string* b) { put32(b, get32(*b, main_slot(kLib64HeaderSlot)), kPackageSignature); },
             kAppReadBadSignature, "lib64 section"},
            {"141 lib64 entries", nullptr,
             [&](std::string* b) { put32(b, get32(*b, main_slot(kLib64HeaderSlot)) + 0x0C, 141); },
             kAppReadTooMany, "lib64 section"},
            {"lib64 entry data cut by the end", nullptr, [](std::string* b) { b->resize(b->size() - 1); },
             kAppReadOutside, "lib64 entry 0"},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh sample, so no corruption carries over to the next one.
        Package p = sample();
        if (c.shape) c.shape(&p);
        std::string bytes = p.bytes();
        if (c.spoil) c.spoil(&bytes);
        PackageFile f(bytes);
        Seen seen;
        std::string where;
        EXPECT_EQ(f.walk(&seen, &where), c.result) << c.what;
        EXPECT_EQ(where, c.where) << c.what;
    }
}

TEST(AppPackage, EntryKinds) {
    struct Case {
        const char* name;
        AppEntryKind kind;
        // The length of the folder name, for applications only: "a.so.apk" gives 4 for "a.so". The
        // other kinds expect the 0 set before the call.
        size_t base;
    } cases[] = {
            {"libx.so", AppEntryKind::kNativeLibrary, 0},
            {"libx.so.1", AppEntryKind::kNativeLibrary, 0},
            {"a.sox", AppEntryKind::kNativeLibrary, 0},
            {"LIB.SO", AppEntryKind::kNativeLibrary, 0},
            {"Foo.APK", AppEntryKind::kApplication, 3},
            {"Foo.apk.bak", AppEntryKind::kApplication, 3},
            {"Foo.ApKx", AppEntryKind::kApplication, 3},
            {"a.b.apk.so", AppEntryKind::kNativeLibrary, 0},  // the nearest dot to the end decides
            {"a.so.apk", AppEntryKind::kApplication, 4},
            {"run.sh", AppEntryKind::kPlainFile, 0},
            {".so", AppEntryKind::kPlainFile, 0},
            {".apk", AppEntryKind::kPlainFile, 0},
            {"x", AppEntryKind::kPlainFile, 0},
            {"x.s", AppEntryKind::kPlainFile, 0},
            {"x.ap", AppEntryKind::kPlainFile, 0},
            {"tiqa_auto.sh", AppEntryKind::kPlainFile, 0},
    };
    for (const Case& c : cases) {
        size_t base = 0;
        EXPECT_EQ(classify_entry_name(c.name, &base), c.kind) << c.name;
        EXPECT_EQ(base, c.base) << c.name;
    }
}

// Property values handed to the platform check, and the keys asked for.
std::map<std::string, std::string> g_props;
// Records the keys in order, including those without a value. The number of keys shows how far the
// platform check went.
std::vector<std::string> g_asked;
// The check takes a plain function pointer, which a capturing lambda cannot become, so the values
// and the record live in globals. A key missing from the map yields the caller's default.
std::string fake_property(const char* key, const char* def) {
    g_asked.push_back(key);
    auto it = g_props.find(key);
    return it == g_props.end() ? def : it->second;
}

TEST(AppPackage, PlatformCheck) {
    struct Case {
        const char* what;
        uint32_t tag;
        // A std::string with a given length, so that a case can hold an unprintable byte and a
        // full 8-byte name without a NUL.
        std::string platform;  // up to 8 bytes
        std::map<std::string, std::string> props;
        int result;
        // 0 means the tag or the name settled the matter without a property, 1 that
        // sys.zeq.platform matched, 2 that ro.zeq.realplatform was needed as well. The refusal
        // line quotes the second property's value, "update" when it is unset.
        size_t asked;
        const char* line;  // the coded line, when refused
    } cases[] = {
            {"no tag", 0x5074666E, "other", {}, 0, 0, nullptr},
            {"two characters", kPlatformTag, "A1", {}, 0, 0, nullptr},
            {"unprintable third byte", kPlatformTag, std::string("ab\x7f" "cd", 5), {}, 0, 0, nullptr},
            {"both defaults", kPlatformTag, "update", {}, 0, 1, nullptr},
            {"sys.zeq.platform", kPlatformTag, "t3l", {{"sys.zeq.platform", "t3l"}, {"ro.zeq.realplatform", "x"}}, 0,
             1, nullptr},
            {"ro.zeq.realplatform", kPlatformTag, "t3l", {{"sys.zeq.platform", "y"}, {"ro.zeq.realplatform", "t3l"}},
             0, 2, nullptr},
            {"neither", kPlatformTag, "t3l", {{"sys.zeq.platform", "t3"}, {"ro.zeq.realplatform", "t3lx"}}, -1, 2,
             "zeqprint 8 device:t3lx  app :t3l not same "},
            {"case differs", kPlatformTag, "T3L", {{"ro.zeq.realplatform", "t3l"}}, -1, 2,
             "zeqprint 8 device:t3l  app :T3L not same "},
            {"eight bytes, no NUL", kPlatformTag, "abcdefgh", {{"ro.zeq.realplatform", "abcdefgh"}}, 0, 2, nullptr},
            {"eight bytes, no NUL, refused", kPlatformTag, "abcdefgh", {}, -1, 2,
             "zeqprint 8 device:update  app :abcdefgh not same "},
    };
    for (const Case& c : cases) {
        g_props = c.props;
        // Without this the count would include the keys of earlier cases.
        g_asked.clear();
        std::string bytes = header_bytes(kPackageSignature, 0, "Allapp.pkg", c.tag, c.platform);
        // The byte after the platform name is not part of it.
        bytes.push_back('Z');
        AppPackageHeader h;
        decode_package_header(reinterpret_cast<const uint8_t*>(bytes.data()), &h);
        PipeCapture pipe;
        EXPECT_EQ(check_package_platform(h, fake_property), c.result) << c.what;
        EXPECT_EQ(g_asked.size(), c.asked) << c.what;
        if (c.line) {
            // A refusal prints two lines, the message and then one with no text; an accepted
            // header must print nothing.
            EXPECT_EQ(pipe.lines(), (std::vector<std::string>{c.line, "zeqprint 8 "})) << c.what;
        } else {
            EXPECT_EQ(pipe.text(), "") << c.what;
        }
    }
}

TEST(AppPackage, ReadBinHearder) {
    // Unset properties read as "update" on this host.
    Package p;
    p.main = {{"a", "1"}};
    p.tag = kPlatformTag;
    p.platform = "update";
    {
        PackageFile f(p.bytes());
        PipeCapture pipe;
        // Cleared first, so the fileCount and platform name checked below can only come from this
        // call.
        memset(&gFilePackageHearder, 0, sizeof(gFilePackageHearder));
        EXPECT_EQ(readBinHearder(f.path()), 0);
        EXPECT_EQ(gFilePackageHearder.fileCount, 1u);
        EXPECT_EQ(platform_name(gFilePackageHearder), "update");
        EXPECT_EQ(pipe.text(), "");
    }
    p.platform = "t3l";
    {
        PackageFile f(p.bytes());
        PipeCapture pipe;
        EXPECT_EQ(readBinHearder(f.path()), -1);
        EXPECT_EQ(pipe.lines(), (std::vector<std::string>{"zeqprint 8 device:update  app :t3l not same ",
                                                          "zeqprint 8 "}));
    }
    {
        TempDir dir;
        PipeCapture pipe;
        // The folder exists but no package was written to it, so the open itself fails.
        EXPECT_EQ(readBinHearder((dir / "Allapp.pkg").c_str()), -1);
        EXPECT_EQ(pipe.lines(), (std::vector<std::string>{"ui_print readBinHearder file open fail", "ui_print "}));
    }
    {
        // One byte short of a header: the file opens, but the read cannot deliver 64 bytes.
        PackageFile f(header_bytes(kPackageSignature, 0).substr(0, 63));
        PipeCapture pipe;
        EXPECT_EQ(readBinHearder(f.path()), -1);
        EXPECT_EQ(pipe.lines(), (std::vector<std::string>{"ui_print readBinHearder file read fail", "ui_print "}));
    }
    // An interface-bound header passes only once the interface check has
    // switched the expected signature.
    std::string bound = p.bytes();
    put32(&bound, 0, kBoundPackageSignature);
    // Clears the platform tag, since p still names "t3l" and would be refused for its platform.
    // Only the signature then decides both calls.
    put32(&bound, 0x34, 0);
    PackageFile f(bound);
    {
        PipeCapture pipe;
        EXPECT_EQ(readBinHearder(f.path()), -1);
        // The message gives the expected signature first and the one found second.
        EXPECT_EQ(pipe.lines()[0], "ui_print readBinHearder F_Signature_Error 41504b50 46785569 ");
    }
    apppackageheader = kBoundPackageSignature;
    EXPECT_EQ(readBinHearder(f.path()), 0);
    // Restores the global for the rest of the process; otherwise later reads of ordinary packages
    // would fail on their signature. The check above is an EXPECT, so this line runs even when it
    // fails.
    apppackageheader = kPackageSignature;
}

}  // namespace
