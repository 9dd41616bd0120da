/*
 * Writes an STM8 image to the MCU over the serial link, step by step: enter update mode, check the
 * file, shake hands, send the customer block, the data in steps of 128 bytes, and the end block.
 * The steps meet in mcu_link: after a frame is sent, RecDataFromMcu is given a window for the
 * reply, and acknowledged() compares the status and address found there with the address just
 * sent. A failed handshake or an unacknowledged data block ends the run; a missing answer to the
 * customer or end block does not.
 */
#include "firmware/stm8.h"

#include <stdio.h>

#include "driver/pipe.h"
#include "driver/runstate.h"
#include "firmware/mcu_link.h"
#include "firmware/mcu_marker.h"
#include "firmware/stm32.h"

uint32_t stm8_checksum_offset;
uint32_t stm8_data_offset;

namespace {

constexpr uint32_t kChecksumFrom = 0x8000;
constexpr uint32_t kChecksumSize = 3;
constexpr uint32_t kHandshakeAddress = 0x000000;
constexpr int kMaxBlocks = 983;  // kind 0 then ends exactly at 0x28000

constexpr int64_t kHandshakeMs = 10000;
constexpr int64_t kCustomerMs = 40000;
constexpr int64_t kEndMs = 20000;
// A block the MCU never acknowledges would keep the step here for ever; one
// that has gone unacknowledged this long means the link is gone.
constexpr int64_t kBlockMs = 40000;

constexpr int kHandshakeWindowMs = 500;
constexpr int kCustomerWindowMs = 500;
constexpr int kBlockWindowMs = 10;
// 40 windows of 10 ms give a block about 400 ms per send, so about 100 sends fit into kBlockMs.
constexpr int kBlockWindows = 40;
constexpr int kBusyWindows = 5;
constexpr int kEndWindowMs = 200;

// Frame sender commands.
constexpr int kSendEnterUpdate = 1;
constexpr int kSendWakeBurst = 5;
constexpr int kSendData = 6;
constexpr int kSendCustomer = 8;
constexpr int kSendEnd = 9;

constexpr int kMsgChecksum = 8;
constexpr int kMsgFail = 10;
constexpr int kMsgSerial = 27;
constexpr int kMsgCustomer = 28;

struct timeval clock_now() {
    struct timeval tv;
    serial_io().now(&tv);
    return tv;
}

// The latest evaluation acknowledged `address`.
bool acknowledged(uint32_t address) {
    // Address 0 is both the handshake's address and the cleared value, so the status has to be
    // tested too.
    return mcu_link.mcu_status == 1 && mcu_link.mcu_ack_address == address;
}

void close_port() {
    if (mcu_link.mcu_fd != 0) serial_io().close(mcu_link.mcu_fd);
    // The number may be handed out again; nothing must be sent to it.
    mcu_link.mcu_fd = 0;
}

int fail_link() {
    print_qmvmsg(8, "%s%s", used_str[kMsgSerial], used_str[kMsgFail]);
    close_port();
    return 2;
}

bool handshake() {
    struct timeval start = clock_now();
    while (serial_elapsed_ms(start) < kHandshakeMs) {
        if (acknowledged(kHandshakeAddress)) return true;
        Uart2_SendCmd_ToMcu(kSendWakeBurst, 0, 1);
        RecDataFromMcu(1, kHandshakeWindowMs);
    }
    return false;
}

// Not fatal: the MCU checks the customer code again with the first block.
void send_customer_block() {
    serial_io().pause_us(5000);
    struct timeval start = clock_now();
    Uart2_SendCmd_ToMcu(kSendCustomer, kMcuCustomerAddress, 0);
    for (;;) {
        RecDataFromMcu(1, kCustomerWindowMs);
        if (acknowledged(kMcuCustomerAddress)) return;
        serial_io().pause_us(1000);
        Uart2_SendCmd_ToMcu(kSendCustomer, kMcuCustomerAddress, 0);
        // The limit is tested after the resend, and reaching it only prints a message; the caller
        // goes on to the data blocks.
        if (serial_elapsed_ms(start) >= kCustomerMs) {
            print_msg("MCU Customer Code TimeOut.\n");
            return;
        }
    }
}

// Sends the data blocks; false when one was never acknowledged.
bool send_data_blocks(uint32_t length) {
    // length must be greater than stm8_data_offset, or the unsigned difference wraps or becomes a
    // zero divisor below. The checksum test in UpdateMCU_System ensures it, as the checksum lies
    // behind the data offset in both layouts.
    const uint32_t total = length - stm8_data_offset;
    uint32_t remaining = total;
    int shown = 0;
    for (int b = 0;; ++b) {
        const uint32_t address = stm8_data_offset + 128 * static_cast<uint32_t>(b);
        // Taken once per block, so the resends share one limit of 40 s.
        struct timeval first_send = clock_now();
        for (;;) {
            Uart2_SendCmd_ToMcu(kSendData, address, 0);
            bool acked = false;
            for (int i = 0; i < kBlockWindows && !acked; ++i) {
                RecDataFromMcu(1, kBlockWindowMs);
                acked = acknowledged(address);
            }
            if (acked && b == 0) puts("MCU Customer Code Check OK.\r");
            // Counts the blocks before this one: with 1024 bytes in all, block 4 shows 512 * 100 /
            // 1024 = 50. 100 is not reached here; UpdateMCU_System prints it after the end block.
            int percent = static_cast<int>(uint64_t{total - remaining} * 100 / total);
            if (percent != shown) {
                print_linemsg("\b    %d%%", percent);
                shown = percent;
            }
            if (acked) break;
            if (serial_elapsed_ms(first_send) >= kBlockMs) {
                printf("block 0x%06x not acknowledged\n", address);
                return false;
            }
        }
        // A busy MCU gets up to five more windows after its acknowledgement; then the flow goes on
        // regardless.
        for (int i = 0; i < kBusyWindows && mcu_link.mcu_busy != 0; ++i) {
            RecDataFromMcu(1, kBlockWindowMs);
        }
        printf("-0+%d-+\n", b + 1);
        // Tested before the subtraction, so the unsigned count cannot wrap. With 256 bytes, block
        // 1 finds 128 left and is the last; an exact multiple of 128 gets no empty extra block.
        if (b + 1 >= kMaxBlocks || remaining < 129) return true;
        remaining -= 128;
    }
}

// Not fatal: the image is in the MCU's flash already.
void send_end_block() {
    Uart2_SendCmd_ToMcu(kSendEnd, kMcuEndAddress, 0);
    struct timeval start = clock_now();
    while (serial_elapsed_ms(start) < kEndMs) {
        if (acknowledged(kMcuEndAddress)) return;
        Uart2_SendCmd_ToMcu(kSendEnd, kMcuEndAddress, 0);
        RecDataFromMcu(1, kEndWindowMs);
    }
    print_qmvmsg(8, "0x0200 Timer Out\n");
}

uint32_t be16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }

}  // namespace

