/*
 * Updates an STM32 over the serial port and asks a running one for its version. The update opens
 * the port, refuses images that are too old, sends the begin command, checks the sum, and then
 * lets the MCU lead: it asks for pages by number and each request is answered with that page. The
 * port, the image and the page count live in the shared mcu_link, which has to be filled before
 * the helpers that read it are called. The version query opens and closes the port by itself, so
 * it has to be finished before an update starts.
 */
#include "firmware/stm32.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "driver/pass_services.h"
#include "driver/pipe.h"
#include "driver/runstate.h"
#include "firmware/mcu_link.h"
#include "firmware/mcu_marker.h"
#include "platform/clock.h"
#include "platform/properties.h"

McuFlowServices default_mcu_flow_services() {
    return McuFlowServices{property_get, property_set, sleep_seconds};
}
McuFlowServices mcu_flow_services = default_mcu_flow_services();

int32_t stm32_last_percent = 0;

namespace {

constexpr const char* kMcuPort = "/dev/ttyS0";
constexpr int kMcuBaud = 115200;
constexpr int kStatusWindowMs = 2000;
constexpr int kStartTries = 30;
// The page loop gives up when no page is asked for this long (as long as
// the start phase waits for its first request).
constexpr int64_t kPageSilenceMs = kStartTries * kStatusWindowMs;
constexpr int kVersionTries = 7;
// Each try may use its full window, so a silent MCU holds the query for 7 * 5200 ms, about 36
// seconds.
constexpr int kVersionWindowMs = 5200;
constexpr const char* kReferenceVersion = "2020.09.28 14:00:00 NOR_93_932_S32P32F32_V1.00";

// Compares beginnings only, so a platform such as "9355" matches "935". A property that is not set
// counts as "932".
bool platform_begins(const char* const* prefixes, size_t count) {
    char platform[PROPERTY_VALUE_MAX];
    mcu_flow_services.get_property("ro.zeq.platform", platform, "932");
    for (size_t i = 0; i < count; ++i) {
        if (strncmp(platform, prefixes[i], strlen(prefixes[i])) == 0) return true;
    }
    return false;
}

bool extended_platform() {
    static const char* const kExtended[] = {"947"};
    return platform_begins(kExtended, 1) || root_has(USB_PATCH, "force947");
}

// The image's version text: at most `width` bytes, ended at its first NUL;
// bytes beyond the buffer end it too.
std::string version_text(const uint8_t* image, size_t capacity, bool extended, size_t width) {
    size_t at = extended ? kStm32VersionOffsetExt : kStm32VersionOffset;
    std::string text;
    for (size_t i = 0; i < width && at + i < capacity; ++i) {
        if (image[at + i] == 0) break;
        text.push_back(static_cast<char>(image[at + i]));
    }
    return text;
}

void send_leave() { Uart2_SendCmd_ToMcu(11, 0, 1); }

void close_port() {
    // A descriptor of 0 stands for no open port, so closing twice does nothing.
    if (mcu_link.mcu_fd != 0) serial_io().close(mcu_link.mcu_fd);
    // A later frame must not go to whatever reuses the descriptor.
    mcu_link.mcu_fd = 0;
}

const char* mcu_failure_text(int code) {
    // The mask drops the middle eight bits, so 0xF014 reads as 0xF004. The top four bits stay in,
    // which keeps a request for page 2 (0x0002) apart from the failure 0xF002.
    switch (code & 0xF00F) {
    case 0xF004: return "Update Other Error! code: 0xf004\n";
    case 0xF002: return "File Too Large Error!\n";
    case 0xF001: return "Custom Type Error!\n";
    default: return nullptr;
    }
}

// A failure reported by the MCU (or its silence in the page loop); 0.
int page_loop_failure(const char* text) {
    if (text != nullptr) print_qmvmsg(8, "%s", text);
    print_qmvmsg(8, "Upgrade mcu error\n");
    FlagMcuUpdated(1);
    mcu_flow_services.sleep(4);
    // The leave command needs the port, so it goes out before the close.
    send_leave();
    close_port();
    return 0;
}

// The file check: the last byte is the one's complement of the 8-bit sum
// of all bytes before it.
bool image_sum_ok(uint32_t length, const uint8_t* image, size_t capacity) {
    // A length of 0 has no check byte, and one above the capacity would read past the buffer; both
    // fail.
    bool fits = length > 0 && length <= capacity;
    uint8_t sum = 0, expected = 0;
    if (fits) {
        // Stops before the check byte. For the bytes 01 02 FC the sum is 03, and FC inverted is 03
        // too, so the image passes.
        for (uint32_t i = 0; i + 1 < length; ++i) sum = static_cast<uint8_t>(sum + image[i]);
        expected = static_cast<uint8_t>(image[length - 1] ^ 0xFF);
    }
    puts("mcu checkout 2 ");
    printf("mcu checkout %x   %x  \n", sum, expected);
    // For a length that does not fit, both values are still 0 and equal, so the fit has to be
    // tested as well.
    return fits && sum == expected;
}

// Start phase: true once the MCU asks for a page (that request is not
// answered).
bool start_phase() {
    // A value no reply has yet given, so the first round sends the start command. After a reply of
    // 0xF003 the next round only listens and does not send it again.
    int last = 0xFFFF;
    for (int i = 0; i < kStartTries; ++i) {
        if (last != 0xF003) Uart2_SendCmd_ToMcu(12, 0, 1);
        last = RecUartData(3, kStatusWindowMs);
        printf(".++.Index=0x%x.\r\n ", last);
        // Codes with a zero top digit, 0x0000 to 0x0FFF, are page numbers.
        if ((last & 0xF000) == 0) return true;
    }
    return false;
}

// Page loop: 1 on completion, 0 on a failure (already handled).
int page_loop() {
    bool percent_on = false;
    struct timeval last_request;
    serial_io().now(&last_request);
    for (;;) {
        int code = RecUartData(3, kStatusWindowMs);
        // Failures are looked at before page numbers and end the loop at once, with the port
        // closed.
        if (const char* failure = mcu_failure_text(code)) return page_loop_failure(failure);
        if (code <= 0x0FFF) {
            serial_io().now(&last_request);
            Uart2_SendCmd_ToMcu(13, static_cast<uint32_t>(code), 1);
            if (percent_on) {
                // The division has no zero case: the sum check has refused a length of 0, so there
                // is at least one page. Pages count from 0, so with 3 pages the last request shows
                // 66%, and the 100% is printed by the caller after completion.
                auto percent = static_cast<int32_t>(static_cast<uint64_t>(code) * 100 /
                                                    mcu_link.stm32_page_count);
                // Requests that round to the same percentage print nothing.
                if (percent != stm32_last_percent) {
                    print_linemsg("\b%d%%", percent);
                    stm32_last_percent = percent;
                }
            }
            continue;
        }
        if (code == 0xF005) return 1;
        if (code == 0xF006) {
            print_linemsg("0%%");
            percent_on = true;
        }
        // Only a page request restarts this clock. Other codes, 0xF006 among them, do not extend
        // the 60 seconds.
        if (serial_elapsed_ms(last_request) >= kPageSilenceMs) {
            printf("mcu update exit !\n ");
            return page_loop_failure(nullptr);
        }
    }
}

}  // namespace

