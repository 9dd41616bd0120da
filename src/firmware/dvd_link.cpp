#include "firmware/dvd_link.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "driver/pipe.h"
#include "driver/runstate.h"
#include "driver/update_files.h"
#include "firmware/serial_io.h"

DvdLinkState dvd_link;
uint32_t RGST_OFFSET = 0;
uint32_t RGST_OFFSET_2 = 0xBFFE0000;
const char* dvd_reset_line_path = "/sys/zeqver/reset8288";
const char* dvd_resource_dir = "/res";

namespace {

constexpr size_t kPathSize = 256;
constexpr uint32_t kFlushPollUs = 3000000;
constexpr uint32_t kQuietUs = 2000;

int read_port_byte() { return serial_read_port(dvd_link.port_fd); }

// Read one byte, pausing 1 ms more when none came.
int read_or_pause() {
    int c = read_port_byte();
    if (c < 0) serial_io().pause_us(1000);
    return c;
}

}  // namespace

void dvd_put_le32(uint8_t out[4], uint32_t v) {
    out[0] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
    out[2] = static_cast<uint8_t>(v >> 16);
    out[3] = static_cast<uint8_t>(v >> 24);
}

void dvd_write_frame(uint32_t address, const uint8_t value[4], uint8_t frame[kDvdWriteFrameSize]) {
    frame[0] = kDvdWriteWord;
    dvd_put_le32(frame + 1, address);
    memcpy(frame + 5, value, 4);
}

void dvd_read_frame(uint32_t address, uint8_t frame[kDvdReadFrameSize]) {
    frame[0] = kDvdReadWord;
    dvd_put_le32(frame + 1, address);
}

void dvd_next_frame(const uint8_t value[4], uint8_t frame[kDvdNextFrameSize]) {
    frame[0] = kDvdNextWord;
    memcpy(frame + 1, value, 4);
}

void dvd_note_start() { serial_io().now(&dvd_link.exchange_start); }

uint32_t dvd_elapsed_since(const struct timeval& start) {
    struct timeval now;
    serial_io().now(&now);
    return static_cast<uint32_t>(now.tv_sec - start.tv_sec) * 1000000u +
           static_cast<uint32_t>(now.tv_usec - start.tv_usec);
}

uint32_t dvd_elapsed_us() { return dvd_elapsed_since(dvd_link.exchange_start); }

void dvd_pause_ms(int count) {
    for (int i = 0; i < count; ++i) serial_io().pause_us(1000);
}

void dvd_send(const uint8_t* bytes, size_t count) {
    if (dvd_link.port_fd <= 0) return;
    serial_io().write(dvd_link.port_fd, bytes, count);
}

void dvd_send_byte(uint8_t byte) { dvd_send(&byte, 1); }

int dvd_poll_byte() {
    serial_io().pause_us(1000);
    return read_or_pause();
}

bool dvd_wait_byte(uint8_t byte, uint32_t usec) {
    dvd_note_start();
    while (dvd_elapsed_us() <= usec) {
        if (dvd_poll_byte() == byte) return true;
    }
    return false;
}

void dvd_discard_input() {
    struct timeval begin, quiet;
    serial_io().now(&begin);
    quiet = begin;
    while (dvd_elapsed_since(quiet) < kQuietUs && dvd_elapsed_since(begin) < kDvdWordWindowUs) {
        if (read_port_byte() >= 0) serial_io().now(&quiet);
    }
}

int UartInit(speed_t speed) {
    SerialIo& io = serial_io();
    if (dvd_link.port_fd != 0) {
        io.close(dvd_link.port_fd);
        dvd_link.port_fd = 0;
    }
    int fd = io.open(kDvdPort);
    if (fd < 0) {
        print_qmvmsg(8, "open %s fail! \n", kDvdPort);
        return -1;
    }
    serial_make_raw(fd, speed);
    dvd_link.port_fd = fd;
    return fd;
}

int WriteDWORD2DevAddr(uint32_t address, uint32_t value) {
    uint8_t v[4], frame[kDvdWriteFrameSize];
    dvd_put_le32(v, value);
    dvd_write_frame(address, v, frame);
    dvd_discard_input();
    dvd_note_start();
    int answer = 0;
    for (;;) {
        UartInit(B115200);
        dvd_send(frame, sizeof(frame));
        serial_io().pause_us(50);
        answer = 0;
        serial_io().pause_us(1000);
        int c = read_or_pause();
        if (c >= 0) answer = c;
        serial_io().pause_us(50);
        if (answer == kDvdWriteWord || dvd_elapsed_us() >= kDvdWordWindowUs) break;
    }
    if (answer == kDvdWriteWord && dvd_elapsed_us() < kDvdWordWindowUs) return 1;
    printf("WD-ERR: %x \r\n", static_cast<unsigned>(answer));
    return 0;
}

int ReadDWORDFromDevAddr(uint32_t address, uint32_t* value) {
    uint8_t frame[kDvdReadFrameSize];
    dvd_read_frame(address, frame);
    UartInit(B115200);
    dvd_discard_input();
    dvd_note_start();
    uint8_t answer[kDvdReadFrameSize];
    size_t got = 0;
    for (;;) {
        UartInit(B115200);
        dvd_send(frame, sizeof(frame));
        serial_io().pause_us(50);
        memset(answer, 0, sizeof(answer));
        got = 0;
        serial_io().pause_us(1000);
        for (int i = 0; i < 5; ++i) {
            int c = read_or_pause();
            if (c >= 0) answer[got++] = static_cast<uint8_t>(c);
        }
        serial_io().pause_us(50);
        // Fewer than five bytes is no answer: a value with its high bytes
        // missing would pass for a real one.
        if ((answer[0] == kDvdReadWord && got == sizeof(answer)) ||
            dvd_elapsed_us() >= kDvdWordWindowUs) {
            break;
        }
    }
    if (answer[0] == kDvdReadWord && got == sizeof(answer) &&
        dvd_elapsed_us() < kDvdWordWindowUs) {
        *value = uint32_t{answer[1]} | uint32_t{answer[2]} << 8 | uint32_t{answer[3]} << 16 |
                 uint32_t{answer[4]} << 24;
        return 1;
    }
    printf("RD-ERR1: %x \r\n", static_cast<unsigned>(answer[0]));
    return 0;
}

