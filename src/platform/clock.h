// Fixed waits of whole seconds.  The bench can shorten them (never the
// millisecond windows of the serial and I2C protocols, which use the real
// clock directly).
#pragma once

void sleep_seconds(unsigned int seconds);
// Sleeps until the process is ended from outside.
[[noreturn]] void sleep_forever();