// Returns 1 when the update is done and also when the date check refuses the image; 0 means the
// port, the checksum or the MCU failed. The caller keeps the buffer, but it must be writable,
// since the last page is padded in place, and must stay valid while pages are sent from mcu_link.
int UpdateMCU_STM32_System(uint32_t length, uint8_t* image, size_t capacity) {
    bool extended = extended_platform();

    mcu_link.mcu_status = 0;
    mcu_link.mcu_fd = openserialSTM(kMcuPort, kMcuBaud);
    if (mcu_link.mcu_fd <= 0) {
        puts("serial port open err!");
        print_qmvmsg(8, "update STM32 open serial err!\n");
        return 0;
    }

    // CheckMcuOK reads the image through mcu_link, so these are set before it is called.
    mcu_link.mcu_image = image;
    mcu_link.mcu_image_size = capacity;
    if (CheckMcuOK(extended) != 0) return 1;

    // Comes after the date check, so an image that is too old never starts the update on the MCU.
    Uart2_SendCmd_ToMcu(1, 0, 1);
    print_msg("Start update STM32!\n");
    mcu_flow_services.sleep(1);

    unsigned address = static_cast<unsigned>(reinterpret_cast<uintptr_t>(image));
    printf("mcu checkout 1 %x %x \n", address, address);
    // The length has not yet been compared with the capacity here, so bytes beyond the buffer are
    // shown as 0 instead of being read.
    auto byte_at = [&](uint64_t i) -> unsigned { return i < capacity ? image[i] : 0; };
    printf("mcu  %d  %x  %x  %x\n", static_cast<int>(length), byte_at(0), byte_at(1),
           length > 0 ? byte_at(length - 1) : 0);
    puts("mcu checkout 1.0 ");

    if (!image_sum_ok(length, image, capacity)) {
        print_qmvmsg(8, "STM32 checksum error!\n");
        serial_io().pause_us(5000);
        send_leave();
        return 0;
    }
    puts("mcu checkout 4 ");
    print_msg("STM32UD checksum Successful!\n");

    // Rounds up, so a single byte beyond a full page adds another page.
    mcu_link.stm32_page_count = (length + kMcuPageDataSize - 1) / kMcuPageDataSize;
    uint64_t padded = uint64_t{mcu_link.stm32_page_count} * kMcuPageDataSize;
    // Fills the rest of the last page with 0xFF, but never past the buffer's end. The bytes
    // covered by the checksum are not touched.
    for (uint64_t i = length; i < padded && i < capacity; ++i) image[i] = 0xFF;

    size_t width = extended ? kStm32VersionSizeExt - 1 : kStm32VersionSize - 1;
    std::string version = version_text(image, capacity, extended, width);
    print_msg("\t%s%s", version.c_str(), version.size() == width ? "\n" : "");
    print_msg("\n");

    if (!start_phase()) {
        printf("mcu update exit !\n ");
        return 0;
    }
    printf("begain data !\n ");
    if (page_loop() == 0) return 0;

    print_linemsg("\b100%%\n");
    print_msg("\n STM32UD update Successful\n");
    mcu_flow_services.set_property("sys.zeq.updatemcu", "1");
    FlagMcuUpdated(1);
    mcu_updated = 1;
    mcu_flow_services.sleep(2);

    // The cast makes a negative version very large, so -1 does not count as below 101. When the
    // condition holds, the function does not return.
    if (static_cast<unsigned>(recoveryversion) < 101 || is_spiusbblk == 1) {
        // Recovery ends the process; until then the MCU is kept told to
        // leave its update mode.
        for (;;) {
            send_leave();
            mcu_flow_services.sleep(1);
        }
    }
    close_port();
    return 1;
}

