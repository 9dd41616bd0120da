#include "firmware/mcu_link.h"

#include <stdio.h>
#include <string.h>
#include <termios.h>

#include <initializer_list>

McuLinkState mcu_link;

namespace {

constexpr uint8_t kBlockSync = 0xDD;
constexpr uint8_t kBlockResult = 0x55;
constexpr uint8_t kBlockState = 0x44;
// Sync, kind, three address bytes, two value bytes and the sum.
constexpr size_t kBlockReplySize = 8;
constexpr long kWakePauseUs = 5000;

// The B constants are codes rather than plain numbers on Linux, so a rate has to be looked up.
speed_t speed_constant(int baud) {
    static const struct {
        int baud;
        speed_t speed;
    } table[] = {
        {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
        {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},
        {500000, B500000},   {576000, B576000},   {921600, B921600},   {1000000, B1000000},
        {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000},
        {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
    };
    for (const auto& row : table) {
        if (row.baud == baud) return row.speed;
    }
    return B38400;
}

// A byte of the image, or 0xFF where the image's buffer ends.
uint8_t image_byte(uint64_t pos) {
    // The position is 64 bits wide so that a large page number times 256 cannot wrap back into the
    // image.
    if (mcu_link.mcu_image == nullptr || pos >= mcu_link.mcu_image_size) return 0xFF;
    return mcu_link.mcu_image[pos];
}

void image_bytes(uint64_t pos, uint8_t* out, size_t count) {
    for (size_t i = 0; i < count; ++i) out[i] = image_byte(pos + i);
}

// Writes the frame, or prints `refusal` when the port is not open.
void send_frame(const uint8_t* frame, size_t size, const char* refusal) {
    if (mcu_link.mcu_fd <= 0) {
        puts(refusal);
        return;
    }
    serial_io().write(mcu_link.mcu_fd, frame, size);
}

void send_command(const McuCommand& command) {
    uint8_t frame[kMcuCommandFrameSize];
    mcu_command_frame(command, frame);
    send_frame(frame, sizeof(frame), "qmv_send_cmd exit!");
}

void send_block(uint32_t address, const uint8_t data[kMcuBlockDataSize]) {
    uint8_t frame[kMcuBlockFrameSize];
    mcu_block_frame(address, data, frame);
    send_frame(frame, sizeof(frame), "qmv_send_data exit!");
}

int read_link_byte() { return serial_read_port(mcu_link.mcu_fd); }

// mcu_rx_count is the whole parser state, which lets a later call continue a reply that a gap has
// split. The return value is 0 in every case; callers look at the count.
int collect_block_reply() {
    uint8_t* buf = mcu_link.mcu_rx_buf;
    uint8_t& held = mcu_link.mcu_rx_count;
    for (;;) {
        int c = read_link_byte();
        if (c < 0) return 0;
        // The byte has already been read by now, so each call on a full buffer takes one byte off
        // the line.
        if (held >= kBlockReplySize) return 0;  // dropped: the reply is complete
        if (held == 0) {
            if (c == kBlockSync) buf[held++] = static_cast<uint8_t>(c);
        } else if (held == 1) {
            if (c == kBlockResult || c == kBlockState) {
                buf[held++] = static_cast<uint8_t>(c);
            } else {
                // The rejected byte is not tried again as a sync byte: after DD DD 55 the buffer
                // is empty, because the second DD cleared it and 55 cannot start a reply.
                held = 0;
            }
        } else {
            buf[held++] = static_cast<uint8_t>(c);
        }
        if (held >= kBlockReplySize) return 0;
    }
}

// Matches the frame byte by byte and returns at the second status byte, leaving the check byte on
// the line untested. The clock is tested before each read, so a window of 0 reads nothing.
int read_status_frame(int timeout_ms) {
    struct timeval start;
    serial_io().now(&start);
    int state = 0;
    int s1 = 0;
    while (serial_elapsed_ms(start) < timeout_ms) {
        int c = read_link_byte();
        if (c < 0) continue;
        switch (state) {
        // Either value may stand first, so 55 55 00 03 EA is accepted as well as 88 55 00 03 EA.
        case 0: state = (c == 0x88 || c == 0x55) ? 1 : 0; break;
        case 1: state = c == 0x55 ? 2 : 0; break;
        case 2: state = c == 0x00 ? 3 : 0; break;
        case 3: state = c == 0x03 ? 4 : 0; break;
        case 4: state = c == 0xEA ? 5 : 0; break;
        case 5:
            s1 = c;
            state = 6;
            break;
        // Status bytes F0 05 give 0xF005.
        default: return s1 * 256 + c;
        }
    }
    return 0xFFFF;
}

// The meaning of a complete block reply: 1 or 0 when it settles the
// evaluation, -1 when the evaluation keeps waiting.
int judge_block_reply() {
    const uint8_t* b = mcu_link.mcu_rx_buf;
    // A bad sum ends the evaluation with 0 at once instead of waiting for another reply.
    if (mcu_sum_check(b, kBlockReplySize - 1) != b[7]) return 0;
    uint32_t address = (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 8) | b[4];
    if (b[1] == kBlockResult) {
        if (b[5] != 1) return 0;
        if (b[6] == 1) {
            mcu_link.mcu_ack_address = address;
            mcu_link.mcu_status = 1;
            // An acknowledged block does not mean an idle MCU; an idle state reply is what clears
            // this flag.
            mcu_link.mcu_busy = 1;
            return 1;
        }
        if (b[6] == 0) {
            mcu_link.mcu_ack_address = address;
            mcu_link.mcu_status = 2;
            return 0;
        }
        // The full buffer is kept, so further bytes are dropped and the evaluation runs to the end
        // of its window.
        return -1;
    }
    // A state reply.
    if (address != 0) return 0;
    if (b[5] != 1) return -1;
    if (b[6] == 0) {
        mcu_link.mcu_busy = 0;
        return 1;
    }
    if (b[6] == 1) {
        mcu_link.mcu_busy = 1;
        return 0;
    }
    return -1;
}

int evaluate_block_reply(int timeout_ms) {
    // Clear everything first, so that the fields read afterwards describe this evaluation and not
    // the one before.
    mcu_link.mcu_rx_count = 0;
    memset(mcu_link.mcu_rx_buf, 0, sizeof(mcu_link.mcu_rx_buf));
    mcu_link.mcu_status = 0;
    mcu_link.mcu_busy = 1;
    mcu_link.mcu_ack_address = 0;
    struct timeval start;
    serial_io().now(&start);
    for (;;) {
        // Returns at each quiet millisecond; the next round carries on with the bytes already
        // held.
        collect_block_reply();
        if (mcu_link.mcu_rx_count >= kBlockReplySize) {
            int verdict = judge_block_reply();
            if (verdict >= 0) return verdict;
        }
        // Tested after the read, so even a window of 0 makes one attempt.
        if (serial_elapsed_ms(start) >= timeout_ms) return 0;
    }
}

}  // namespace

uint8_t mcu_xor_check(const uint8_t* bytes, size_t count) {
    uint8_t check = 0;
    for (size_t i = 0; i < count; ++i) check ^= bytes[i];
    return check;
}

uint8_t mcu_sum_check(const uint8_t* bytes, size_t count) {
    uint8_t sum = 0;
    for (size_t i = 0; i < count; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    // DD 55 00 01 00 01 01 adds up to 0x35 in 8 bits, so the check is 0xCB.
    return static_cast<uint8_t>(-sum);
}

void mcu_command_frame(const McuCommand& command, uint8_t frame[kMcuCommandFrameSize]) {
    const uint8_t head[] = {0x88, 0x55, 0x00, 0x03, command.cmd, command.arg1, command.arg2};
    memcpy(frame, head, sizeof(head));
    // Covers the length and payload but not 88 55: 00^03^01^AA^56 = FE.
    frame[7] = mcu_xor_check(frame + 2, 5);
}

void mcu_block_frame(uint32_t address, const uint8_t data[kMcuBlockDataSize],
                     uint8_t frame[kMcuBlockFrameSize]) {
    frame[0] = kBlockSync;
    frame[1] = 0x55;
    frame[2] = static_cast<uint8_t>(address >> 16);
    frame[3] = static_cast<uint8_t>(address >> 8);
    frame[4] = static_cast<uint8_t>(address);
    frame[5] = static_cast<uint8_t>(kMcuBlockDataSize);
    memcpy(frame + 6, data, kMcuBlockDataSize);
    // Six header bytes and 128 data bytes put the sum at index 134; unlike the XOR check, it
    // includes the sync bytes.
    frame[134] = mcu_sum_check(frame, 134);
}

void mcu_page_frame(uint16_t page, uint16_t page_count, const uint8_t data[kMcuPageDataSize],
                    uint8_t frame[kMcuPageFrameSize]) {
    // Length 0x0105 is 261: the 0xEC byte, two bytes each for page and count, and 256 data bytes.
    const uint8_t head[] = {0x88,
                            0x55,
                            0x01,
                            0x05,
                            0xEC,
                            static_cast<uint8_t>(page >> 8),
                            static_cast<uint8_t>(page),
                            static_cast<uint8_t>(page_count >> 8),
                            static_cast<uint8_t>(page_count)};
    memcpy(frame, head, sizeof(head));
    memcpy(frame + sizeof(head), data, kMcuPageDataSize);
    frame[265] = mcu_xor_check(frame + 2, 263);
}

int openserialSTM(const char* path, int baud) {
    SerialIo& io = serial_io();
    int fd = io.open(path);
    if (fd < 0) {
        printf("%s open fail!\n", "/dev/ttyS0");
        return -1;
    }
    serial_make_raw(fd, speed_constant(baud));
    return fd;
}

void Uart2_SendCmd_ToMcu(int command, uint32_t address, int count) {
    uint8_t data[kMcuPageDataSize];
    switch (command) {
    case 1:
        for (int i = 0; i < count; ++i) send_command(kMcuEnterUpdate);
        break;
    // The pause follows every frame, the last included: a count of 2 sends six frames and takes at
    // least 30 ms.
    case 5:
        for (int i = 0; i < count; ++i) {
            for (const McuCommand* wake : {&kMcuWake1, &kMcuWake2, &kMcuWake3}) {
                send_command(*wake);
                serial_io().pause_us(kWakePauseUs);
            }
        }
        break;
    case 6:
        // The address is also the offset into the image, whose bytes are read at the moment of
        // sending.
        image_bytes(address, data, kMcuBlockDataSize);
        send_block(address, data);
        break;
    case 8:
        // The 16 customer bytes are followed by 112 zeros to fill the block.
        memset(data, 0, kMcuBlockDataSize);
        image_bytes(mcu_link.stm8_customer_offset, data, kMcuCustomerSize);
        send_block(address, data);
        break;
    case 9:
        memset(data, 0, kMcuBlockDataSize);
        data[0] = 0x01;
        send_block(address, data);
        break;
    case 11:
        for (int i = 0; i < count; ++i) send_command(kMcuLeave);
        break;
    case 12:
        for (int i = 0; i < count; ++i) send_command(kMcuStart);
        break;
    case 13: {
        uint8_t frame[kMcuPageFrameSize];
        // Widened before multiplying: page 0x1000000 times 256 would be 0 in 32 bits.
        image_bytes(uint64_t{address} * kMcuPageDataSize, data, kMcuPageDataSize);
        mcu_page_frame(static_cast<uint16_t>(address),
                       static_cast<uint16_t>(mcu_link.stm32_page_count), data, frame);
        send_frame(frame, sizeof(frame), "qmv_send_data exit!");
        break;
    }
    default: break;
    }
}

int RecUartData(int mode, int timeout_ms) {
    if (mode == 1) return collect_block_reply();
    if (mode == 3) return read_status_frame(timeout_ms);
    return 0;
}

int RecDataFromMcu(int mode, int timeout_ms) {
    if (mode != 1) return 0;
    return evaluate_block_reply(timeout_ms);
}
