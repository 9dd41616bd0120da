#include "devconfig/touch.h"

#include <ctype.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "base/file.h"

#include "devconfig/config_text.h"
#include "devconfig/panel_board.h"
#include "driver/pipe.h"
#include "driver/update_files.h"
#include "driver/zeqdata.h"
#include "platform/clock.h"

const char* gt9xx_node_path = "/proc/gt9xx_config";
void (*gt9xx_pause)(unsigned int seconds) = sleep_seconds;

namespace {

constexpr uint32_t kTouchSignatures[] = {0x6663616C, 0x74636853, 0x7463684E};

void say_read_fail() { print_qmvmsg(8, "%s", used_str[6]); }

// open() that treats descriptor 0 as a failure, as every open here does.
// Files of the update root are read only when they are regular files.
int open_file(const char* path, int flags) {
    int fd = flags == O_RDONLY ? open_update_file(path) : open(path, flags | O_CLOEXEC);
    if (fd == 0) close(fd);
    return fd > 0 ? fd : -1;
}

off_t file_length(int fd) {
    off_t len = lseek(fd, 0, SEEK_END);
    if (len < 0 || lseek(fd, 0, SEEK_SET) != 0) return -1;
    return len;
}

// Waits up to seven seconds for the node, then writes `block` in one write.
// The driver takes the block as a whole; what it answers is its business.
bool write_to_node(const uint8_t* block, size_t n) {
    for (int i = 0; i < 7; ++i) {
        if (access(gt9xx_node_path, F_OK) == 0) break;
        print_qmvmsg(8, "no file node(gt9xx_config) wait %d! \n", i);
        gt9xx_pause(1);
    }
    int fd = open_file(gt9xx_node_path, O_RDWR);
    if (fd < 0) {
        print_qmvmsg(8, "no file node(gt9xx_config)! \n");
        return false;
    }
    printf("open %s ......................\n ", gt9xx_node_path);
    ssize_t written = write(fd, block, n);
    (void)written;
    close(fd);
    return true;
}

// A step on one file of the update root with its menu line (message
// `item`): `what` names it in the progress texts, `work` gets the file's path.
int file_step(const char* name, int item, const char* what, int (*work)(const char*)) {
    char path[kRootFilePathSize];
    const bool fits = root_file_path(path, sizeof(path), name);
    addHeader("%s%s ...", used_str[12], used_str[item]);
    print_msg("start update %s %s !\n", what, name);
    int r = 2;
    if (fits) {
        r = work(path);
    } else {
        say_read_fail();
    }
    if (r != 0) {
        changeHeader("%s%s(%s)", used_str[12], used_str[item], used_str[10]);
        print_qmvmsg(8, "update %s fail!\n", what);
        return 1;
    }
    changeHeader("%s%s(%s)", used_str[12], used_str[item], used_str[9]);
    print_msg("update %s done!\n", what);
    return 0;
}

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

// Line 1 of touchconfig.txt: the name up to the first line end (line ends
// in front skipped), blanks around it removed.  Empty when there is none.
std::string data_file_name(char* line) {
    char* s = line + strspn(line, "\r\n");
    s[strcspn(s, "\r\n")] = '\0';
    while (*s != '\0' && isspace(static_cast<unsigned char>(*s))) ++s;
    size_t n = strlen(s);
    while (n > 0 && isspace(static_cast<unsigned char>(s[n - 1]))) --n;
    return std::string(s, n);
}

// The data file of touchconfig.txt converted into the controller block; -1
// after telling why not.
int notrans_block(std::vector<uint8_t>* block, bool* checksum) {
    char path[kRootFilePathSize];
    if (!root_file_path(path, sizeof(path), "touchconfig.txt")) {
        print_qmvmsg(8, "%s open fail!\n", "touchconfig.txt");
        return -1;
    }
    std::unique_ptr<FILE, FileCloser> cfg(fopen_update_file(path));
    if (!cfg) {
        print_qmvmsg(8, "%s open fail!\n", path);
        return -1;
    }
    char line[100];
    if (fgets(line, sizeof(line), cfg.get()) == nullptr) {
        print_qmvmsg(8, "cannot get cfg file name \n");
        return -1;
    }
    const std::string name = data_file_name(line);
    if (name.empty()) {
        print_qmvmsg(8, "cfg file get name err! \n");
        return -1;
    }
    if (!root_file_path(path, sizeof(path), name.c_str()) || access(path, F_OK) != 0) {
        print_qmvmsg(8, "cfg file not found! %s \n", path);
        return -1;
    }
    *checksum = fgets(line, sizeof(line), cfg.get()) != nullptr &&
                strncmp(line, "nochecksum", 10) == 0;

    int fd = open_file(path, O_RDONLY);
    struct stat st;
    // Only a regular file holds a block; a directory would read as nothing.
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        print_qmvmsg(8, "cfg file open fail! \n");
        return -1;
    }
    off_t len = file_length(fd);
    if (len < static_cast<off_t>(kTouchTextMin) || len > static_cast<off_t>(kTouchTextMax)) {
        print_qmvmsg(8, "cfg file lenght err %d ! \n", static_cast<int>(len));
        close(fd);
        return -1;
    }
    const size_t size = static_cast<size_t>(len);  // within the bounds just checked
    std::unique_ptr<char[]> text(new (std::nothrow) char[size + 2]);
    if (!text) {
        close(fd);
        return -1;
    }
    // A short read would turn the missing rest into zero bytes for the
    // controller: refused like a file that does not open.
    const bool read = base::ReadFully(fd, text.get(), size);
    close(fd);
    if (!read) {
        print_qmvmsg(8, "cfg file open fail! \n");
        return -1;
    }
    *block = convert_touch_tokens(text.get(), size);
    if (block->size() < kTouchBlockMin || block->size() > kTouchBlockMax) {
        print_qmvmsg(8, "covert cfg error !\n");
        return -1;
    }
    return 0;
}

}  // namespace

