#include "devconfig/panel_board.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/file.h"
#include <gtest/gtest.h>

#include "driver/runstate.h"
#include "driver/testing.h"
#include "driver/zeqdata_testing.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

void put32(Bytes& b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(Bytes& b, size_t off, uint16_t v) {
    b[off] = static_cast<uint8_t>(v);
    b[off + 1] = static_cast<uint8_t>(v >> 8);
}
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Sets the two sum bytes of a 456-byte record at the start of `b`.
void seal(Bytes& b) {
    uint8_t even = 0, odd = 0;
    for (size_t i = 0; i <= 452; i += 2) even += b[i];
    for (size_t i = 1; i <= 453; i += 2) odd += b[i];
    b[454] = even;
    b[455] = odd;
}

// A record whose every byte differs from the partition's sentinel and from
// its neighbours, so that a copy shows in full.
Bytes record(uint32_t signature) {
    Bytes b(456);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
    put32(b, 0, signature);
    // Needed because the pattern would set bit 31 of this word: byte 167 would be 167 * 7 + 1 =
    // 1170, or 0x92 in eight bits, and the record would announce an extension.
    put32(b, 164, 0);  // no extension
    // Last, because the sums cover the signature and the descriptor.
    seal(b);
    return b;
}

// A panel record followed by an extension of `data` (L = its length), with
// `count` and the sum of the first `count` data bytes.
Bytes panel_with_ext(const Bytes& data, int32_t count) {
    Bytes b = record(0x706E6C63);
    // The length given here counts the data alone, not the 12 header bytes. The descriptor lies
    // inside the record, so the record has to be sealed again.
    put32(b, 164, 0x80000000u | static_cast<uint32_t>(data.size()));
    seal(b);
    Bytes ext(12);
    put32(ext, 0, 0x70457874);
    put32(ext, 4, static_cast<uint32_t>(count));
    uint32_t sum = 0;
    // `count` is separate from the data's length so that a test can state a smaller one. It must
    // not exceed that length, and a negative one leaves the sum at 0.
    for (int32_t i = 0; i < count; ++i) sum += data[i];
    put32(ext, 8, sum);
    b.insert(b.end(), ext.begin(), ext.end());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// Text printed with a newline at its end arrives as three lines: the text, an empty line and a
// bare prefix.
Lines msg(const std::string& text) { return {"ui_print " + text, "", "ui_print "}; }

TEST(RecordSums, HandComputed) {
    // Signature bytes 63 6C 6E 70, all else 0: even 0x63+0x6E, odd 0x6C+0x70.
    Bytes b(456);
    put32(b, 0, 0x706E6C63);
    b[454] = 0xD1;
    b[455] = 0xDC;
    EXPECT_TRUE(record_sums_ok(b.data()));
    Bytes sealed = b;
    seal(sealed);
    EXPECT_EQ(sealed, b);  // the test's own helper agrees
    b[453] = 1;            // the last byte counted in the odd sum
    EXPECT_FALSE(record_sums_ok(b.data()));
    b[453] = 0;
    b[454] = 0xD2;
    EXPECT_FALSE(record_sums_ok(b.data()));
}

TEST(CheckPanelFile, Cases) {
    struct Case {
        const char* name;
        Bytes file;
        int want;
        Lines lines;
    };
    // Sealed with this signature, so the signature alone is wrong.
    Bytes bad_sig = record(0x706E6C64);
    Bytes bad_even = record(0x706E6C63);
    bad_even[454] ^= 1;
    Bytes bad_odd = record(0x706E6C63);
    bad_odd[455] ^= 0x80;
    Bytes longer = record(0x706E6C63);
    longer.resize(600, 0x33);
    Bytes short_rec = record(0x706E6C63);
    short_rec.pop_back();
    Bytes data(20);
    // The values run from 0xF0 past 0xFF to 0x03, so adding them as signed bytes would give
    // another sum.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xF0 + i);
    Bytes bad_magic = panel_with_ext(data, 20);
    // Offset 456 is the first byte after the record, the low byte of the magic.
    bad_magic[456] ^= 1;
    Bytes bad_sum = panel_with_ext(data, 20);
    // Data starts at 456 + 12 = 468. The record's sums do not cover it, so the extension's own sum
    // has to catch the change.
    bad_sum[468 + 5] ^= 1;
    // 456 + 12 = 468 bytes would be complete; with 467 the header is one byte short.
    Bytes ext_short = panel_with_ext({}, 0);
    ext_short.pop_back();
    Bytes ext_count_past_end = panel_with_ext(data, 20);
    // The file has 488 bytes: 32 after the record, 20 of them data, so 21 is the first count
    // refused.
    put32(ext_count_past_end, 460, 21);
    // 4085 + 12 = 4097, one more than the area holds; the 4084 bytes used in the table fill it
    // exactly.
    Bytes ext_too_big = panel_with_ext(Bytes(4085, 0), 0);
    Bytes ext_huge_len = record(0x706E6C63);
    // Bit 31 with the longest length, 0x7FFFFFFF: the length test must refuse it, and adding the
    // header must not wrap it round.
    put32(ext_huge_len, 164, 0xFFFFFFFF);
    seal(ext_huge_len);

    const std::vector<Case> cases = {
        {"exact record", record(0x706E6C63), 0, {}},
        {"complement signature", record(0x8F91939C), 0, {}},
        {"bytes after a record without extension", longer, 0, {}},
        {"too short", short_rec, 1,
         msg("file length error 455 456 !")},
        {"empty", {}, 1, msg("file length error 0 456 !")},
        {"signature", bad_sig, 1, msg("file signature error!")},
        {"even sum", bad_even, 1, msg("file checksum error!")},
        {"odd sum", bad_odd, 1, msg("file checksum error!")},
        {"extension of L=0", panel_with_ext({}, 0), 0, {}},
        {"extension with data", panel_with_ext(data, 20), 0, {}},
        {"count below L", panel_with_ext(data, 7), 0, {}},
        {"negative count sums nothing", panel_with_ext(data, -5), 0, {}},
        {"extension filling the area", panel_with_ext(Bytes(4084, 1), 4084), 0, {}},
        {"extension header cut", ext_short, 1, msg("extdata file length error 467 456 !")},
        {"extension length past the file", ext_huge_len, 1,
         msg("extdata file length error 456 456 !")},
        {"extension magic", bad_magic, 1, msg("ext pannel data error  !")},
        {"extension sum", bad_sum, 1, msg("ext pannel data error  !")},
        {"count past the file's end", ext_count_past_end, 1, msg("ext pannel data error  !")},
        {"extension past the area", ext_too_big, 1, msg("extdata length error 4097 4096 !")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One capture per case, so its lines hold that case's output alone.
        PipeCapture pipe;
        EXPECT_EQ(checkpanelcfgfile(c.file.data(), static_cast<int>(c.file.size())), c.want);
        EXPECT_EQ(pipe.lines(), c.lines);
    }
}

// The update root in a scratch folder, the partition in a sentinel image.
class RecordStepTest : public ::testing::Test {
protected:
    void SetUp() override {
        used_str = qmvstr_en;
        menu_index = 0;
        USB_PATCH = root.path.c_str();
    }
    void TearDown() override {
        USB_PATCH = "/storage/sdcard1";
        used_str = qmvstr_chinese;
    }
    void file(const char* name, const Bytes& b) {
        ASSERT_TRUE(base::WriteStringToFile(str(b), root / name));
    }
    // The changes expected when `writes` land on the image as it stands.
    ZeqdataImage::Changes expected(const std::vector<std::pair<size_t, Bytes>>& writes) {
        std::vector<uint8_t> want = image.bytes;
        for (const auto& w : writes) std::copy(w.second.begin(), w.second.end(), want.begin() + w.first);
        ZeqdataImage::Changes c;
        for (size_t i = 0; i < want.size(); ++i) {
            if (want[i] != image.bytes[i]) c.push_back({i, want[i]});
        }
        return c;
    }
    void stored(size_t off, const Bytes& b) { image.put(off, str(b)); }

    TempDir root;
    ZeqdataImage image;
    PipeCapture pipe;
};

using PanelStep = RecordStepTest;

// The done text carries no newline, so no empty line follows it, unlike the start text.
const Lines kPanelOk = {"addmenu update LCD parama ...",
                        "ui_print start update 7351lcdconfig.cfg!", "", "ui_print ",
                        "ui_print update panel config done ! ", "ui_print ",
                        "fmenu update LCD parama(OK)"};

TEST_F(PanelStep, StoresTheRecordOnly) {
    Bytes rec = record(0x8F91939C);
    Bytes f = rec;
    f.resize(700, 0x11);  // ignored: no extension
    file("7351lcdconfig.cfg", f);
    EXPECT_EQ(CheckAndUpdataPanelcfg(), 0);
    EXPECT_EQ(image.changes(), expected({{0x70, rec}}));
    EXPECT_EQ(pipe.lines(), kPanelOk);
}

TEST_F(PanelStep, StoresTheExtensionHeaderAndData) {
    Bytes data(20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
    Bytes f = panel_with_ext(data, 20);
    Bytes with_tail = f;
    // The descriptor still says 20, so the copy stops after 32 bytes and these 8 stay out of the
    // partition.
    with_tail.insert(with_tail.end(), 8, 0x77);  // after the extension: ignored
    file("7351lcdconfig.cfg", with_tail);
    EXPECT_EQ(CheckAndUpdataPanelcfg(), 0);
    EXPECT_EQ(image.changes(), expected({{0x70, Bytes(f.begin(), f.begin() + 456)},
                                         {0x7000, Bytes(f.begin() + 456, f.end())}}));
}

TEST_F(PanelStep, TouchWordFollowsTheWatchedFields) {
    struct Case {
        const char* name;
        uint32_t stored_sig;
        size_t changed_field;  // 0: none
        bool cleared;
    };
    // The word is cleared when the stored signature equals the file's and a watched field differs.
    // A stored complement counts as another kind, so a changed field then leaves the word alone.
    const Case cases[] = {
        {"same kind, first field changed", 0x706E6C63, 76, true},
        {"same kind, second field changed", 0x706E6C63, 78, true},
        {"same kind, same fields", 0x706E6C63, 0, false},
        {"complement stored, field changed", 0x8F91939C, 76, false},
        {"nothing stored", 0xA5A5A5A5, 76, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes rec = record(0x706E6C63);
        Bytes old = rec;
        put32(old, 0, c.stored_sig);
        // 0x1234 differs from the pattern's own values, 0x1C15 at 76 and 0x2A23 at 78.
        if (c.changed_field != 0) put16(old, c.changed_field, 0x1234);
        // Stored again on each pass, since the pass before has overwritten the record and may have
        // cleared the word.
        stored(0x70, old);
        stored(0x700, {1, 2, 3, 4});
        file("7351lcdconfig.cfg", rec);
        EXPECT_EQ(CheckAndUpdataPanelcfg(), 0);
        std::vector<std::pair<size_t, Bytes>> writes = {{0x70, rec}};
        if (c.cleared) writes.push_back({0x700, {0, 0, 0, 0}});
        EXPECT_EQ(image.changes(), expected(writes));
    }
}

TEST_F(PanelStep, FailuresStoreNothing) {
    const Lines head = {"addmenu update LCD parama ...",
                        "ui_print start update 7351lcdconfig.cfg!", "", "ui_print "};
    const std::string fail = "fmenu update LCD parama(fail)";

    // No file.
    EXPECT_EQ(CheckAndUpdataPanelcfg(), 2);
    Lines want = head;
    want.insert(want.end(), {"zeqprint 8 file not found!", "zeqprint 8 ", fail});
    EXPECT_EQ(pipe.lines(), want);

    // A file that does not check out.
    Bytes bad = record(0x706E6C63);
    bad[454] ^= 1;
    file("7351lcdconfig.cfg", bad);
    pipe.clear();
    menu_index = 0;
    EXPECT_EQ(CheckAndUpdataPanelcfg(), 2);
    want = head;
    want.insert(want.end(), {"ui_print file checksum error!", "", "ui_print ",
                             "zeqprint 8 Read file fail!", "zeqprint 8 ", fail});
    EXPECT_EQ(pipe.lines(), want);
    EXPECT_EQ(image.changes(), ZeqdataImage::Changes{});

    // No partition.
    file("7351lcdconfig.cfg", record(0x706E6C63));
    zeqdata_path = "/nonexistent/zeqdata";
    pipe.clear();
    menu_index = 0;
    EXPECT_EQ(CheckAndUpdataPanelcfg(), 2);
    zeqdata_path = image.path.c_str();
    want = head;
    want.insert(want.end(), {"zeqprint 8 map device fail!", "", "zeqprint 8 ", fail});
    EXPECT_EQ(pipe.lines(), want);
}

TEST_F(PanelStep, RootTooLongForThePathIsNoFile) {
    // The 100-byte buffer holds 99 characters: the root, "/" and the 17 of the name.
    std::string deep = root.path + "/" + std::string(99 - 18 - root.path.size() - 1, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    ASSERT_TRUE(base::WriteStringToFile(str(record(0x706E6C63)), deep + "/7351lcdconfig.cfg"));
    USB_PATCH = deep.c_str();
    EXPECT_EQ(CheckAndUpdataPanelcfg(), 0);
    std::string deeper = deep + "e";
    ASSERT_EQ(mkdir(deeper.c_str(), 0755), 0);
    ASSERT_TRUE(base::WriteStringToFile(str(record(0x706E6C63)), deeper + "/7351lcdconfig.cfg"));
    USB_PATCH = deeper.c_str();
    pipe.clear();
    EXPECT_EQ(CheckAndUpdataPanelcfg(), 2);
    EXPECT_NE(pipe.text().find("zeqprint 8 file not found!"), std::string::npos);
}

using BoardStep = RecordStepTest;

TEST_F(BoardStep, StoresTheFile) {
    // The signature and its complement are both accepted and stored as they are. The target 0x238
    // is 0x70 + 456, right behind the panel record.
    for (uint32_t sig : {0x42434647u, 0xBDBCB9B8u}) {
        SCOPED_TRACE(sig);
        pipe.clear();
        menu_index = 0;
        Bytes rec = record(sig);
        file("7351boardcfg.cfg", rec);
        EXPECT_EQ(CheckAndUpdataBoardcfg(), 0);
        EXPECT_EQ(image.changes(), expected({{0x238, rec}}));
        EXPECT_EQ(pipe.lines(), (Lines{"addmenu update Board configs ...",
                                       "ui_print start update board config!", "", "ui_print ",
                                       "ui_print update board config done !456 ", "ui_print ",
                                       "fmenu update Board configs(OK)"}));
    }
}

TEST_F(BoardStep, RefusesBadFiles) {
    Bytes good = record(0x42434647);
    Bytes shorter(good.begin(), good.end() - 1);
    Bytes longer = good;
    longer.push_back(0);
    Bytes bad_sig = record(0x42434646);
    Bytes bad_sum = good;
    bad_sum[455] ^= 1;
    struct Case {
        const char* name;
        const Bytes* file;  // null: no file
        Lines why;
    };
    // 455 and 457 bytes sit on either side of the one accepted length. A missing file has no
    // reason line of its own, just the shared failure text.
    const Case cases[] = {
        {"missing", nullptr, {}},
        {"455 bytes", &shorter, msg("file length error 455 456 !")},
        {"457 bytes", &longer, msg("file length error 457 456 !")},
        {"signature", &bad_sig, msg("file signature error!")},
        {"sum", &bad_sum, msg("file checksum error!")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the file of the pass before, so the row without a file finds none wherever it
        // stands in the table.
        unlink((root / "7351boardcfg.cfg").c_str());
        if (c.file != nullptr) file("7351boardcfg.cfg", *c.file);
        pipe.clear();
        menu_index = 0;
        EXPECT_EQ(CheckAndUpdataBoardcfg(), 1);
        Lines want = {"addmenu update Board configs ...", "ui_print start update board config!",
                      "", "ui_print "};
        want.insert(want.end(), c.why.begin(), c.why.end());
        want.insert(want.end(), {"zeqprint 8 Read file fail!", "zeqprint 8 ",
                                 "fmenu update Board configs(fail)",
                                 "zeqprint 8 update board config fail!", "", "zeqprint 8 "});
        EXPECT_EQ(pipe.lines(), want);
        EXPECT_EQ(image.changes(), ZeqdataImage::Changes{});
    }
}

TEST_F(BoardStep, MissingPartition) {
    file("7351boardcfg.cfg", record(0x42434647));
    zeqdata_path = "/nonexistent/zeqdata";
    // Called directly, so the result is 2 and no header lines appear; through the step it would be
    // 1.
    EXPECT_EQ(UpdateBoardcfg((root / "7351boardcfg.cfg").c_str()), 2);
    zeqdata_path = image.path.c_str();
    EXPECT_EQ(pipe.lines(), (Lines{"zeqprint 8 map device fail!", "", "zeqprint 8 "}));
}

TEST_F(BoardStep, KeepsStoredBacklightLimits) {
    // The 8 bytes mirror record offsets 108 to 115: maximum, minimum and marker. They are stored
    // at 0x238 + 108 = 0x2A4.
    Bytes limits(8);
    put16(limits, 0, 80);
    put16(limits, 2, 10);
    put32(limits, 4, 0x626C6474);
    struct Case {
        const char* name;
        uint32_t stored_marker;
        uint32_t file_marker;
        bool kept;
    };
    const Case cases[] = {
        {"file without limits", 0x626C6474, 0, true},
        {"file with the complement marker", 0x626C6474, 0x9D939B8B, false},
        {"file with its own limits", 0x626C6474, 0x626C6474, false},
        {"none stored", 0x9D939B8B, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes st = limits;
        put32(st, 4, c.stored_marker);
        stored(0x2A4, st);
        Bytes rec = record(0x42434647);
        put16(rec, 108, 60);
        put16(rec, 110, 5);
        put32(rec, 112, c.file_marker);
        // The fields set above are summed bytes, and an unsealed file would be refused before the
        // limits are looked at.
        seal(rec);
        file("7351boardcfg.cfg", rec);
        EXPECT_EQ(UpdateBoardcfg((root / "7351boardcfg.cfg").c_str()), 0);
        Bytes want = rec;  // the sums stay as the file had them
        // The kept block includes the marker, so the new record again counts as having limits: 80
        // and 10 instead of 60 and 5.
        if (c.kept) std::copy(limits.begin(), limits.end(), want.begin() + 108);
        EXPECT_EQ(image.changes(), expected({{0x238, want}}));
    }
}

}  // namespace
