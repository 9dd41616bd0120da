#include "devconfig/fmconfig.h"

#include <ctype.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "devconfig/config_text.h"
#include "devconfig/panel_board.h"
#include "driver/pipe.h"
#include "driver/scripts.h"
#include "driver/update_files.h"
#include "platform/fm_radio.h"
#include "platform/properties.h"

const char* fm_node_path = kFmNode;

namespace {

constexpr char kNxpFile[] = "nxpfmconfig.bin";
constexpr char kTdaFile[] = "tdafmconfig.bin";
constexpr size_t kPathSize = 100;
constexpr size_t kClearSize = 64 * 1024;
// The node's wait: rounds of 100 ms, about 10 s in all.
constexpr int kNodeRounds = 101;
constexpr useconds_t kNodeRoundUs = 100 * 1000;

uint32_t get_le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_le16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

bool starts(const char* text, const char* word) { return strncmp(text, word, strlen(word)) == 0; }

// POSIX cksum: CRC-32, polynomial 0x04C11DB7, most significant bit first.
struct CrcTable {
    uint32_t t[256];
    CrcTable() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            t[i] = c;
        }
    }
};

uint32_t crc_update(uint32_t crc, const uint8_t* p, size_t n) {
    static const CrcTable table;
    for (size_t i = 0; i < n; ++i) crc = (crc << 8) ^ table.t[(crc >> 24) ^ p[i]];
    return crc;
}

// The cksum CRC of what is left of `f`; false on a read error.
bool cksum_rest(FILE* f, uint32_t* out) {
    uint32_t crc = 0;
    uint64_t count = 0;
    uint8_t block[512];
    size_t n;
    while ((n = fread(block, 1, sizeof(block), f)) > 0) {
        crc = crc_update(crc, block, n);
        count += n;
    }
    if (ferror(f)) return false;
    for (; count != 0; count >>= 8) {
        uint8_t b = static_cast<uint8_t>(count);
        crc = crc_update(crc, &b, 1);
    }
    *out = ~crc;
    return true;
}

// A decimal number as "%d" finds it (blanks first, a sign): its low 32
// bits whatever its size, and its value as "%d" reads it on the unit (a
// 32-bit long), out-of-range values stopping at the int limits.  Null when
// there is none.
const char* scan_decimal(const char* p, uint32_t* low32, int* clamped) {
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    if (!isdigit(static_cast<unsigned char>(*p))) return nullptr;
    uint32_t low = 0;
    int64_t v = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
        low = low * 10 + static_cast<uint32_t>(*p - '0');
        if (v <= INT_MAX) v = v * 10 + (*p - '0');
    }
    if (negative) v = -v;
    if (low32 != nullptr) *low32 = negative ? 0u - low : low;
    if (clamped != nullptr) *clamped = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
    return p;
}

// Whether `n` more bytes fit at *pos; when not, *pos is left one past the
// room, so that nothing more is stored and the record is refused.
bool take_room(uint32_t* pos, uint32_t n) {
    if (*pos > kFmRecordMax || kFmRecordMax - *pos < n) {
        *pos = kFmRecordMax + 1;
        return false;
    }
    return true;
}

// The value of a [configs] key: after the key, any blanks, tabs and "=".
const char* key_value(const char* line, const char* key) {
    const char* p = line + strlen(key);
    while (*p == ' ' || *p == '\t' || *p == '=') ++p;
    return p;
}

