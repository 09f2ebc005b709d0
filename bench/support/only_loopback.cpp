#include "only_loopback.h"

#include <net/if.h>

#include <cstring>

bool only_loopback_interfaces() {
    struct if_nameindex* names = if_nameindex();
    if (!names) return false;
    bool only_lo = true;
    for (struct if_nameindex* i = names; i->if_index != 0; ++i)
        if (std::strcmp(i->if_name, "lo") != 0) only_lo = false;
    if_freenameindex(names);
    return only_lo;
}