// Any kind but 1 gets the larger layout. In both, the customer block comes before the data and the
// data before the checksum, which the length check relies on.
Stm8Layout stm8_layout(int kind) {
    if (kind == 1) return {0x9FF0, 0x86B0, 0x8700};
    return {0x27FA0, 0x9410, 0x9480};
}

bool stm8_image_checksum_ok(const Stm8Layout& layout, uint32_t length, const uint8_t* image) {
    // Comes first, as it keeps the reads below inside the file: kind 1 needs at least 0x9FF0 + 3 =
    // 0x9FF3 bytes.
    if (length < layout.checksum_offset + kChecksumSize) return false;
    uint32_t sum = 0;
    for (uint32_t i = kChecksumFrom; i < layout.checksum_offset; ++i) sum += image[i];
    const uint8_t* stored = image + layout.checksum_offset;
    uint32_t want = uint32_t{stored[0]} << 16 | uint32_t{stored[1]} << 8 | stored[2];
    // Only 24 bits are stored, while the sum for the larger layout can reach 130976 * 255 =
    // 33398880, above 0xFFFFFF.
    return (sum & 0xFFFFFF) == want;
}

bool stm8_customer_valid(const uint8_t block[16]) {
    uint32_t sum = 0;
    for (int i = 0; i < 7; ++i) sum += be16(block + 2 * i);
    // The eighth word brings the total to a multiple of 65536: a sum of 0x1234 needs 0xEDCC. A sum
    // of 0 asks for 65536, which no 16-bit word equals, so an all-zero block is refused.
    return be16(block + 14) == 65536 - (sum % 65536);
}

int UpdateMCU_System(int kind, uint32_t length, const uint8_t* image, size_t capacity) {
    // A file cannot run past the buffer that holds it.
    if (length > capacity) length = static_cast<uint32_t>(capacity);
    mcu_link.mcu_fd = openserialSTM("/dev/ttyS0", 38400);
    if (mcu_link.mcu_fd <= 0) {
        puts("serial port open err!");
        print_qmvmsg(8, "update open serial error!\n");
        return 2;
    }
    // No acknowledgement left from an earlier evaluation may end the handshake.
    mcu_link.mcu_status = 0;
    mcu_link.mcu_ack_address = 0;

    mcu_link.mcu_image = image;
    mcu_link.mcu_image_size = capacity;
    Uart2_SendCmd_ToMcu(kSendEnterUpdate, 0, 1);
    printf("Start Update MCU u8McuType=%d...\r\n ", kind);
    print_msg("Start Update MCU...\n");
    mcu_flow_services.sleep(1);
    mcu_flow_services.sleep(2);

    const Stm8Layout layout = stm8_layout(kind);
    stm8_checksum_offset = layout.checksum_offset;
    stm8_data_offset = layout.data_offset;
    mcu_link.stm8_customer_offset = layout.customer_offset;

    // Past this check the file holds its checksum, customer block and at
    // least one data byte: every fixed offset lies before the checksum.
    const bool image_ok = stm8_image_checksum_ok(layout, length, image);
    printf("+...+\r\n ");
    if (!image_ok) {
        print_qmvmsg(8, "%s", used_str[kMsgChecksum]);
        mcu_flow_services.sleep(5);
        close_port();
        return 2;
    }
    print_msg("mcu bin checksum ok!\n ");

    if (!handshake()) return fail_link();
    Uart2_SendCmd_ToMcu(kSendEnterUpdate, 0, 2);
    print_msg("Arm And Mcu communication ok !\n");

    print_msg("check : CUSTOMER ID... !\n");
    if (!stm8_customer_valid(image + layout.customer_offset)) {
        print_qmvmsg(8, "%s", used_str[kMsgCustomer]);
        mcu_flow_services.sleep(5);
        close_port();
        return 3;
    }
    send_customer_block();

    puts("start update ...... !\r");
    print_msg("start update ... !\n");
    printf("0%%");
    print_linemsg("    0%%");
    if (!send_data_blocks(length)) return fail_link();
    puts("mcu update ok");

    send_end_block();
    print_linemsg("\b    100%%\n");
    print_linemsg("\n");
    print_msg("mcu update ok\n");
    // Reached only after the last data block was acknowledged; the end block may have gone
    // unanswered.
    FlagMcuUpdated(1);
    mcu_flow_services.sleep(2);
    Uart2_SendCmd_ToMcu(kSendEnd, kMcuEndAddress, 0);
    mcu_updated = 1;
    return 0;
}
