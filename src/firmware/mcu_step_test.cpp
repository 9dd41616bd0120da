/*
 * Runs the MCU update step against a fake STM32 on a scripted serial port and checks results,
 * printed text, the marker and the flashed bytes. The container tests build a table and slots in
 * memory and ask how many images count, which are sound and which type each has. The flow tests
 * then let the running MCU's version choose an image, or try the images in turn when no version
 * comes back. The last tests put real files under a temporary root and start from
 * UpdateMcuSoftware, so file reading, size limits and the marker are covered too.
 */
#include "firmware/mcu_step.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/file.h"
#include <gtest/gtest.h>

#include "firmware/mcu_marker.h"
#include "firmware/stm32_testing.h"

namespace {

// The text's own newline stays and another follows it, then an empty line with the same code:
// coded(8, "x\n") gives "zeqprint 8 x", a blank line and "zeqprint 8 ". Some tests compare the
// whole pipe with this, so a change in the print format shows here first.
std::string coded(int code, const std::string& s) {
    return "zeqprint " + std::to_string(code) + " " + s + "\nzeqprint " + std::to_string(code) +
           " \n";
}
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The dates matter as much as the types: kV1 and kV2 lie after the 2020.09.28 14:00:00 reference
// of CheckMcuOK and pass, while kOld lies before it and is refused. kV1 and kV2 differ only in the
// type at the end.
const std::string kV1 = "2020.10.01 10:00:00 NOR_93_932_S32P32F32_V1.00";
const std::string kV2 = "2020.10.01 10:00:00 NOR_93_932_S32P32F32_V2.00";
const std::string kOld = "2019.01.01 10:00:00 NOR_93_932_S32P32F32_V1.00";

// Writes the table entry with its low byte first, whatever the host's byte order: 0x7FFF at index
// 1 puts FF 7F 00 00 in bytes 4 to 7. Nothing is bounds-checked, so the buffer must reach index *
// 4 + 3.
void put_entry(Bytes* c, size_t index, uint32_t value) {
    for (int i = 0; i < 4; ++i) (*c)[index * 4 + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A container of the given STM32 images (each 0x300 bytes, in its slot),
// in a buffer of `capacity` bytes; `length` is its file length.
struct Container {
    Bytes buffer;
    uint64_t length;
};
// The capacity must cover the last slot and its image, because the copies are not checked. An
// image longer than 0x10000 bytes would run into the next slot.
Container make_container(const std::vector<Bytes>& images, size_t capacity = kMcuImageBufferSize) {
    Container c{Bytes(capacity, 0), 0};
    for (size_t i = 0; i < images.size(); ++i) {
        // The table holds the length minus one, so 0x300 bytes are stored as 0x2FF. An entry of 0
        // ends the count, so a one-byte image could not be told from the end of the table.
        put_entry(&c.buffer, i, static_cast<uint32_t>(images[i].size() - 1));
        std::copy(images[i].begin(), images[i].end(), c.buffer.begin() + 0x1000 + i * 0x10000);
        // The file ends with the last image and not at the end of its slot: two images of 0x300
        // bytes give 0x11300. With no images the length stays 0.
        c.length = 0x1000 + i * 0x10000 + images[i].size();
    }
    return c;
}
Bytes image_of(const std::string& version, size_t length = 0x300) {
    Bytes b = stm32_image(length, version, length);
    return b;
}

TEST(McuAllContainer, CountsAndBounds) {
    struct Case {
        const char* name;
        std::vector<uint32_t> entries;
        uint64_t length;
        size_t count;
        std::vector<std::pair<uint64_t, uint32_t>> sound;  // offset and length of each sound image
    };
    // Counting asks only that a slot does not start beyond the file, while a sound image must also
    // fit in it. At length 0x11000 the second slot starts exactly at the end, so it counts but is
    // not sound; one byte less and it no longer counts. An entry of 0xFFFFFFFF means 2^32 bytes,
    // which would wrap to 0 in 32-bit arithmetic and must not pass as a tiny image. In the full
    // table the limit is the file: slot 31 starts at 0x1F1000, slot 32 would start at 0x201000,
    // past 2 MiB.
    const Case cases[] = {
        {"two images", {0x3FFF, 0x7FFF, 0}, 0x19000, 2, {{0x1000, 0x4000}, {0x11000, 0x8000}}},
        {"second slot at the file's end", {0x3FFF, 0x7FFF}, 0x11000, 2, {{0x1000, 0x4000}}},
        {"second slot beyond it", {0x3FFF, 0x7FFF}, 0x10FFF, 1, {{0x1000, 0x4000}}},
        {"first entry 0", {0, 0x3FFF}, 0x19000, 0, {}},
        {"shorter than the table", {0x3FFF}, 0x800, 0, {}},
        {"table cut inside an entry", {0x3FFF}, 3, 0, {}},
        {"length past the file", {0x3FFF, 0x10000}, 0x12000, 2, {{0x1000, 0x4000}}},
        {"length that overflows 32 bits", {0xFFFFFFFF}, 0x200000, 1, {}},
        {"whole table non-zero", std::vector<uint32_t>(1024, 0xFF), 0x200000, 32, {}},
    };
    for (const auto& c : cases) {
        Bytes data(c.length < 0x200000 ? c.length : 0x200000, 0);
        // Only entries that fit whole are written, so the 3-byte file gets none here and is filled
        // by hand below.
        for (size_t i = 0; i < c.entries.size() && i * 4 + 4 <= data.size(); ++i) put_entry(&data, i, c.entries[i]);
        // A table entry cut by the file's end counts as 0.
        if (c.length == 3) data = {0xFF, 0x3F, 0x00};
        EXPECT_EQ(McuAllImageCount(data.data(), c.length), c.count) << c.name;
        std::vector<std::pair<uint64_t, uint32_t>> sound;
        // Goes one index past the count on purpose: an image accepted there would add a pair to
        // the list and fail the comparison.
        for (size_t i = 0; i < c.count + 1; ++i) {
            uint64_t offset;
            uint32_t length;
            if (McuAllImageAt(data.data(), c.length, i, &offset, &length)) sound.push_back({offset, length});
        }
        if (c.count == 32) {
            EXPECT_EQ(sound.size(), 32u) << c.name;  // each 256 bytes in its slot
        } else {
            EXPECT_EQ(sound, c.sound) << c.name;
        }
    }
}

TEST(McuAllContainer, TypesByName) {
    const struct {
        const char* text;
        int type;
    } cases[] = {
        {"NOR_93_932_S32P32F32_V2.00", 2},
        {"G23P S32P32F32_V2", 0},  // the first name of the list decides
        {"S32P32F32_V1 S32P32F32_V2", 1},
        {"S32P32F32_V3", -1},
        {"", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(McuTypeOfText(c.text), c.type) << c.text;

    PipeCapture pipe;
    Container box = make_container({image_of(kV1), image_of("2020.10.01 10:00:00 unknown")});
    EXPECT_EQ(GetMcuFileTypeFromIndex(box.buffer.data(), box.length, 0), 1);
    EXPECT_EQ(GetMcuFileTypeFromIndex(box.buffer.data(), box.length, 1), -1);
    // The whole text is compared, so the order counts too: the version of the image is printed
    // first, and the error line follows only for the image whose type is unknown.
    EXPECT_EQ(pipe.text(), "ui_print mcufile 0: " + kV1 + " \n\nui_print \n" +
                               "ui_print mcufile 1: 2020.10.01 10:00:00 unknown \n\nui_print \n" +
                               coded(8, "error mcu file 1 !\n"));
}

class McuAll : public McuFlowTest {};

// Result 0 means an image was chosen, 1 that the MCU answered with a status frame, 2 that it did
// not answer, -1 that no image fits the running type or the type is unknown, and -2 that the port
// did not open. In the first row the running version is type 2, so the first type 2 image wins, at
// index 1 and offset 0x11000, although index 2 matches as well.
TEST_F(McuAll, ImageOfTheRunningType) {
    const struct {
        const char* name;
        FakeStm32::Version mode;
        std::string running;
        std::vector<Bytes> images;
        int result;
        // Only looked at when the result is 0; the other rows carry a filler.
        size_t chosen;
        std::string told;
    } cases[] = {
        {"first of its type", FakeStm32::Version::Text, "MCU S32P32F32_V2.01",
         {image_of(kV1), image_of(kV2), image_of(kV2)}, 0, 1, ""},
        {"status frame", FakeStm32::Version::Status, "", {image_of(kV1)}, 1, 0,
         coded(7, "get ver fail,will try All!\n")},
        {"no answer", FakeStm32::Version::Silent, "", {image_of(kV1)}, 2, 0,
         coded(7, "get ver fail,will try All!\n")},
        {"unknown running type", FakeStm32::Version::Text, "MCU X9", {image_of(kV1)}, -1, 0,
         coded(8, "error current!\n")},
        {"empty container", FakeStm32::Version::Text, "S32P32F32_V1", {}, -1, 0,
         coded(8, "please check mcuall.bin\n")},
        {"no image of the type", FakeStm32::Version::Text, "G23P", {image_of(kV1), image_of(kV2)}, -1, 0,
         coded(8, "please check mcuall.bin\n")},
    };
    for (const auto& c : cases) {
        FakeStm32 mcu(port);
        mcu.version_mode = c.mode;
        mcu.version = c.running;
        pipe.clear();
        Container box = make_container(c.images);
        uint8_t* image = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(GetMcuDataBuffer(box.buffer.data(), box.length, &image, &length), c.result) << c.name;
        if (c.result == 0) {
            // The image pointer leads into the container's own buffer, not to a copy, so the
            // container must outlive its use.
            EXPECT_EQ(image, box.buffer.data() + 0x1000 + c.chosen * 0x10000) << c.name;
            EXPECT_EQ(length, 0x300u) << c.name;
        }
        EXPECT_TRUE(has(pipe.text(), c.told)) << c.name << ": " << pipe.text();
    }
    port.refuse_open = true;
    Container box = make_container({image_of(kV1)});
    uint8_t* image = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(GetMcuDataBuffer(box.buffer.data(), box.length, &image, &length), -2);
}

TEST_F(McuAll, ChosenImageThatRunsPastTheFileIsRefused) {
    FakeStm32 mcu(port);
    mcu.version_mode = FakeStm32::Version::Text;
    mcu.version = "S32P32F32_V2";
    Container box = make_container({image_of(kV1), image_of(kV2)});
    // An entry of 0x300 means 0x301 bytes, so the second image would end at 0x11301 in a file of
    // 0x11300 bytes. The buffer itself is far larger, so the file length has to be what refuses
    // it.
    put_entry(&box.buffer, 1, 0x300);  // one byte more than the file holds
    EXPECT_EQ(SystemMcuAllUpdate(box.buffer.data(), box.length, box.buffer.size()), -1);
    EXPECT_TRUE(has(pipe.text(), coded(8, "please check mcuall.bin\n")));
    // The refusal comes before any update is begun on the MCU.
    EXPECT_EQ(mcu.enters, 0);
}

TEST_F(McuAll, UpdatesFromTheChosenImage) {
    FakeStm32 mcu(port);
    mcu.version_mode = FakeStm32::Version::Text;
    mcu.version = "S32P32F32_V2";
    mcu.pages = 3;
    Bytes v2 = image_of(kV2);
    Container box = make_container({image_of(kV1), v2});
    // This line goes to standard output and not to the pipe, so the capture has to start before
    // the call. The update prints much more there, hence the search for a part.
    testing::internal::CaptureStdout();
    EXPECT_EQ(SystemMcuAllUpdate(box.buffer.data(), box.length, box.buffer.size()), 0);
    // Both numbers are hexadecimal: 0x11000 is the table's 0x1000 plus one slot of 0x10000.
    EXPECT_TRUE(has(testing::internal::GetCapturedStdout(), "size:300    offset: 11000 \n"));
    EXPECT_EQ(mcu.image(), v2);
    EXPECT_EQ(mcu.enters, 1);

    // The same image refused by the MCU.
    FakeStm32 refusing(port);
    refusing.version_mode = FakeStm32::Version::Text;
    refusing.version = "S32P32F32_V2";
    refusing.pages = 3;
    refusing.fail_after_page = 0;
    refusing.fail_code = 0xF001;
    // The sense turns round between the layers: UpdateMCU_STM32_System returns 0 when the MCU
    // refuses, and SystemMcuAllUpdate reports that as 1, with 0 for success.
    EXPECT_EQ(SystemMcuAllUpdate(box.buffer.data(), box.length, box.buffer.size()), 1);
}

TEST_F(McuAll, TriesEveryImageWhenTheTypeIsUnknown) {
    Bytes bad_sum = image_of(kV1);
    // One flipped bit breaks the checksum, so the image fails after the update has begun but
    // before a page is sent.
    bad_sum[0x10] ^= 1;
    const struct {
        const char* name;
        std::vector<Bytes> images;
        int result;
        int enters;  // images whose update began
        Bytes flashed;
    } cases[] = {
        {"second after the first fails", {bad_sum, image_of(kV2)}, 0, 2, image_of(kV2)},
        {"date check refuses the first: no other is tried", {image_of(kOld), image_of(kV2)}, 0, 0, {}},
        {"all fail", {bad_sum, bad_sum}, 1, 2, {}},
        {"none counted", {}, 0, 0, {}},
    };
    for (const auto& c : cases) {
        FakeStm32 mcu(port);
        mcu.version_mode = FakeStm32::Version::Status;
        mcu.pages = 3;
        pipe.clear();
        Container box = make_container(c.images);
        EXPECT_EQ(SystemMcuAllUpdate(box.buffer.data(), box.length, box.buffer.size()), c.result) << c.name;
        EXPECT_EQ(mcu.enters, c.enters) << c.name;
        EXPECT_EQ(mcu.image(), c.flashed) << c.name;
        EXPECT_TRUE(has(pipe.text(), coded(7, "get ver fail,will try All!\n"))) << c.name;
    }
}

class McuStep : public McuFlowTest {
  protected:
    void put_file(const std::string& name, const Bytes& bytes) {
        ASSERT_TRUE(base::WriteStringToFile(std::string(bytes.begin(), bytes.end()), root / name));
    }
};

TEST_F(McuStep, FilesAndResults) {
    Bytes good = image_of(kV1);
    // Exactly 2 MiB is read and checked (here its sum is wrong).
    Bytes huge_bad = stm32_image(kMcuImageBufferSize, kV1, kMcuImageBufferSize);
    // The flipped byte makes the checksum message the proof that the whole 2 MiB was read and
    // checked, without flashing so large an image.
    huge_bad[0x1000] ^= 1;
    Bytes too_big(kMcuImageBufferSize + 1, 0x11);
    struct Case {
        const char* name;
        int type;
        const char* file;
        Bytes bytes;
        FakeStm32::Version version;
        // Above 0 it is the code the fake MCU fails with; -1 is no code but makes the MCU report a
        // version of unknown type.
        int fail_code;
        int result;
        bool marker;
        std::string told;
    };
    // An empty told means the step must stay silent: no marker line in the pipe and no port
    // opened. Files over 2 MiB end that way with result 0, while a missing file gives 2 and a
    // message. The marker does not mean success: it is also set after a bad checksum, a refused
    // date and an unknown running type, where the STM32 update code itself does not set it.
    const Case cases[] = {
        {"STM32 success", 1, "STM32UD.bin", good, FakeStm32::Version::Silent, 0, 0, true,
         "STM32UD update Successful"},
        {"STM32 refused by the MCU", 1, "STM32UD.bin", good, FakeStm32::Version::Silent, 0xF002, 1, true,
         "File Too Large Error!"},
        {"STM32 of exactly 2 MiB", 1, "STM32UD.bin", huge_bad, FakeStm32::Version::Silent, 0, 1, true,
         "STM32 checksum error!"},
        {"STM32 over 2 MiB", 1, "STM32UD.bin", too_big, FakeStm32::Version::Silent, 0, 0, false, ""},
        {"STM8 over 2 MiB", 2, "STM8UD.BIN", too_big, FakeStm32::Version::Silent, 0, 0, false, ""},
        {"STM32 refused by the date check", 1, "STM32UD.bin", image_of(kOld), FakeStm32::Version::Silent, 0, 0,
         true, "Cannot update bin befor 20200928140000"},
        {"missing file", 1, nullptr, {}, FakeStm32::Version::Silent, 0, 2, false, used_str[6]},
        {"mcuall", 4, "mcuall.bin", {}, FakeStm32::Version::Text, 0, 0, true, "STM32UD update Successful"},
        {"mcuall, unknown running type", 4, "mcuall.bin", {}, FakeStm32::Version::Text, -1, -1, true,
         "error current!"},
        {"no such kind", 5, nullptr, {}, FakeStm32::Version::Silent, 0, 0, false, ""},
        {"no file kind", 0, nullptr, {}, FakeStm32::Version::Silent, 0, 0, false, ""},
    };
    // The image for the running V1 sits in the second slot, so flashing the first one blindly
    // would fail the test.
    const Container box = make_container({image_of(kV2), image_of(kV1)});
    // Cuts the buffer down to the file length; written whole, it would be a 2 MiB file with zeros
    // after the last image.
    const Bytes mcuall(box.buffer.begin(), box.buffer.begin() + box.length);
    for (const auto& c : cases) {
        TempDir fresh;
        // USB_PATCH borrows the characters of the directory's path, so the directory must live
        // through the case. A new one for each case keeps a file of an earlier row from being
        // found by a later one.
        USB_PATCH = fresh.path.c_str();
        if (c.file != nullptr) {
            const Bytes& content = c.type == 4 ? mcuall : c.bytes;
            ASSERT_TRUE(base::WriteStringToFile(std::string(content.begin(), content.end()),
                                                         fresh / c.file));
        }
        zeqdata.store();
        pipe.clear();
        port.opened.clear();
        FakeStm32 mcu(port);
        mcu.version_mode = c.version;
        mcu.version = c.fail_code == -1 ? "MCU X9" : "S32P32F32_V1";
        mcu.pages = 3;
        if (c.fail_code > 0) {
            mcu.fail_after_page = 1;
            mcu.fail_code = static_cast<uint16_t>(c.fail_code);
        }
        mcu_fw_type = c.type;
        EXPECT_EQ(UpdateMcuSoftware(c.type), c.result) << c.name;
        EXPECT_EQ(IsMcuUpated(), c.marker ? 1 : 0) << c.name;
        if (c.told.empty()) {
            EXPECT_EQ(pipe.text().find("zeqprint 8 FlagMcuUpdated"), std::string::npos) << c.name;
            EXPECT_TRUE(port.opened.empty()) << c.name;
        } else {
            EXPECT_TRUE(has(pipe.text(), c.told)) << c.name << ": " << pipe.text();
        }
        // Rows are picked by their name here and below, so renaming one in the table would
        // silently drop its check of the flashed bytes.
        if (std::string(c.name) == "STM32 success") {
            EXPECT_EQ(mcu.image(), good);
        }
        if (std::string(c.name) == "mcuall") {
            EXPECT_EQ(mcu.image(), image_of(kV1));
        }
    }
}

TEST_F(McuStep, SkipsWithoutReadingWhatItCannotOpen) {
    // A root so long that the path does not fit its 256-byte buffer.
    const std::string long_root = root.path + "/" + std::string(240, 'd');
    ASSERT_EQ(mkdir(long_root.c_str(), 0755), 0);
    // The file does exist, so the result 2 comes from the path's length and not from a missing
    // file.
    ASSERT_TRUE(base::WriteStringToFile("x", long_root + "/STM32UD.bin"));
    USB_PATCH = long_root.c_str();
    mcu_fw_type = 1;
    FakeStm32 mcu(port);
    EXPECT_EQ(UpdateMcuSoftware(1), 2);
    EXPECT_EQ(pipe.text(), coded(8, used_str[6]));
    EXPECT_TRUE(port.opened.empty());
    EXPECT_EQ(IsMcuUpated(), 0);
}

// The -2 of the version query comes through UpdateMcuSoftware unchanged. The exact text shows that
// nothing is tried or printed after the port failure.
TEST_F(McuStep, MultiImagePortFailureStillSetsTheMarker) {
    const Container box = make_container({image_of(kV1)});
    ASSERT_TRUE(base::WriteStringToFile(
        std::string(box.buffer.begin(), box.buffer.begin() + box.length), root / "mcuall.bin"));
    port.refuse_open = true;
    mcu_fw_type = 4;
    EXPECT_EQ(UpdateMcuSoftware(4), -2);
    EXPECT_EQ(pipe.text(), coded(8, "AllMcuGetMcuVersion  open serial err!\n"));
    EXPECT_EQ(IsMcuUpated(), 1);
}

}  // namespace
