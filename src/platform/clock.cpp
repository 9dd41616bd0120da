/*
 * Parks the calling thread for good; pause returns after each handled signal, hence the loop.
 */
#include "platform/clock.h"

#include <unistd.h>

void sleep_forever() {
    for (;;) pause();
}
