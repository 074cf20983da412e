#pragma once

// Time limits of tests that follow what the machine is doing, so that a loaded machine makes a test slow, not
// red. A limit given for an idle machine is stretched by timeScale().

// CORVALINK_TEST_TIME_SCALE (a factor CI may set for a slow machine; default 1) times the run queue per
// processor over the last minute when that is above 1. Read anew at most once a second.
double timeScale();

// ms (a limit for an idle machine) stretched by timeScale() as it is now.
int scaledMs(int ms);