void store_configs_line(const char* line, uint8_t* record, uint32_t* pos) {
    if (starts(line, "surportlist")) {
        unsigned int v;
        if (sscanf(key_value(line, "surportlist"), "0x%x", &v) == 1) {
            put_le32(record + fmrec::kSupportList, v);
            if (v != 0) put_le32(record + fmrec::kFlags, get_le32(record + fmrec::kFlags) | fmrec::kSupport);
        }
        printf("get surportlist:  %x \n", get_le32(record + fmrec::kSupportList));
    } else if (starts(line, "subname")) {
        const char* text = key_value(line, "subname");
        const uint32_t n = static_cast<uint32_t>(strlen(text));
        if (!take_room(pos, n + 4)) return;
        memcpy(record + *pos, text, n);
        memset(record + *pos + n, 0, 4);  // its zero and three more
        put_le32(record + fmrec::kSubnameOffset, *pos);
        put_le32(record + fmrec::kSubnameLength, n);
        if (n >= 1 && n <= 15) put_le32(record + fmrec::kFlags, get_le32(record + fmrec::kFlags) | fmrec::kSubname);
        *pos += n + 4;
    } else if (starts(line, "seekconfig")) {
        // Numbers the line does not give count as 0.
        int v[5] = {0, 0, 0, 0, 0};
        const char* p = key_value(line, "seekconfig");
        for (int i = 0; i < 5 && p != nullptr; ++i) p = scan_decimal(p, nullptr, &v[i]);
        const uint8_t s1 = static_cast<uint8_t>(v[0]), s2 = static_cast<uint8_t>(v[1]);
        const uint16_t s3 = static_cast<uint16_t>(v[2]), s4 = static_cast<uint16_t>(v[3]),
                       s5 = static_cast<uint16_t>(v[4]);
        record[fmrec::kSeek1] = s1;
        record[fmrec::kSeek2] = s2;
        put_le16(record + fmrec::kSeek3, s3);
        put_le16(record + fmrec::kSeek4, s4);
        put_le16(record + fmrec::kSeek5, s5);
        if (s1 && s2 && s3 && s4 && s5) {
            put_le32(record + fmrec::kFlags, get_le32(record + fmrec::kFlags) | fmrec::kSeek);
        }
    }
}

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

}  // namespace

int IsValidFmConfigFile(FILE* f, const char* name) {
    if (fseek(f, 0, SEEK_END) != 0) return 0;
    const long size = ftell(f);
    if (size < 0) return 0;
    if (size == 0) {
        printf("  clear------------------\n");
        return 2;
    }
    if (fseek(f, 0, SEEK_SET) != 0) return 0;
    char line[kFmLineSize];
    if (fgets(line, sizeof(line), f) == nullptr || line[0] == '\n') return 0;
    if (strstr(line, name) == nullptr) return 0;
    // A line without its numbers is no cksum line.
    uint32_t crc = 0, length = 0;
    const char* p = scan_decimal(line, &crc, nullptr);
    if (p == nullptr) return 0;
    scan_decimal(p, &length, nullptr);
    printf("  %x ----%d -----%s------------------\n", crc, static_cast<int>(length), line);
    uint32_t computed;
    if (!cksum_rest(f, &computed)) return 0;
    return crc == computed ? 1 : 0;
}

int GetOneLineData(const char* line, uint8_t* record, uint32_t* position) {
    const char* p = line;
    while (*p == '/') ++p;
    const char* slash = strchr(p, '/');
    const char* end = slash != nullptr ? slash : p + strlen(p);
    int count = 0;
    while (p < end) {
        const char* comma = static_cast<const char*>(memchr(p, ',', end - p));
        const char* item_end = comma != nullptr ? comma : end;
        const char* q = p;
        while (q < item_end && (*q == ' ' || *q == '\t')) ++q;
        const size_t len = item_end - q;
        int value = -1;
        if (len >= 2 && q[0] == '0' && (q[1] == 'x' || q[1] == 'X')) {
            // Digits the item lacks count as 0, as a non-digit does.
            value = hex_token(q, len, 0);
        } else if (len >= 1 && isdigit(static_cast<unsigned char>(q[0]))) {
            int v = 0;
            scan_decimal(q, nullptr, &v);
            value = v & 0xFF;
        }
        if (value >= 0 && take_room(position, 1)) {
            record[(*position)++] = static_cast<uint8_t>(value);
            ++count;
        }
        p = item_end + 1;
    }
    return count;
}

