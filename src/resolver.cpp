// Resolution of the "host:port" texts of federated supernodes.
#include "qev/resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "qev/log.h"

namespace {

// One piece of a ':'-separated text, as a span into it.
struct text_piece {
    const char* start = nullptr;
    std::size_t len = 0;
};

// Finds the next non-empty piece at or after *pos; false when none is left.
bool next_piece(const char*& pos, text_piece& piece) {
    while (*pos == ':') ++pos;
    if (!*pos) return false;
    piece.start = pos;
    while (*pos && *pos != ':') ++pos;
    piece.len = static_cast<std::size_t>(pos - piece.start);
    return true;
}

}  // namespace

int supernode2sock(wire_sock& sock, const char* text) {
    sock.family = SOCK_FAMILY_NONE;

    // Everything below works on a bounded copy; the caller's text may be
    // longer than any supernode parameter we accept.
    char whole[SUPERNODE_TEXT_MAX + 1] = {};
    if (text) std::strncpy(whole, text, SUPERNODE_TEXT_MAX);

    const char* pos = whole;
    text_piece host_piece, port_piece;
    if (!next_piece(pos, host_piece)) {
        qlog(LOG_WARNING, "supernode2sock sees malformed supernode parameter (-l <host:port>) %s", whole);
        return RESOLVE_NO_HOST;
    }
    if (!next_piece(pos, port_piece)) {
        qlog(LOG_WARNING, "supernode2sock sees malformed supernode parameter (-l <host:port>) %s", whole);
        return RESOLVE_NO_PORT;
    }

    // Leading digits only, reduced to 16 bits as the port field holds them.
    uint32_t port = 0;
    for (std::size_t i = 0; i < port_piece.len; ++i) {
        char c = port_piece.start[i];
        if (c < '0' || c > '9') break;
        port = (port * 10 + static_cast<uint32_t>(c - '0')) & 0xffffu;
    }
    sock.port = static_cast<uint16_t>(port);

    char host[SUPERNODE_TEXT_MAX + 1] = {};
    std::memcpy(host, host_piece.start, host_piece.len);

    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0) {
        qlog(LOG_WARNING, "supernode2sock fails to resolve supernode host %s, %d: %s", host, rc,
             gai_strerror(rc));
        return RESOLVE_FAILED;
    }

    int result = RESOLVE_NOT_IPV4;
    if (res && res->ai_family == AF_INET && res->ai_addr &&
        res->ai_addrlen >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
        std::memcpy(sock.addr.data(), &sin->sin_addr.s_addr, 4);
        sock.family = SOCK_FAMILY_IPV4;
        qlog(LOG_INFO, "supernode2sock successfully resolves supernode IPv4 address for %s", host);
        result = RESOLVE_OK;
    } else {
        qlog(LOG_WARNING, "supernode2sock fails to resolve supernode IPv4 address for %s", host);
    }
    freeaddrinfo(res);
    return result;
}
