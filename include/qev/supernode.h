// The console interrupt (SIGINT and SIGTERM on this platform).
#pragma once

// Handles one interrupt: the first stops the supernode in order, a second
// ends the process at once. Runs on a thread of its own, never in signal
// context, so it may log.
bool console_interrupt(int event);

// Blocks SIGINT and SIGTERM in the calling thread (and the threads it starts
// later) and starts the thread that waits for them.
void start_interrupt_thread();
