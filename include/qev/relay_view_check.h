// A check of the relay view against the tables it mirrors, for tests and
// the fuzz harness: whatever a writer changed without telling the view
// shows here.
#pragma once

#include "qev/sn_context.h"

// Compares every community (its header mode, keys, users flag, edges and
// associations), every edge with its destination, every supernode with
// its flags and its entry in the address index, the load figure and, when
// it is current, the probe list's order and keys. Returns how many things
// differ (0: the view is consistent), with a debug line for each. A
// context without a view has nothing to differ.
int relay_view_mismatches(const sn_context& ctx);
