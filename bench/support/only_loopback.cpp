/*
 * Reads the system's list of interface names and lets a tool go on only if no name other than "lo"
 * is found.
 */
#include "only_loopback.h"

#include <net/if.h>

#include <cstdio>
#include <cstring>

bool only_loopback_interfaces() {
    struct if_nameindex* names = if_nameindex();
    // A failed listing counts as a refusal.
    if (!names) return false;
    bool only_lo = true;
    // The list ends with an entry of index 0.
    for (struct if_nameindex* i = names; i->if_index != 0; ++i)
        if (std::strcmp(i->if_name, "lo") != 0) only_lo = false;
    if_freenameindex(names);
    return only_lo;
}

bool only_loopback_or_refuse(const char* tool) {
    if (only_loopback_interfaces()) return true;
    std::fprintf(stderr,
                 "%s: refusing to run outside a network namespace of its own (unshare --net; see "
                 "bench/run_*_flood.sh)\n",
                 tool);
    return false;
}