// Returns 0 to go on and 1 to refuse. Platforms outside the list are not checked at all, so their
// images may have any date.
int CheckMcuOK(bool extended) {
    static const char* const kChecked[] = {"932", "935", "926"};
    if (!platform_begins(kChecked, 3)) return 0;

    time_t reference = 0;
    // Both dates go through the same local-time conversion, so the time zone largely cancels out
    // of the comparison.
    GetCurrentMcuTime(kReferenceVersion, &reference);
    size_t width = extended ? kStm32VersionSizeExt : kStm32VersionSize;
    std::string text = version_text(mcu_link.mcu_image, mcu_link.mcu_image_size, extended, width);
    time_t image_time = 0;
    GetCurrentMcuTime(text.c_str(), &image_time);

    print_msg("utc bin: %d mcu:%d\n", static_cast<int>(image_time), static_cast<int>(reference));
    // An image dated exactly at the reference passes.
    if (image_time < reference) {
        print_qmvmsg(8, "Please Check McuBin file !\n");
        print_qmvmsg(8, "Cannot update bin befor 20200928140000 !\n");
        mcu_flow_services.sleep(5);
        return 1;
    }
    return 0;
}

int GetCurrentMcuTime(const char* text, time_t* out_time) {
    // Fields the text does not supply keep today's values. Without any date the year stays counted
    // from 1900, say 125, and taking 1900 off again below gives a time long before the reference,
    // so CheckMcuOK refuses such an image.
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    if (text == nullptr) return -1;

    char date[128];
    snprintf(date, sizeof(date), "%s", text);
    // The date and time take 19 characters, as in "2020.10.01 10:00:00"; the rest of the version
    // is cut off. For a shorter text this lands behind its end, still inside the array.
    date[19] = '\0';
    sscanf(date, "%04d.%02d.%02d %02d:%02d:%02d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
           &t.tm_min, &t.tm_sec);
    print_msg("%04d-%02d-%02d %02d-%02d-%02d\n", t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min,
              t.tm_sec);
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    time_t value = mktime(&t);
    printf("utc %d \n", static_cast<int>(value));
    *out_time = value;
    return 0;
}