int FormatInitDatas(const char* line, uint8_t* record, uint32_t* position, int* state) {
    struct Array {
        const char* name;
        int in, after;
        size_t offset, size;
    };
    static const Array arrays[] = {
        {"tuner_init_para", kFmInInit, kFmAfterInit, fmrec::kInitOffset, fmrec::kInitSize},
        {"PatchByteValues", kFmInPatch, kFmAfterPatch, fmrec::kPatchOffset, fmrec::kPatchSize},
        {"LutByteValues", kFmInLut, kFmAfterLut, fmrec::kLutOffset, fmrec::kLutSize},
    };
    for (const Array& a : arrays) {
        if (*state != a.in) continue;
        if (starts(line, "[end]")) return 1;
        if (line[0] == '{') return 0;
        if (starts(line, "};")) {
            *state = a.after;
            printf(" get  %s_size ----%d --- -----------------\n", a.name,
                   static_cast<int>(get_le32(record + a.size)));
            return 0;
        }
        int n = GetOneLineData(line, record, position);
        put_le32(record + a.size, get_le32(record + a.size) + static_cast<uint32_t>(n));
        return 0;
    }
    // Outside an array.
    for (const Array& a : arrays) {
        if (starts(line, a.name)) {
            *state = a.in;
            put_le32(record + a.offset, *position);
            put_le32(record + a.size, 0);
            return 0;
        }
    }
    if (starts(line, "[end]")) {
        *state = kFmOutside;
        printf(" get  initdata end %d -%d--%d-----------\n",
               static_cast<int>(get_le32(record + fmrec::kInitOffset)),
               static_cast<int>(get_le32(record + fmrec::kPatchOffset)),
               static_cast<int>(get_le32(record + fmrec::kLutOffset)));
        bool all = true;
        for (const Array& a : arrays) all = all && get_le32(record + a.offset) && get_le32(record + a.size);
        if (all) {
            put_le32(record + fmrec::kFlags, get_le32(record + fmrec::kFlags) | fmrec::kArrays);
        } else {
            printf(" get  initdata end %d --------------\n",
                   static_cast<int>(get_le32(record + fmrec::kInitSize)));
        }
    }
    return 0;
}

int FormateNxpFmConfigs(FILE* f, uint8_t* record) {
    uint32_t pos = kFmHeaderSize;
    int state = kFmOutside;
    char line[kFmLineSize];
    if (fseek(f, 0, SEEK_SET) != 0 || fgets(line, sizeof(line), f) == nullptr) return 0;
    memset(record, 0, kFmHeaderSize);
    while (fgets(line, sizeof(line), f) != nullptr) {
        if (line[0] == '\0' || line[0] == '\n' || line[0] == '\r' || line[0] == '#') continue;
        line[strcspn(line, "\r\n")] = '\0';
        const char* t = line;
        while (*t == ' ' || *t == '\t') ++t;
        if (starts(t, "//")) continue;
        if (state == kFmOutside && starts(t, "info:")) {
            // The field holds 63 characters and its zero; a longer text is cut.
            memset(record + fmrec::kInfo, 0, fmrec::kInfoSize);
            memcpy(record + fmrec::kInfo, t + 5, strnlen(t + 5, fmrec::kInfoSize - 1));
            continue;
        }
        if (starts(t, "[configs]")) {
            state = kFmConfigs;
            continue;
        }
        if (starts(t, "[initdata]")) {
            state = kFmInitdata;
            continue;
        }
        if (state == kFmConfigs) {
            if (starts(t, "[end]")) {
                state = kFmOutside;
            } else {
                store_configs_line(t, record, &pos);
            }
        } else if (state >= kFmInitdata && FormatInitDatas(t, record, &pos, &state) == 1) {
            print_qmvmsg(8, "FormatInitDatas   fail!\n");
            break;
        }
    }
    // A text cut short by a read error would compile into a valid record.
    const bool read_error = ferror(f) != 0;
    if (read_error) printf("FormateNxpFmConfigs  read error\n");
    if (pos > kFmRecordMax) printf("FormateNxpFmConfigs  record over %u bytes\n", kFmRecordMax);
    const uint32_t flags = get_le32(record + fmrec::kFlags);
    if (read_error || pos > kFmRecordMax ||
        (flags & (fmrec::kArrays | fmrec::kSeek | fmrec::kSupport | fmrec::kSubname)) == 0) {
        put_le32(record + fmrec::kMagic, 0);
        put_le32(record + fmrec::kLength, 0);
        return 0;
    }
    put_le32(record + fmrec::kMagic2, kFmMagicNxp);
    put_le32(record + fmrec::kMagic, kFmMagic);
    put_le32(record + fmrec::kLength, pos);
    uint32_t sum = 0;
    for (uint32_t i = fmrec::kInfo; i < pos; ++i) sum += record[i];
    put_le32(record + fmrec::kSum, sum);
    return static_cast<int>(pos);
}

