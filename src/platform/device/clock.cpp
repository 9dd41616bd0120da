/*
 * Sleeps the full time despite signals: nanosleep leaves the unslept remainder in `left`, which
 * the next round uses.
 */
#include "platform/clock.h"

#include <errno.h>
#include <time.h>

void sleep_seconds(unsigned int seconds) {
    struct timespec left = {static_cast<time_t>(seconds), 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
