/*
 * Moves the process into a new network namespace and then raises the loopback interface there,
 * since a new namespace starts with it down.
 */
#include "private_network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

bool bring_loopback_up(std::string& why) {
    // The socket serves only as a handle for the interface ioctls.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        why = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        // The current flags were read first so that the others are kept.
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (!ok) why = std::string("bringing lo up: ") + std::strerror(errno);
    ::close(fd);
    return ok;
}

}  // namespace

bool enter_private_network(std::string& why) {
    // Later calls return at once instead of leaving the namespace for another, which would cut off
    // sockets already opened.
    static bool entered = false;
    if (entered) return true;
    if (::unshare(CLONE_NEWNET) != 0) {
        why = std::string("no network namespace of our own (unshare: ") + std::strerror(errno) +
              "); run as root";
        return false;
    }
    if (!bring_loopback_up(why)) return false;
    entered = true;
    return true;
}
