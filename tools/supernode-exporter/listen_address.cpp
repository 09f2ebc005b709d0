#include "listen_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

std::string listen_address::text() const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<listen_address> parse_listen_address(const std::string& text, std::string& error) {
    // The last colon separates the port, so "[::1]:9645" splits into "[::1]" and "9645", while a
    // bare "::1:9645" leaves colons in the host and is refused below.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        error = "'" + text + "' has no port: write ADDR:PORT";
        return std::nullopt;
    }
    std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find_first_of(":[]") != std::string::npos) {
        error = "'" + text + "': write an IPv6 address in brackets, e.g. [::1]:9645";
        return std::nullopt;
    }
    if (host.empty()) {
        error = "'" + text + "' has no address";
        return std::nullopt;
    }
    // At most five digits reach stoul, so it can neither throw nor overflow.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) > 65535) {
        error = "'" + port + "' is not a port number (0 to 65535)";
        return std::nullopt;
    }
    return listen_address{host, static_cast<uint16_t>(std::stoul(port))};
}

std::string shown_host(const std::string& polled, const std::string& local_name) {
    in_addr v4{};
    in6_addr v6{};
    const bool loopback = polled == "localhost" || polled == "ip6-localhost" ||
                          (inet_pton(AF_INET, polled.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) ||
                          (inet_pton(AF_INET6, polled.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6));
    return loopback && !local_name.empty() ? local_name : polled;
}