int WriteData2DevAddr(uint32_t address, const uint8_t* source) {
    uint8_t frame[kDvdWriteFrameSize];
    dvd_write_frame(address, source, frame);
    // The frame goes out at least twice, so the previous write's second
    // echo may still be on its way: it must not confirm this one.
    dvd_discard_input();
    dvd_send(frame, sizeof(frame));
    dvd_note_start();
    int answer = 0;
    for (;;) {
        dvd_send(frame, sizeof(frame));
        answer = 0;
        int c = dvd_poll_byte();
        if (c >= 0) answer = c;
        if (answer == kDvdWriteWord || dvd_elapsed_us() >= kDvdWordWindowUs) break;
    }
    if (answer == kDvdWriteWord && dvd_elapsed_us() < kDvdWordWindowUs) return 1;
    printf("WS-ERR: %x \r\n", static_cast<unsigned>(answer));
    return 0;
}

int flush_lbc_buffer() {
    const uint32_t reg = RGST_OFFSET + kDvdFlushRegister;
    if (!WriteDWORD2DevAddr(reg, 3)) return 0;
    struct timeval poll_start;
    serial_io().now(&poll_start);
    for (;;) {
        WriteDWORD2DevAddr(reg, 3);
        uint32_t v = 0;
        if (ReadDWORDFromDevAddr(reg, &v) && (v & 1) == 0) return 1;
        if (dvd_elapsed_since(poll_start) > kFlushPollUs) return 0;
    }
}

int ResetDev() {
    static const uint32_t kCleared[] = {0xD54, 0xD58, 0xD5C, 0xD60, 0xD64, 0xD68,
                                        0xD6C, 0xD70, 0xD74, 0xD78, 0xD7C};
    for (uint32_t off : kCleared) WriteDWORD2DevAddr(RGST_OFFSET + off, 0);
    uint32_t first = 0;
    if (!ReadDWORDFromDevAddr(0xA8000000, &first)) {
        puts("<ResetDev>read first 2 byte fail!\r");
        return 0;
    }
    printf("A8000000 = %x\r\n\n", first);
    if (!WriteDWORD2DevAddr(dvd_link.sdram_base + 0, 0x08006400)) {
        puts("<ResetDev>write sdram 0 fail!\r");
        return 0;
    }
    if (!WriteDWORD2DevAddr(dvd_link.sdram_base + 4, 0)) {
        puts("<ResetDev>write sdram 4 fail!\r");
        return 0;
    }
    if (!WriteDWORD2DevAddr(dvd_link.sdram_base + 8, 0)) {
        puts("<ResetDev>write sdram 8 fail!\r");
        return 0;
    }
    if (!flush_lbc_buffer()) {
        puts("<ResetDev>flush_lbc_buffer fail!\r");
        return 0;
    }
    dvd_send_byte('T');
    dvd_pause_ms(10);
    dvd_send_byte('X');
    return 1;
}

void SetResetLine(const char* text) {
    if (access(dvd_reset_line_path, F_OK) != 0) return;
    FILE* f = fopen(dvd_reset_line_path, "w");
    if (f == nullptr) return;
    fwrite(text, 1, strlen(text), f);
    fclose(f);
}

int FindFileFromUpdateDevice(const char* name, uint8_t* buffer, size_t capacity) {
    char path[kPathSize];
    int n = snprintf(path, sizeof(path), "%s/%s", USB_PATCH, name);
    // A path cut to fit would name some other file: it counts as missing.
    // A link, FIFO or device node counts as missing too (for the loader the
    // built-in copy is then used, never what the link points at).
    bool present = false;
    if (n < 0 || static_cast<size_t>(n) >= sizeof(path)) {
        printf("%s/%s: path too long\n", USB_PATCH, name);
    } else {
        print_msg("%s\n", path);
        printf("%s \n", path);
        present = update_source_kind(path) == SourceKind::File;
    }

    int fd = -1;
    if (!present) {
        if (strcmp(name, kDvdLoaderName) != 0) {
            print_qmvmsg(8, "no %s file! \n", name);
            return 0;
        }
        char builtin[kPathSize];
        snprintf(builtin, sizeof(builtin), "%s/%s", dvd_resource_dir, name);
        print_msg("use internal DVDBOOT \n");
        fd = open_update_file(builtin);
        if (fd < 0) {
            print_qmvmsg(8, "file %s open fail! \n", name);
            print_qmvmsg(8, "no %s file! \n", name);
            return 0;
        }
    } else {
        fd = open_update_file(path);
        if (fd < 0) {
            print_qmvmsg(8, "file %s open fail! \n", name);
            return 0;
        }
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) > capacity ||
        st.st_size > INT32_MAX) {
        close(fd);
        return 0;
    }
    size_t size = static_cast<size_t>(st.st_size);
    size_t done = 0;
    while (done < size) {
        ssize_t r = read(fd, buffer + done, size - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<size_t>(r);
    }
    close(fd);
    // A short read would send whatever the buffer held in place of the rest.
    if (done != size) {
        printf("%s: read %zu of %zu bytes\n", name, done, size);
        return 0;
    }
    return static_cast<int>(size);
}
