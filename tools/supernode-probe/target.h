// Where the probe sends: the one place that reads a target's text, resolves
// it and writes addresses back as text, so that both address families are
// handled here alone.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>

struct target_address {
    sockaddr_storage addr{};
    socklen_t len = 0;
    int family() const { return addr.ss_family; }
    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

// "HOST:PORT" (a name or an IPv4 address) or "[IPv6]:PORT". A name that
// resolves to both families is reached over IPv4. nullopt with the reason
// in `error`.
std::optional<target_address> resolve_target(const std::string& text, std::string& error);

// "a.b.c.d:port" or "[v6]:port".
std::string address_text(const sockaddr* sa, socklen_t len);
inline std::string address_text(const target_address& t) { return address_text(t.sa(), t.len); }
