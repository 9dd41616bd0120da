/*
 * Turns the encoder's settings text into register/value pairs and stores them, with a version
 * text, in the parameter partition. UpdateCh7026Parama opens the file and prints the menu lines;
 * store() decides by the file's length whether to clear the record or to compile the text and
 * write it. The partition is mapped for writing only after the text has been read without error
 * and its length accepted, so a refused file leaves the old record in place.
 */
#include "devconfig/tvencoder.h"

#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <new>

#include "devconfig/config_text.h"
#include "devconfig/panel_board.h"
#include "driver/pipe.h"
#include "driver/update_files.h"
#include "driver/zeqdata.h"

namespace {

constexpr char kFileName[] = "ch7026config.txt";

uint32_t get_le32(const uint8_t* p) {
    // The cast matters for a top byte of 0x80 or more, which would not fit a signed int after the
    // shift.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// An `i` already past `n` comes back unchanged, which happens when a token was cut short by the
// line's end.
size_t skip_separators(const char* line, size_t n, size_t i) {
    while (i < n && (line[i] == '\t' || line[i] == ' ' || line[i] == ',')) ++i;
    return i;
}

const char* find_in(const char* from, const char* end, const char* word) {
    // True when the word before ended the line, such as a bare "info:".
    if (from >= end) return nullptr;
    return static_cast<const char*>(memmem(from, end - from, word, strlen(word)));
}

void set_magic(uint8_t* w) {
    if (get_le32(w + ch7026::kMagic) != kCh7026Magic) put_le32(w + ch7026::kMagic, kCh7026Magic);
}

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

int store(FILE* f, time_t mtime) {
    std::unique_ptr<Ch7026Settings> s(new (std::nothrow) Ch7026Settings);
    if (!s) return 2;
    if (fseek(f, 0, SEEK_END) != 0) return 2;
    const long len = ftell(f);
    if (len < 0) return 2;
    // Files of 1 to 4096 bytes are compiled. An empty or larger one marks the record invalid, and
    // that counts as success.
    if (len == 0 || len > kCh7026FileMax) {
        ZeqdataMapping m(ZeqMapMode::ReadWrite);
        if (!m.ok()) {
            print_qmvmsg(8, "map device fail!\n");
            return 2;
        }
        ClearCh7026Record(m.data());
        m.sync();
        print_msg("Clear ch7026 parama!\n");
        return 0;
    }
    // The length was taken by seeking to the end; without this the parser would read no line at
    // all.
    rewind(f);
    ParseCh7026Config(f, s.get());
    // A list cut short by a read error would be stored as valid.
    if (s->read_error) {
        print_qmvmsg(8, "%s", used_str[6]);
        return 2;
    }
    // The list starts zeroed and is longer than 33 bytes, so these four can be read even when
    // fewer pairs were given.
    print_msg("size was %d %02x %02x %02x %02x", s->count, s->list[30], s->list[31], s->list[32],
              s->list[33]);
    if (s->count > kCh7026ListMax) {
        print_qmvmsg(8, "size was %d ", s->count);
        return 1;
    }
    ZeqdataMapping m(ZeqMapMode::ReadWrite);
    if (!m.ok()) {
        print_qmvmsg(8, "map device fail!\n");
        return 2;
    }
    char shown[32];
    StoreCh7026Record(m.data(), *s, mtime, shown);
    if (s->version[0] != '\0') {
        print_msg("ch7026 parama ver %s\n", shown);
    } else {
        print_msg("ch7026 %dp ver: %s \n", static_cast<int>(strlen(shown)) - 1, shown);
    }
    m.sync();
    return 0;
}

}  // namespace

void ParseCh7026Config(FILE* f, Ch7026Settings* out) {
    char line[4096];
    while (fgets(line, sizeof(line), f) != nullptr) {
        const size_t n = strcspn(line, "\r\n");
        const char* end = line + n;
        if (n == 0 || line[0] == '#') continue;
        if (const char* info = find_in(line, end, "info:")) {
            if (const char* ver = find_in(info + 5, end, "ver:")) {
                size_t len = end - (ver + 4);
                if (len > kCh7026VersionMax) len = kCh7026VersionMax;
                memcpy(out->version, ver + 4, len);
                out->version[len] = '\0';
            }
            // An info line never yields a pair, even without a version in it.
            continue;
        }
        if (n >= 2 && line[0] == '/' && line[1] == '/') continue;
        // Tested before a pair is added: at 1024 one more still goes in, into the list's 8 spare
        // bytes, and the next line stops at 1026.
        if (out->count > kCh7026ListMax) break;
        size_t i = skip_separators(line, n, 0);
        out->list[out->count] = hex_token(line, n, i);
        // Steps over four characters even if the token was shorter. For "0x1F" alone this reaches
        // the line's end, and the second byte becomes 0.
        i = skip_separators(line, n, i + 4);
        out->list[out->count + 1] = hex_token(line, n, i);
        out->count += 2;
    }
    // fgets returns null at the end and on an error alike; only ferror tells them apart.
    out->read_error = ferror(f) != 0;
}

void StoreCh7026Record(uint8_t* w, const Ch7026Settings& s, time_t mtime, char (&shown)[32]) {
    set_magic(w);
    put_le32(w + ch7026::kChipTag, kCh7026ChipTag);
    put_le32(w + ch7026::kListOffset, kCh7026ListOffset);
    put_le32(w + ch7026::kListLength, static_cast<uint32_t>(s.count));
    put_le32(w + ch7026::kFlags, get_le32(w + ch7026::kFlags) | ch7026::kValid);
    // The caller must have checked that the count is at most kCh7026ListMax.
    memcpy(w + ch7026::kList, s.list, s.count);

    memset(shown, 0, sizeof(shown));
    if (s.version[0] != '\0') {
        memcpy(shown, s.version, strnlen(s.version, kCh7026VersionMax));
    } else {
        struct tm tm;
        char text[64] = "";
        if (localtime_r(&mtime, &tm) == nullptr || asctime_r(&tm, text) == nullptr) text[0] = '\0';
        text[strcspn(text, "\n")] = '\0';
        // At most 30 characters, the "." and the terminator fill the 32 bytes exactly.
        snprintf(shown, sizeof(shown), "%.30s.", text);
    }
    // Cleared first, so that no tail of a longer old version remains.
    memset(w + ch7026::kVersion, 0, 32);
    memcpy(w + ch7026::kVersion, shown, strlen(shown));
}

void ClearCh7026Record(uint8_t* w) {
    set_magic(w);
    put_le32(w + ch7026::kFlags, get_le32(w + ch7026::kFlags) & ~ch7026::kValid);
    // Zeroes 0x4C bytes, from the chip tag through the list length; the list itself stays.
    memset(w + ch7026::kChipTag, 0, ch7026::kListLength + 4 - ch7026::kChipTag);
}

int UpdateCh7026Parama() {
    char path[kRootFilePathSize];
    const bool fits = root_file_path(path, sizeof(path), kFileName);
    struct stat st = {};
    if (!fits || lstat(path, &st) != 0) print_msg("%s lstat is not found! \n", kFileName);
    // The stream of a regular file only: a directory opens as a stream too,
    // and would read as an empty file, which clears the record.
    std::unique_ptr<FILE, FileCloser> f(fits ? fopen_update_file(path) : nullptr);
    addHeader("%s%s ...", used_str[12], used_str[42]);
    // A file that is there but does not open changes nothing and gives 0;
    // the menu line tells of the failure.
    int r = f ? store(f.get(), st.st_mtime) : 0;
    changeHeader("%s%s(%s)", used_str[12], used_str[42], r == 0 && f ? used_str[9] : used_str[10]);
    return r;
}
