// Counting the heap allocations of the test program: every plain form of
// operator new is replaced, and counts while counting is on, in any thread.
#pragma once

void allocations_reset();
void allocations_counting(bool on);
long allocations_counted();