int isusefull_fmconfig(const uint8_t* record) {
    const uint32_t length = get_le32(record + fmrec::kLength);
    if (get_le32(record + fmrec::kMagic) != kFmMagic || length < kFmHeaderSize || length > kFmRecordMax) {
        printf("%s:  1\n", "isusefull_fmconfig");
        return 0;
    }
    uint32_t sum = 0;
    for (uint32_t i = fmrec::kInfo; i < length; ++i) sum += record[i];
    if (sum != get_le32(record + fmrec::kSum)) {
        printf("%s:  2\n", "isusefull_fmconfig");
        return 0;
    }
    const uint32_t magic2 = get_le32(record + fmrec::kMagic2);
    if (magic2 != kFmMagicNxp && magic2 != kFmMagicTda) {
        printf("%s:  3\n", "isusefull_fmconfig");
        return 0;
    }
    for (int i = 0; i < 2; ++i) {
        const uint8_t c = record[fmrec::kInfo + i];
        if (c < 0x20 || c > 0x7E) {
            printf("%s:  4\n", "isusefull_fmconfig");
            return 0;
        }
    }
    return 1;
}

int SaveFmConfigs(const uint8_t* record, size_t length) {
    if (length > kFmRecordMax) {
        print_qmvmsg(8, "SaveFmConfigs  write fail!\n");
        return 1;
    }
    const int fd = zeqdata_open();
    if (fd == -1) {
        printf("SaveFmConfigs  open fail!\n");
        print_qmvmsg(8, "SaveFmConfigs  open fail!\n");
        return 1;
    }
    if (isusefull_fmconfig(record)) {
        const uint32_t len = get_le32(record + fmrec::kLength);
        printf("SaveFmConfigs :offset %d %x %x \n", static_cast<int>(zeq::kFmTuner),
               get_le32(record + fmrec::kMagic), get_le32(record + fmrec::kFlags));
        printf("SaveFmConfigs surportlist:  %x \n", get_le32(record + fmrec::kSupportList));
        printf("SaveFmConfigs info:  %.63s \n", reinterpret_cast<const char*>(record + fmrec::kInfo));
        // Only bytes inside the record are shown.
        const uint32_t off = get_le32(record + fmrec::kInitOffset);
        const uint32_t size = get_le32(record + fmrec::kInitSize);
        const bool inside = size != 0 && off >= kFmHeaderSize && off < len && size <= len - off;
        printf("tuner_init_para:  %d    %x  %d \n", inside ? record[off] : 0,
               inside ? record[off + size - 1] : 0, static_cast<int>(size));
        const uint32_t soff = get_le32(record + fmrec::kSubnameOffset);
        const uint32_t slen = get_le32(record + fmrec::kSubnameLength);
        const bool named = soff >= kFmHeaderSize && soff < len && slen <= len - soff;
        printf("SaveFmConfigs subname:  %.*s %d \n", named ? static_cast<int>(slen) : 0,
               named ? reinterpret_cast<const char*>(record + soff) : "", static_cast<int>(slen));
    }
    // The record counts as saved only once it has reached the partition.
    const bool ok = zeqdata_write_at(fd, zeq::kFmTuner, record, length) && fsync(fd) == 0;
    close(fd);
    sync();
    if (!ok) {
        printf("SaveFmConfigs  write fail!\n");
        print_qmvmsg(8, "SaveFmConfigs  write fail!\n");
        return 1;
    }
    return 0;
}

