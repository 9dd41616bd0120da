#include "firmware/dvd_program.h"

#include <stdio.h>
#include <string.h>

#include "driver/pipe.h"
#include "firmware/dvd_link.h"
#include "firmware/dvd_update.h"
#include "firmware/serial_io.h"

namespace {

constexpr uint32_t kWaitZUs = 15000000;
constexpr uint32_t kErasePeriodUs = 20000000;
constexpr int kErasePeriods = 4;
constexpr uint32_t kWaitTUs = 10000000;
constexpr uint32_t kAnswerUs = 40000000;
constexpr int kSilentSecondsLimit = 101;
constexpr uint32_t kFinishUs = 20000000;
constexpr size_t kChunk = 48;

// The erase: true once the chip reports 'G'.
bool wait_erase() {
    int k = 0;
    dvd_note_start();
    for (;;) {
        if (dvd_elapsed_us() > kErasePeriodUs) {
            print_msg("wait bin file time out %d s\r\n", 10 * k);
            ++k;
            dvd_note_start();
        } else if (k >= kErasePeriods) {
            printf("wait bin file time out  %d\r\n", static_cast<int>(dvd_elapsed_us()));
            print_qmvmsg(8, "wait bin file time out\n");
            return false;
        }
        int c = dvd_poll_byte();
        if (c == 'G') return true;
        if (c >= 0 && c != 'b') printf("%c\r\n", c);
    }
}

void send_frame(const uint8_t frame[kDvdPackageSize]) {
    size_t at = 0;
    for (; at + kChunk <= kDvdPackageSize; at += kChunk) dvd_send(frame + at, kChunk);
    dvd_send(frame + at, kDvdPackageSize - at);
}

struct PackageLoop {
    uint32_t size = 0;
    uint32_t count = 0;
    uint32_t offset = 0;
    uint32_t acknowledged = 0;
    int errors = 0;
    int last_shown = 255;
    int silent_polls = 0;
    int silent_seconds = 0;
    bool notice_due = false, notice_shown = false, dashes_on = false, completion_quiet = false;
};

enum class Answer { Accepted, Refused, Repeat, Failed };

// Waits for the chip's answer to the package just sent.
Answer await_answer(PackageLoop& s) {
    dvd_note_start();
    for (;;) {
        if (dvd_elapsed_us() > kAnswerUs) {
            print_qmvmsg(8, "wait ACk/NACK time out\n");
            return Answer::Failed;
        }
        int c;
        bool silent_second = false;
        if (s.last_shown == 99) {
            // Near the end the chip takes its time: poll slowly.
            dvd_pause_ms(100);
            c = dvd_poll_byte();
            if (c < 0 || c == 'a') ++s.silent_polls;
            if (s.silent_polls >= 10) {
                silent_second = true;
                ++s.silent_seconds;
                s.silent_polls = 0;
                s.completion_quiet = true;
                if (!s.notice_shown) s.notice_due = true;
                if (s.dashes_on) fputs("-.-", stdout);
            }
        } else {
            c = dvd_poll_byte();
        }
        if (!silent_second) {
            if (s.notice_due) {
                puts(" ..   PC ==========>> Devicer");
                s.notice_shown = true;
                s.dashes_on = true;
            }
            if (s.silent_seconds >= kSilentSecondsLimit) {
                print_qmvmsg(8, "\r\nError--CheckSum Time Out--Error\r\n");
                return Answer::Failed;
            }
            s.notice_due = false;
        }
        switch (c) {
        case 'O': return Answer::Accepted;
        case 'L':
        case 'X': return Answer::Refused;
        case 'N':
        case 'P': return Answer::Repeat;
        default: break;
        }
    }
}

// The finish handshake: 'E', 'W', 'Q', or 0 after its time-out.
int await_finish() {
    dvd_note_start();
    struct timeval dots;
    serial_io().now(&dots);
    for (;;) {
        if (dvd_elapsed_since(dots) > 999999) {
            serial_io().now(&dots);
            puts(".\r");
        }
        if (dvd_elapsed_us() > kFinishUs) {
            print_qmvmsg(8, "Finish time out\r\n");
            return 0;
        }
        dvd_pause_ms(1000);
        int c = dvd_poll_byte();
        if (c == 'E' || c == 'W' || c == 'Q') return c;
    }
}

}  // namespace

uint32_t dvd_package_count(uint32_t size) {
    return static_cast<uint32_t>((uint64_t{size} + kDvdPackageData - 1) / kDvdPackageData);
}

