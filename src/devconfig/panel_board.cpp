#include "devconfig/panel_board.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "base/unique_fd.h"

#include "driver/pipe.h"
#include "driver/update_files.h"
#include "driver/runstate.h"
#include "driver/zeqdata.h"

namespace {

constexpr char kPanelFile[] = "7351lcdconfig.cfg";
constexpr char kBoardFile[] = "7351boardcfg.cfg";
constexpr uint32_t kExtFollows = 0x80000000u;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void put_le16(uint8_t* p, uint16_t v) {
    p[0] = v & 0xFF;
    p[1] = v >> 8;
}
void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (v >> (8 * i)) & 0xFF;
}

void report_bad_file() { print_qmvmsg(8, "%s", used_str[6]); }

// A whole file in a buffer of its length + 8 bytes.
struct FileBytes {
    // Owned here and freed on destruction, also after a read that failed halfway; `len` stays 0
    // until the whole file is in.
    uint8_t* data = nullptr;
    int len = 0;
    FileBytes() = default;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes() { free(data); }
};

// Kept apart because the callers answer them differently: a read error is reported as a bad file,
// a missing buffer is not.
enum class ReadOutcome { Ok, NoBuffer, ReadError };

ReadOutcome read_whole(int fd, FileBytes* out) {
    off_t len = lseek(fd, 0, SEEK_END);
    if (len < 0 || lseek(fd, 0, SEEK_SET) != 0) return ReadOutcome::ReadError;
    // The length is handed on as an int; a longer file has no buffer here.
    if (len > INT_MAX - 8) return ReadOutcome::NoBuffer;
    out->data = static_cast<uint8_t*>(malloc(static_cast<size_t>(len) + 8));
    if (out->data == nullptr) return ReadOutcome::NoBuffer;
    size_t done = 0;
    while (done < static_cast<size_t>(len)) {
        ssize_t n = TEMP_FAILURE_RETRY(read(fd, out->data + done, static_cast<size_t>(len) - done));
        // A 0 here means the file ended before the length measured above, so a partial file counts
        // as a read error.
        if (n <= 0) return ReadOutcome::ReadError;
        done += static_cast<size_t>(n);
    }
    out->len = static_cast<int>(len);
    return ReadOutcome::Ok;
}

// Opens `path` read-only; a descriptor below 1 counts as a failure.
int open_file(const char* path) {
    int fd = open_update_file(path);
    if (fd == 0) close(fd);
    return fd > 0 ? fd : -1;
}

bool write_panel(const char* path, ZeqdataMapping& m) {
    base::unique_fd fd(open_file(path));
    if (fd < 0) {
        print_qmvmsg(8, "open file fail!\n");
        return false;
    }
    FileBytes file;
    ReadOutcome got = read_whole(fd, &file);
    if (got == ReadOutcome::NoBuffer) {
        print_msg("update panel  malloc fail ! ");
        return false;
    }
    if (got != ReadOutcome::Ok || checkpanelcfgfile(file.data, file.len) != 0) {
        report_bad_file();
        return false;
    }
    const uint8_t* buf = file.data;
    // A new panel of the same kind with other watched values makes the
    // touch record's word start over.
    if (m.u32(zeq::kPanelConfig) == le32(buf) &&
        (m.u16(zeq::kPanelConfig + rec::kPanelWatched1) != le16(buf + rec::kPanelWatched1) ||
         m.u16(zeq::kPanelConfig + rec::kPanelWatched2) != le16(buf + rec::kPanelWatched2))) {
        m.put_u32(zeq::kTouchWord, 0);
    }
    memcpy(m.data() + zeq::kPanelConfig, buf, kRecordSize);
    uint32_t desc = le32(buf + rec::kPanelExtDesc);
    if (desc & kExtFollows) {
        // checkpanelcfgfile has bounded it by the file and by the area.
        memcpy(m.data() + zeq::kPanelExtension, buf + kRecordSize,
               (desc & ~kExtFollows) + rec::kExtHeader);
    }
    print_msg("update panel config done ! ");
    return true;
}

bool store_panel(const char* path) {
    if (path == nullptr || access(path, F_OK) != 0) {
        printf(" file not found !\n");
        print_qmvmsg(8, "%s", used_str[15]);
        return false;
    }
    // The partition is mapped before the file is read, so a missing partition is reported ahead of
    // a bad file; the board step does it the other way round.
    ZeqdataMapping m(ZeqMapMode::ReadWrite);
    if (!m.ok()) {
        print_qmvmsg(8, "map device fail!\n");
        return false;
    }
    bool ok = write_panel(path, m);
    m.sync();
    return ok;
}

bool board_file_ok(const FileBytes& file) {
    // Exactly 456 bytes, unlike a panel file, which may be longer. This has to come first because
    // the checks below read the record without a length.
    if (file.len != kRecordSize) {
        print_msg("file length error %d %d !\n", file.len, kRecordSize);
        return false;
    }
    uint32_t sig = le32(file.data);
    if (sig != kBoardSignature && sig != ~kBoardSignature) {
        print_msg("file signature error!\n");
        return false;
    }
    if (!record_sums_ok(file.data)) {
        print_msg("file checksum error!\n");
        return false;
    }
    return true;
}

}  // namespace

bool root_file_path(char* out, size_t size, const char* name) {
    int n = snprintf(out, size, "%s/%s", USB_PATCH, name);
    // snprintf returns the length the whole path needs, without the NUL: 99 fits a 100-byte
    // buffer, 100 does not.
    return n >= 0 && static_cast<size_t>(n) < size;
}

