#include "installers/uiinfo.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "base/file.h"
#include "base/unique_fd.h"
#include <zlib.h>

#include "driver/pipe.h"
#include "driver/runstate.h"
#include "driver/update_files.h"
#include "driver/zeqdata.h"
#include "installers/allapp.h"
#include "installers/le32.h"

UIINFO gPackageUiInfo{};

namespace {

constexpr uint8_t kInstallTimeMagic[4] = {0x55, 0x66, 0x55, 0x66};
constexpr size_t kInstallTimeSize = 10;
constexpr uint8_t kSystemFormatText[] = "formatesystem!";  // 15 bytes with its NUL
constexpr size_t kSystemFormatSize = sizeof(kSystemFormatText);
static_assert(kSystemFormatSize == 15, "flag layout");

// The first 256 bytes of the regular file `path`; false when it is shorter
// (or not there).
bool read_record_file(const char* path, UIINFO* record) {
    base::unique_fd fd(open_update_file(path));
    return fd >= 0 && base::ReadFullyAtOffset(fd, record->bytes, kUiInfoSize, 0);
}

// The board record; false when the partition does not open or read.
bool read_board_record(UIINFO* record) {
    base::unique_fd fd(open(zeqdata_path, O_RDONLY | O_CLOEXEC));
    return fd > 0 && zeqdata_read_at(fd, zeq::kUiInfo, record->bytes, kUiInfoSize);
}

// Whether a record's magic and size are right; isValidUIINFO checks its
// checksum only then.
bool magic_and_size(const UIINFO& r) { return r.magic() == kUiInfoMagic && r.size() == kUiInfoSize; }

}  // namespace

uint32_t UIINFO::magic() const { return le32(bytes + 0); }
uint32_t UIINFO::size() const { return le32(bytes + 4); }
uint32_t UIINFO::dwChecksum() const { return le32(bytes + 8); }

std::string UIINFO::name() const {
    const char* n = reinterpret_cast<const char*>(bytes + 16);
    return std::string(n, strnlen(n, kUiNameSize));
}

uint32_t UIINFO::checksum() const {
    return static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), bytes + 16, kUiInfoSize - 16));
}

bool isValidUIINFO(const UIINFO& record) {
    if (!magic_and_size(record)) return false;
    const uint32_t sum = record.checksum();
    if (sum == record.dwChecksum()) return true;
    print_msg("isValidUIINFO dwChecksum:%x cksum:%x", record.dwChecksum(), sum);
    return false;
}

int isForceUpdateUI(const UIINFO& record) {
    // A name with "/" would reach outside the update root: no such file.
    const std::string name = record.name();
    const std::string own = std::string(USB_PATCH) + "/" + name + ".bin";
    UIINFO force;
    if (name.find('/') == std::string::npos && is_update_file(own.c_str())) {
        if (!read_record_file(own.c_str(), &force) || !isValidUIINFO(force)) return 0;
        print_msg("force update ui because %s.bin ", name.c_str());
        return 1;
    }
    const std::string general = std::string(USB_PATCH) + "/" + kForceUpdateUiName;
    if (is_update_file(general.c_str())) {
        if (!read_record_file(general.c_str(), &force) || !isValidUIINFO(force)) return 0;
        print_msg("force update ui because forceupdateui.bin ");
        return 1;
    }
    return 0;
}

int CheckBinHeader(const char* path) {
    // Read-only: the update medium may be write-protected.
    base::unique_fd fd(open_update_file(path));
    if (fd <= 0) {
        print_msg("CheckBinHeader file open fail");
        return -1;
    }
    uint8_t header[kPackageHeaderSize] = {};
    if (!base::ReadFullyAtOffset(fd, header, sizeof(header), 0)) {
        // Shorter than a header: readBinHearder refuses it next.
        decode_package_header(header, &gFilePackageHearder);
        return 0;
    }
    decode_package_header(header, &gFilePackageHearder);
    if (gFilePackageHearder.dwSignature != kBoundPackageSignature) return 0;

    const int64_t size = package_size(fd);
    bool read = size >= static_cast<int64_t>(kUiInfoSize) &&
                base::ReadFullyAtOffset(fd, gPackageUiInfo.bytes, kUiInfoSize,
                                                 static_cast<off64_t>(size - kUiInfoSize));
    fd.reset();
    if (!read) memset(gPackageUiInfo.bytes, 0, kUiInfoSize);
    if (!isValidUIINFO(gPackageUiInfo)) {
        print_msg("Allapp.pkg ui info error");
        return -2;
    }

    UIINFO board;
    const bool have_board = read_board_record(&board);
    if (have_board && isValidUIINFO(board)) {
        print_msg("board ui:%s ", board.name().c_str());
        print_msg("Allapp ui:%s ", gPackageUiInfo.name().c_str());
        if (board.name() == gPackageUiInfo.name()) {
            apppackageheader = kBoundPackageSignature;
            return 0;
        }
    } else {
        print_msg("Allapp ui:%s ", gPackageUiInfo.name().c_str());
        print_msg("board has no ui info");
    }
    if (isForceUpdateUI(gPackageUiInfo) != 1) return -4;
    apppackageheader = kBoundPackageSignature;
    return 0;
}

