// Bench flavour: /.bench/sleep, when present, gives the milliseconds each
// whole second lasts, so tests can shorten or skip the fixed waits.
#include "platform/clock.h"

#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "base/file.h"

#include "platform/bench/bench_paths.h"

void sleep_seconds(unsigned int seconds) {
    unsigned long long ms = 1000ULL * seconds;
    std::string scale;
    if (base::ReadFileToString(bench::kSleepScalePath, &scale)) {
        char* end;
        errno = 0;
        unsigned long long per = strtoull(scale.c_str(), &end, 10);
        // At least a millisecond, so that a wait in a loop does not spin.
        if (errno == 0 && end != scale.c_str()) ms = seconds > 0 && per == 0 ? 1 : per * seconds;
    }
    struct timespec left = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