// Returns 0 with the version in the buffer, 1 when the MCU answers that it is in update mode, 2
// when no usable answer comes, and -2 when the port does not open.
int AllMcuGetMcuVersion(char* text_buffer) {
    mcu_link.mcu_status = 0;
    mcu_link.mcu_fd = openserialSTM(kMcuPort, kMcuBaud);
    if (mcu_link.mcu_fd <= 0) {
        puts("serial port open err!");
        print_qmvmsg(8, "AllMcuGetMcuVersion  open serial err!\n");
        return -2;
    }
    int result;
    switch (GetCurrentMcuVersion(mcu_link.mcu_fd, text_buffer)) {
    case 0x88:
        print_msg("get mcu in update mode \n");
        result = 1;
        break;
    case 1: result = 0; break;
    default:
        print_msg("get mcu version fail! continue update\n");
        result = 2;
        break;
    }
    // Closed on each path that opened it, so that a following update can open the port afresh.
    close_port();
    return result;
}

int GetCurrentMcuVersion(int fd, char* text_buffer) {
    if (fd == 0 || text_buffer == nullptr) {
        puts("GetCurrentMcuVersion error input ");
        return 0;
    }
    uint8_t frame[kMcuCommandFrameSize];
    mcu_command_frame(kMcuGetVersion, frame);
    for (int i = 0; i < kVersionTries; ++i) {
        serial_io().write(fd, frame, sizeof(frame));
        puts("send get version------------------------");
        // The buffer is cleared at the start of each try, so no part of an earlier answer is left
        // in it. Either kind of answer ends the tries.
        int r = WaitReadMcuVersion(fd, text_buffer, kMcuVersionTextSize, kVersionWindowMs);
        if (r != 0) {
            print_msg("current mcu: %s \n", text_buffer);
            return r;
        }
    }
    return 0;
}

// Takes the reply byte by byte. Both frames begin 55 55 00 L, where the first byte may also be 88;
// then E0 leads to the version text and returns 1, while EA leads to two status bytes and a check
// byte and returns 0x88. A header byte out of place starts the search again.
int WaitReadMcuVersion(int fd, char* text_buffer, size_t size, int timeout_ms) {
    memset(text_buffer, 0, size);
    struct timeval start;
    serial_io().now(&start);
    int state = 0;
    int length = 0;  // L
    int keep = 0;    // T
    int index = 0;
    int s1 = 0, s2 = 0;
    // The window covers the whole reply and is not restarted by arriving bytes, so a steady stream
    // of noise cannot hold the loop.
    while (serial_elapsed_ms(start) < timeout_ms) {
        int c = dvd_read_one(fd);
        if (c < 0) continue;
        switch (state) {
        case 0: state = (c == 0x88 || c == 0x55) ? 1 : 0; break;
        case 1: state = c == 0x55 ? 2 : 0; break;
        case 2: state = c == 0x00 ? 3 : 0; break;
        case 3:
            length = c;
            printf(".ks=%d.   len :%d \r\n", 4, length);
            state = 4;
            break;
        case 4:
            if (c == 0xEA) {
                state = 7;
            } else if (c == 0xE0) {
                // L counts the E0 byte too, so L = 10 means 9 characters. Longer texts are cut to
                // size - 1, which leaves the last zero from the memset as the terminator.
                keep = length - 1;
                if (size == 0) {
                    keep = -1;
                } else if (keep > static_cast<int>(size) - 1) {
                    keep = static_cast<int>(size) - 1;
                }
                index = 0;
                state = 5;
            } else {
                state = 0;
            }
            break;
        case 5:
            // A text of fewer than 2 characters is never taken.
            if (keep < 2) break;
            if (index < keep) {
                text_buffer[index++] = static_cast<char>(c);
            } else {
                state = 6;  // the check byte, dropped
            }
            break;
        case 6: return 1;
        case 7:
            s1 = c;
            state = 8;
            break;
        case 8:
            s2 = c;
            state = 9;
            break;
        default:
            // The check byte is the exclusive or of the bytes after the 55 55 pair: for L = 3 and
            // status bytes 1 and 0 it must be 3 ^ EA ^ 1 = E8. A mismatch drops the frame and the
            // search goes on within the same window.
            if (c == (0x00 ^ length ^ 0xEA ^ s1 ^ s2)) return 0x88;
            state = 0;
            break;
        }
    }
    return 0;
}
