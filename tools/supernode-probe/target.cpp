/*
 * Converts between a target's text and a socket address. resolve_target() splits the text, checks
 * the port, and only then asks getaddrinfo(), so malformed input fails without a lookup. Each
 * failing step writes its reason to error and returns nullopt. address_text() goes the other way
 * and needs no lookup.
 */
#include "target.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

namespace {

struct host_port {
    std::string host;
    std::string port;
    bool bracketed = false;
};

std::optional<host_port> split(const std::string& text, std::string& error) {
    host_port hp;
    std::size_t colon = std::string::npos;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        // The bracket must be followed directly by a colon; the size test comes first so that
        // close + 1 is a valid index.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = "an IPv6 target is written [ADDRESS]:PORT";
            return std::nullopt;
        }
        // For "[::1]:7654" close is 4, so three characters from index 1 give "::1", and the port
        // starts after the colon at 5.
        hp.host = text.substr(1, close - 1);
        hp.bracketed = true;
        colon = close + 1;
    } else {
        colon = text.rfind(':');
        // First and last colon must be the same one, which turns away an unbracketed "::1", where
        // host and port could not be told apart.
        if (colon == std::string::npos || text.find(':') != colon) {
            error = "the target is HOST:PORT (an IPv6 address goes in brackets)";
            return std::nullopt;
        }
        hp.host = text.substr(0, colon);
    }
    hp.port = text.substr(colon + 1);
    if (hp.host.empty()) {
        error = "the target names no host";
        return std::nullopt;
    }
    return hp;
}

bool valid_port(const std::string& port) {
    // At most five digits means std::stoul cannot throw, and the value is at most 99999 before the
    // range test.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long n = std::stoul(port);
    return n >= 1 && n <= 65535;
}

}  // namespace

std::optional<target_address> resolve_target(const std::string& text, std::string& error) {
    const auto hp = split(text, error);
    if (!hp) return std::nullopt;
    if (!valid_port(hp->port)) {
        error = "bad port '" + hp->port + "'";
        return std::nullopt;
    }
    addrinfo hints{};
    // Brackets promise a literal IPv6 address, so AI_NUMERICHOST below keeps getaddrinfo() from
    // looking up a name there.
    hints.ai_family = hp->bracketed ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV | (hp->bracketed ? AI_NUMERICHOST : 0);
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &found);
    if (rc != 0) {
        error = "cannot resolve '" + hp->host + "': " + gai_strerror(rc);
        return std::nullopt;
    }
    // Frees the list on every return from here on. pick points into it, so the address is copied
    // out before returning.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
    const addrinfo* pick = nullptr;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        // Takes the first IPv4 entry, or the first IPv6 entry if there is none: v6, v4, v4 picks
        // the second.
        if (!pick || (a->ai_family == AF_INET && pick->ai_family != AF_INET)) pick = a;
    }
    if (!pick || pick->ai_addrlen > sizeof(sockaddr_storage)) {
        error = "'" + hp->host + "' has no IPv4 or IPv6 address";
        return std::nullopt;
    }
    target_address t;
    std::memcpy(&t.addr, pick->ai_addr, pick->ai_addrlen);
    t.len = pick->ai_addrlen;
    return t;
}

std::string address_text(const sockaddr* sa, socklen_t len) {
    // Large enough for either family, and still "?" if inet_ntop() fails.
    char host[INET6_ADDRSTRLEN] = "?";
    // The length is checked before the cast, so no fields are read beyond what the caller
    // supplied.
    if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    return "?";
}
