// The DDR memory test: with usememtest.txt in the update root it runs the
// platform's stress program, shows a counter while it runs, reports PASS or
// FAIL and then keeps the unit in recovery with the result on screen until
// it is switched off.
#pragma once

constexpr const char* kStressProgram = "/system/bin/stressapptest";

// The test word's step: 0 after a 2 s pause when usememtest.txt is absent;
// otherwise it never returns.
int ParseDDRtest();
// Runs the stress program with the time and size of usememtest.txt and waits
// for it: 0 passed, 1 usememtest.txt did not open, 2 failed.
int tst_fork_memtest();