int CheckWriteUIINFO() {
    if (apppackageheader != kBoundPackageSignature) return 0;
    base::unique_fd fd(zeqdata_open());
    if (fd < 0) return 0;
    if (isValidUIINFO(gPackageUiInfo)) {
        zeqdata_write_at(fd, zeq::kUiInfo, gPackageUiInfo.bytes, kUiInfoSize);
        fsync(fd);
        print_msg("CheckWriteUIINFO  ...");
    } else {
        print_msg("CheckWriteUIINFO check info error");
    }
    return 0;
}

void recordtime(const char* path) {
    const AppPackageHeader& h = gFilePackageHearder;
    printf("recordtime---%d %d %d %d -----------------------------\n", h.timeMark1, h.timeMark2, h.year, h.month);
    uint8_t rec[kInstallTimeSize];
    memcpy(rec, kInstallTimeMagic, sizeof(kInstallTimeMagic));
    if (h.timeMark1 == 0x88 && h.timeMark2 == 0xAA && h.year != 0 && h.month != 0) {
        printf("recordtime-from Allapp.pkg-------------------------------");
        rec[4] = h.second;
        rec[5] = h.minute;
        rec[6] = h.hour;
        rec[7] = h.day;
        rec[8] = h.month;
        rec[9] = h.year;
    } else {
        printf("recordtime-from mod time-------------------------------");
        struct stat st;
        struct tm tm;
        if (lstat(path, &st) != 0 || localtime_r(&st.st_mtime, &tm) == nullptr) {
            // No time known: the record keeps what it held.
            printf("lstat is wrong.");
            return;
        }
        rec[4] = static_cast<uint8_t>(tm.tm_sec);
        rec[5] = static_cast<uint8_t>(tm.tm_min);
        rec[6] = static_cast<uint8_t>(tm.tm_hour);
        rec[7] = static_cast<uint8_t>(tm.tm_mday);
        rec[8] = static_cast<uint8_t>(tm.tm_mon + 1);
        rec[9] = static_cast<uint8_t>(tm.tm_year);
    }
    {
        base::unique_fd fd(zeqdata_open());
        if (fd < 0) {
            printf("partition open fail!");
            return;
        }
        zeqdata_write_at(fd, zeq::kInstallTime, rec, sizeof(rec));
        fsync(fd);
    }
    base::unique_fd fd(zeqdata_open());
    if (fd < 0) {
        printf("partition open fail!");
        return;
    }
    uint8_t back[kInstallTimeSize];
    if (zeqdata_read_at(fd, zeq::kInstallTime, back, sizeof(back)) &&
        memcmp(back, kInstallTimeMagic, sizeof(kInstallTimeMagic)) == 0) {
        printf("recordtime-read-------------------------------");
        printf("readdata(%d:%d:%d:%d:%d:%d\n", back[9] + 1900, back[8], back[7], back[6], back[5], back[4]);
    }
}

int ClearSystemFormatFlag() {
    base::unique_fd fd(zeqdata_open());
    if (fd < 1) return -1;
    uint8_t flag[kSystemFormatSize];
    if (zeqdata_read_at(fd, zeq::kSystemFormat, flag, sizeof(flag)) &&
        memcmp(flag, kSystemFormatText, sizeof(flag)) == 0) {
        uint8_t erased[kSystemFormatSize];
        memset(erased, 0xFF, sizeof(erased));
        zeqdata_write_at(fd, zeq::kSystemFormat, erased, sizeof(erased));
        fsync(fd);
    }
    return 0;
}