TouchRecordCheck check_touch_record(const uint8_t* rec) {
    const uint32_t sig = rec[0] | rec[1] << 8 | rec[2] << 16 | static_cast<uint32_t>(rec[3]) << 24;
    bool known = false;
    for (uint32_t s : kTouchSignatures) known = known || sig == s;
    if (!known) return TouchRecordCheck::Signature;
    uint8_t even = 0;
    uint8_t odd = 0;
    for (size_t i = 0; i < 510; i += 2) {
        even += rec[i];
        odd += rec[i + 1];
    }
    if (rec[510] != even || rec[511] != odd) return TouchRecordCheck::Sums;
    return TouchRecordCheck::Ok;
}

std::vector<uint8_t> convert_touch_tokens(const char* text, size_t len) {
    // A token cut short by the end keeps the digits it has.
    std::vector<uint8_t> out;
    out.reserve(len / 4 + 1);
    for (size_t p = 0; p < len; p += 4) {
        if (text[p] == ',' || text[p] == ' ') ++p;
        out.push_back(hex_token(text, len, p));
    }
    return out;
}

void set_touch_checksum(std::vector<uint8_t>* block) {
    const size_t n = block->size();
    if (n < 2) return;
    uint8_t sum = 0;
    for (size_t i = 0; i + 2 < n; ++i) sum += (*block)[i];
    (*block)[n - 2] = static_cast<uint8_t>(256 - sum);
}

int UpdateGtqmv(const char* path) {
    int fd = open_file(path, O_RDONLY);
    if (fd < 0) {
        say_read_fail();
        return 2;
    }
    // Only the first 512 bytes are the record; the rest is not read.
    uint8_t rec[kTouchRecordSize];
    off_t len = file_length(fd);
    const bool read = len >= static_cast<off_t>(sizeof(rec)) &&
                      base::ReadFully(fd, rec, sizeof(rec));
    close(fd);
    if (!read) {
        printf("checkconfigdatas length error!");
        say_read_fail();
        return 2;
    }
    switch (check_touch_record(rec)) {
        case TouchRecordCheck::Signature:
            printf("checkconfigdatas signature  error!");
            say_read_fail();
            return 2;
        case TouchRecordCheck::Sums:
            printf("checkconfigdatas odd&even check error!");
            say_read_fail();
            return 2;
        case TouchRecordCheck::Ok:
            break;
    }
    ZeqdataMapping m(ZeqMapMode::ReadWrite);
    if (!m.ok()) {
        print_qmvmsg(8, "map device fail!\n");
        return 2;
    }
    memcpy(m.data() + zeq::kTouchConfig, rec, sizeof(rec));
    m.sync();
    return 0;
}

int CheckAndUpdateGtfixConfig() {
    return file_step("gtfixed_config", 31, "touch config", UpdateGtqmv);
}

int CheckAndUpdateGtqmvConfig() {
    return file_step("gtqmv_config", 31, "touch config", UpdateGtqmv);
}

int Update9xxConfig(const char* path) {
    int fd = open_file(path, O_RDONLY);
    if (fd < 0) {
        say_read_fail();
        return 2;
    }
    off_t len = file_length(fd);
    if (len < 0) {
        close(fd);
        say_read_fail();
        return 2;
    }
    if (len > static_cast<off_t>(kTouchBinMax)) {
        close(fd);
        print_qmvmsg(8, "file  is too big!n");
        return 2;
    }
    uint8_t block[kTouchBinMax + 8];
    const size_t size = static_cast<size_t>(len);  // within the bounds just checked
    const bool read = base::ReadFully(fd, block, size);
    close(fd);
    if (!read) {
        say_read_fail();
        return 2;
    }
    return write_to_node(block, size) ? 0 : 1;
}

int CheckAndUpdateGt9xxConfig() {
    return file_step("touchconfig.bin", 32, "touch parama", Update9xxConfig);
}

int CheckAndUpdateGt9xxNotransConfig() {
    addHeader("%s%s ...", used_str[12], used_str[39]);
    std::vector<uint8_t> block;
    bool checksum = false;
    int r = notrans_block(&block, &checksum);
    if (r == 0) {
        if (checksum) set_touch_checksum(&block);
        printf("cfg data %d: \n", checksum ? 1 : 0);
        for (size_t i = 0; i < block.size(); ++i) {
            printf("0x%02x ", block[i]);
            if (i % 8 == 7) printf("\n");
        }
        printf("\n");
        if (!write_to_node(block.data(), block.size())) r = -1;
    }
    // On success the menu line keeps the text it was opened with.
    if (r != 0) changeHeader("%s%s(%s)", used_str[12], used_str[39], used_str[10]);
    return r;
}
