// --listen ADDR:PORT: an IPv4 address or host name, or an IPv6 address in
// brackets ("[::1]:9645"), and a port (0: any free one).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct listen_address {
    std::string host;  // without brackets
    uint16_t port = 0;
    // "host:port", an IPv6 address in brackets again.
    std::string text() const;
};

// nullopt, with `error` set, when `text` is not of that form.
std::optional<listen_address> parse_listen_address(const std::string& text, std::string& error);

// The host a status page names the supernode by: the host the exporter
// polls, or `local_name` (this machine's host name) when that is a loopback
// address or "localhost". The management port answers on loopback whatever
// address the main port is bound to (by default any), so the polled host
// says nothing of where edges reach it, and the machine's name does.
std::string shown_host(const std::string& polled, const std::string& local_name);