int get_fmname(char (&name)[32]) {
    name[0] = '\0';
    // Real time: the driver needs it to make its node, whatever the bench
    // does with the fixed waits of whole seconds.
    struct stat st;
    for (int i = 0; i < kNodeRounds; ++i) {
        usleep(kNodeRoundUs);
        if (lstat(fm_node_path, &st) == 0) break;
    }
    if (lstat(fm_node_path, &st) != 0) {
        printf(" stat exit !");
        property_set("persist.zeq.externalfm", "0");
        return 0;
    }
    const int fd = platform_fm_open(fm_node_path);
    if (fd < 0) {
        printf("Can not open device file");
        return 0;
    }
    unsigned char buf[kFmRequestBuffer] = {};
    // A failed request leaves no name, whatever the buffer holds; the driver
    // may fill all 256 bytes without a zero.
    if (platform_fm_ioctl(fd, kFmNameRequest, buf) == 0 && buf[0] != 0) {
        size_t n = strnlen(reinterpret_cast<const char*>(buf), sizeof(buf));
        if (n > sizeof(name) - 1) n = sizeof(name) - 1;
        memcpy(name, buf, n);
        name[n] = '\0';
    }
    platform_fm_close(fd);
    return 0;
}

int UpdateNxpFmConfig(const char* path) {
    std::unique_ptr<FILE, FileCloser> f(fopen_update_file(path));
    const int valid = f ? IsValidFmConfigFile(f.get(), kNxpFile) : 0;
    if (valid == 0) {
        print_qmvmsg(8, "%s was not a valid fm config file!\n", kNxpFile);
        return 1;
    }
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kFmRecordBuffer]);
    if (!buffer) {
        print_qmvmsg(8, "malloc buff fail!\n");
        return 1;
    }
    if (valid == 2) {
        print_msg("%s clear fm config !\n", kNxpFile);
        memset(buffer.get(), 0, kClearSize);
        return SaveFmConfigs(buffer.get(), kFmHeaderSize) == 0 ? 0 : 1;
    }
    print_msg("FormateNxpFmConfigs   start!\n");
    const int length = FormateNxpFmConfigs(f.get(), buffer.get());
    if (length < static_cast<int>(kFmHeaderSize)) {
        print_qmvmsg(8, "FormateNxpFmConfigs   fail!\n");
        return 1;
    }
    if (SaveFmConfigs(buffer.get(), static_cast<size_t>(length)) != 0) return 1;
    print_msg("SaveFmConfigs   %d !\n", length);
    return 0;
}

int CheckAndConfigFM() {
    char nxp[kPathSize], tda[kPathSize];
    // A path that does not fit counts as a missing file.
    const bool nxp_fits = root_file_path(nxp, sizeof(nxp), kNxpFile);
    const bool tda_fits = root_file_path(tda, sizeof(tda), kTdaFile);
    char name[32] = "";
    addHeader("%s%s ...", used_str[12], used_str[43]);
    print_msg("start update fmconfig oem! \n");
    const bool have_nxp = nxp_fits && is_update_file(nxp);
    const bool have_tda = tda_fits && is_update_file(tda);
    bool ok = false;
    if (have_nxp && have_tda) {
        print_msg("found %s and %s  need to check type! \n", kNxpFile, kTdaFile);
        if (tiqainsmod(kFmModule) <= -1) {
            print_qmvmsg(8, "fm type check fail!\n");
        } else {
            get_fmname(name);
            ok = strncmp(name, "nxp", 3) == 0 && UpdateNxpFmConfig(nxp) == 0;
        }
    } else if (have_nxp) {
        ok = UpdateNxpFmConfig(nxp) == 0;
    }
    changeHeader("%s%s(%s)", used_str[12], used_str[43], used_str[ok ? 9 : 10]);
    return ok ? 0 : 1;
}