bool dvd_rom_size_fits(uint32_t size) {
    if (size == 0) return false;
    uint32_t last = size - (dvd_package_count(size) - 1) * kDvdPackageData;
    return last == kDvdPackageData || last + (size & 3) <= kDvdPackageData;
}

size_t dvd_rom_frame(const uint8_t* rom, uint32_t size, uint32_t offset,
                     uint8_t frame[kDvdPackageSize]) {
    if (offset >= size) return 0;
    uint32_t remaining = size - offset;
    size_t n;
    if (remaining >= kDvdPackageData) {
        n = kDvdPackageData;
        memcpy(frame + 2, rom + offset, n);
    } else {
        n = remaining + (size & 3);
        if (n > kDvdPackageData) return 0;
        memcpy(frame + 2, rom + offset, remaining);
        memset(frame + 2 + remaining, 0xFF, size & 3);
    }
    const uint16_t index = static_cast<uint16_t>(offset / kDvdPackageData);
    frame[0] = static_cast<uint8_t>(index);
    frame[1] = static_cast<uint8_t>(index >> 8);
    uint32_t sum = 0;
    for (size_t i = 0; i < n + 2; i += 2) sum += uint32_t{frame[i]} | uint32_t{frame[i + 1]} << 8;
    dvd_put_le32(frame + 2 + n, sum);
    // Past the checksum the chip reads nothing; erased-flash bytes, not
    // whatever an earlier package left there.
    memset(frame + 6 + n, 0xFF, kDvdPackageSize - 6 - n);
    return n;
}

int ProgramDvdFirmware() {
    if (!dvd_wait_byte('Z', kWaitZUs)) {
        print_qmvmsg(8, "wait 'Z' time out\r\n");
        return 0;
    }
    puts("Erasing... \r");
    print_msg("Erasing...\n");
    if (!wait_erase()) return 0;
    puts(" ok\r");
    print_msg("Programing...\n");
    dvd_pause_ms(1);
    dvd_send_byte('T');
    if (!dvd_wait_byte('T', kWaitTUs)) {
        print_qmvmsg(8, "wait bin file time out 1\n");
        return 0;
    }

    PackageLoop s;
    s.size = static_cast<uint32_t>(dvd_transfer.rom_size);
    s.count = dvd_package_count(s.size);
    uint8_t frame[kDvdPackageSize];
    size_t n = 0;
    int resends = 0;
    bool rebuild = true;
    while (s.acknowledged < s.count) {
        if (rebuild) {
            n = dvd_rom_frame(dvd_transfer.rom, s.size, s.offset, frame);
            // Refused before the transfer; never sent with its checksum cut.
            if (n == 0) return 0;
        }
        dvd_pause_ms(2);
        send_frame(frame);
        Answer a = await_answer(s);
        if (a == Answer::Failed) return 0;
        if (a == Answer::Accepted) {
            int percent = static_cast<int>(uint64_t{s.offset} * 100 / s.size);
            ++s.acknowledged;
            if (percent != s.last_shown) {
                printf("  ARM  >> Device  %02d%% error times is %04d\r\n", percent, s.errors);
                print_linemsg("\b %d%%", percent);
                s.last_shown = percent;
            }
            s.offset += static_cast<uint32_t>(n);
            rebuild = true;
            resends = 0;
            continue;
        }
        if (++resends > kDvdMaxResends) {
            print_qmvmsg(8, "package %u sent %d times, not accepted\n", s.offset / 4090u,
                         resends);
            return 0;
        }
        if (a == Answer::Refused) {
            ++s.errors;
            rebuild = false;
        } else {
            rebuild = true;
        }
    }

    if (!s.completion_quiet) {
        puts("  ^_^  PC ==========>> Device \r");
        print_linemsg("\b %d%%", 100);
        print_msg("\n Send file completed!\r\n");
        puts("^_^ CheckSum.\r");
    }

    int result = 0;
    switch (await_finish()) {
    case 'E':
        print_linemsg("\b %d%%", 100);
        print_msg("CheckSum ok\r\n");
        puts("please wait for reboot\r");
        print_msg("Device finish programming!\r\n");
        result = 1;
        break;
    case 'W': print_qmvmsg(8, "CheckSum Fail!\r\n"); break;
    case 'Q': print_qmvmsg(8, "Force to quit!\r\n"); break;
    default: return 0;  // no answer: no reset pulse
    }
    SetResetLine("setio0");
    dvd_pause_ms(500);
    SetResetLine("setio1");
    return result;
}
