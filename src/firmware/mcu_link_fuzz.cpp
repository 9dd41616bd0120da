// MCU replies: block replies and status frames from a peer, with gaps.
// Input: the first byte picks the window, the rest is the line; 0xF7 n is a
// quiet gap of n × 50 us (0xF7 0xF7 a literal 0xF7).
#include <stddef.h>
#include <stdint.h>

#include "firmware/mcu_link.h"
#include "firmware/serial_testing.h"

namespace {

void feed(ScriptedSerial& port, const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0xF7 && i + 1 < size) {
            ++i;
            if (data[i] != 0xF7) {
                port.send_after_us(int64_t{data[i]} * 50, {});
                continue;
            }
        }
        port.send({data[i]});
    }
}

void check_block_reply(int result) {
    const McuLinkState& s = mcu_link;
    if (result != 0 && result != 1) __builtin_trap();
    if (s.mcu_rx_count > 8 || s.mcu_status > 2 || s.mcu_busy > 1) __builtin_trap();
    if (s.mcu_status != 0 || result == 1) {
        // Only a complete reply with a good sum settles anything.
        if (s.mcu_rx_count != 8 || mcu_sum_check(s.mcu_rx_buf, 7) != s.mcu_rx_buf[7]) __builtin_trap();
    }
    if (result == 1 && s.mcu_status != 1 && s.mcu_busy != 0) __builtin_trap();
    if (s.mcu_ack_address > 0xFFFFFF) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int timeout_ms = data[0] & 0x3F;
    {
        ScriptedSerial port;
        mcu_link = McuLinkState{};
        mcu_link.mcu_fd = 7;
        feed(port, data + 1, size - 1);
        for (int calls = 0; port.pending() != 0; ++calls) {
            if (calls > 100000) __builtin_trap();  // a reader that stopped consuming
            check_block_reply(RecDataFromMcu(1, timeout_ms));
        }
    }
    {
        ScriptedSerial port;
        mcu_link = McuLinkState{};
        mcu_link.mcu_fd = 7;
        feed(port, data + 1, size - 1);
        for (int calls = 0; port.pending() != 0; ++calls) {
            if (calls > 100000) __builtin_trap();
            // An empty window reads nothing, so it would never drain the line.
            int code = RecUartData(3, timeout_ms + 1);
            if (code < 0 || code > 0xFFFF) __builtin_trap();
        }
    }
    return 0;
}