// Needs 456 readable bytes. Bytes at even and odd offsets are summed apart, modulo 256, over
// offsets 0 to 453; the stored sums are at 454 and 455. A record of 63 6C 6E 70 followed by zeros
// has the sums D1 and DC.
bool record_sums_ok(const uint8_t* r) {
    uint8_t even = 0, odd = 0;
    for (int i = 0; i < kRecordSize - 2; i += 2) {
        even = static_cast<uint8_t>(even + r[i]);
        odd = static_cast<uint8_t>(odd + r[i + 1]);
    }
    printf("even %x  odd:%x\n", even, odd);
    printf("pbuff[size-2] %x  pbuff[size-1]:%x\n", r[kRecordSize - 2], r[kRecordSize - 1]);
    return r[kRecordSize - 2] == even && r[kRecordSize - 1] == odd;
}

// The order matters: each length test guards the reads after it. The record's own sums come last,
// so a file with several faults is reported by the first one met.
int checkpanelcfgfile(const uint8_t* buf, int len) {
    if (len < kRecordSize) {
        print_msg("file length error %d %d !\n", len, kRecordSize);
        return 1;
    }
    uint32_t sig = le32(buf);
    if (sig != kPanelSignature && sig != ~kPanelSignature) {
        print_msg("file signature error!\n");
        return 1;
    }
    uint32_t desc = le32(buf + rec::kPanelExtDesc);
    if (desc & kExtFollows) {
        // 64 bits, since a length of 0x7FFFFFFF plus the 12 header bytes does not fit in a signed
        // 32-bit value.
        const int64_t ext_len = static_cast<int64_t>(desc & ~kExtFollows) + rec::kExtHeader;
        const int64_t after = static_cast<int64_t>(len) - kRecordSize;
        if (after < ext_len) {
            print_msg("extdata file length error %d %d !\n", len, kRecordSize);
            return 1;
        }
        // The area ends at the TV-encoder record.
        if (ext_len > static_cast<int64_t>(rec::kExtRoom)) {
            print_msg("extdata length error %lld %d !\n", static_cast<long long>(ext_len),
                      static_cast<int>(rec::kExtRoom));
            return 1;
        }
        const uint8_t* ext = buf + kRecordSize;
        if (le32(ext) != kPanelExtMagic) {
            print_msg("ext pannel data error  !\n");
            return 1;
        }
        // Taken as signed: a negative count runs the loop zero times, so the stored sum must then
        // be 0. In a 488-byte file `after` is 32, which leaves 20 data bytes, and a count of 21 is
        // refused.
        int32_t n = static_cast<int32_t>(le32(ext + 4));
        // A count beyond the file's data cannot match: the sum would read
        // past the end.
        if (n > after - static_cast<int64_t>(rec::kExtHeader)) {
            print_msg("ext pannel data error  !\n");
            return 1;
        }
        uint32_t sum = 0;
        for (int32_t i = 0; i < n; ++i) sum += ext[rec::kExtHeader + i];
        if (sum != le32(ext + 8)) {
            print_msg("ext pannel data error  !\n");
            return 1;
        }
    }
    if (!record_sums_ok(buf)) {
        print_msg("file checksum error!\n");
        return 1;
    }
    return 0;
}

int CheckAndUpdataPanelcfg() {
    char path[100];
    const bool fits = root_file_path(path, sizeof(path), kPanelFile);
    addHeader("%s%s ...", used_str[12], used_str[29]);
    print_msg("start update %s!\n", kPanelFile);
    // A path that was cut short is passed as null and ends as a file not found, instead of opening
    // a shorter name.
    const bool ok = store_panel(fits ? path : nullptr);
    changeHeader("%s%s(%s)", used_str[12], used_str[29], used_str[ok ? 9 : 10]);
    return ok ? 0 : 2;
}

int UpdateBoardcfg(const char* path) {
    FileBytes file;
    {
        base::unique_fd fd(open_file(path));
        if (fd < 0) {
            report_bad_file();
            return 2;
        }
        ReadOutcome got = read_whole(fd, &file);
        if (got == ReadOutcome::NoBuffer) return 2;
        if (got != ReadOutcome::Ok) {
            report_bad_file();
            return 2;
        }
    }
    if (!board_file_ok(file)) {
        report_bad_file();
        return 2;
    }
    ZeqdataMapping m(ZeqMapMode::ReadWrite);
    if (!m.ok()) {
        print_qmvmsg(8, "map device fail!\n");
        return 2;
    }
    // Limits stored by the customer step outlive a board file without its own.
    uint8_t* buf = file.data;
    uint32_t marker = le32(buf + rec::kBoardBlMarker);
    if (m.u32(zeq::kBacklightMarker) == kBacklightSet && marker != kBacklightSet &&
        marker != ~kBacklightSet) {
        put_le32(buf + rec::kBoardBlMarker, kBacklightSet);
        put_le16(buf + rec::kBoardBlMax, m.u16(zeq::kBacklightMax));
        put_le16(buf + rec::kBoardBlMin, m.u16(zeq::kBacklightMin));
    }
    memcpy(m.data() + zeq::kBoardConfig, buf, kRecordSize);
    print_msg("update board config done !%d ", kRecordSize);
    m.sync();
    return 0;
}

int CheckAndUpdataBoardcfg() {
    char path[200];
    // A path that does not fit opens nothing, as a missing file.
    if (!root_file_path(path, sizeof(path), kBoardFile)) path[0] = '\0';
    addHeader("%s%s ...", used_str[12], used_str[30]);
    print_msg("start update board config!\n");
    if (UpdateBoardcfg(path) != 0) {
        changeHeader("%s%s(%s)", used_str[12], used_str[30], used_str[10]);
        print_qmvmsg(8, "update board config fail!\n");
        return 1;
    }
    changeHeader("%s%s(%s)", used_str[12], used_str[30], used_str[9]);
    return 0;
}
