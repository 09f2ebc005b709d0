/*
 * Queries a supernode over UDP and turns its datagrams into one result. mgmt_query resolves the
 * host, then loops until the deadline: it sends a request under a fresh tag, waits in poll and
 * hands what arrives to take_datagram. That function repairs the text, parses it and files the row
 * under the attempt its tag names, in a map owned by the loop. The first attempt to reach its end
 * row, or an error row, settles the result.
 */
#include "mgmt_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>

namespace {

using clock_type = std::chrono::steady_clock;

// Tags are at most 9 characters; a random start and a counter keep them
// apart from other processes' and from this one's earlier requests.
std::string next_tag() {
    static std::atomic<uint32_t> counter{std::random_device{}()};
    char text[16];
    // The atomic increment gives concurrent callers different values; a counter at 0x29 yields
    // "0000002a".
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(++counter));
    return text;
}

struct udp_socket {
    int fd = -1;
    ~udp_socket() {
        if (fd >= 0) ::close(fd);
    }
};

bool resolve(const mgmt_target& target, sockaddr_storage& addr, socklen_t& len, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(target.port);
    const int rc = ::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found);
    // The first address found is the one used, IPv4 or IPv6; mgmt_query opens its socket in that
    // address's family.
    if (rc != 0 || !found) {
        error = "cannot resolve " + target.host + ": " + ::gai_strerror(rc);
        return false;
    }
    // Copied out because the list that owns the address is freed before returning.
    std::memcpy(&addr, found->ai_addr, found->ai_addrlen);
    len = found->ai_addrlen;
    ::freeaddrinfo(found);
    return true;
}

// One attempt's answer so far.
struct attempt {
    // Until the begin row has come, rows of this attempt are dropped, so a list whose start was
    // lost is not taken for a whole one.
    bool begun = false;
    std::vector<nlohmann::json> rows;
};

// The length of the valid UTF-8 sequence at p (at most `left` bytes), or 0.
std::size_t utf8_sequence(const unsigned char* p, std::size_t left) {
    const unsigned char b = p[0];
    std::size_t n = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    // Continuation bytes (0x80 to 0xBF) and the overlong leads 0xC0 and 0xC1 match no branch, so n
    // stays 0.
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        if (b == 0xE0) low = 0xA0;   // no overlong forms
        if (b == 0xED) high = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        if (b == 0xF0) low = 0x90;
        if (b == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    }
    // The length test must come before p[1] is read, or a lead byte at the end of the data would
    // be read past. ED A0 80, a surrogate, fails here: A0 is above the 9F set for ED.
    if (n == 0 || n > left || p[1] < low || p[1] > high) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    return n;
}

// What mgmt_query does next: on begun it stops resending, on finished it returns the filled
// result, on nothing it keeps waiting. A row that was stored also counts as nothing.
enum class taken { nothing, begun, finished };

// One datagram of the answer: ignored unless it is a JSON row of one of our
// attempts; an error row or an attempt's end row finishes the query.
taken take_datagram(const char* data, std::size_t len, std::map<std::string, attempt>& attempts,
                    mgmt_result& result) {
    const std::string text = with_valid_utf8(data, len);
    // With exceptions off, bad JSON comes back as a discarded value, which the next test turns
    // away.
    nlohmann::json row = nlohmann::json::parse(text, nullptr, false);
    if (row.is_discarded() || !row.is_object() || !row.contains("_tag") || !row["_tag"].is_string() ||
        !row.contains("_type") || !row["_type"].is_string())
        return taken::nothing;
    auto it = attempts.find(row["_tag"].get<std::string>());
    if (it == attempts.end()) return taken::nothing;
    attempt& a = it->second;
    const std::string type = row["_type"].get<std::string>();
    // Taken without a begin row, since a refusal may be the whole answer.
    if (type == "error") {
        result.outcome = mgmt_outcome::error_reply;
        result.error = row.contains("error") && row["error"].is_string() ? row["error"].get<std::string>() : "error";
        return taken::finished;
    }
    if (type == "begin") {
        a.begun = true;
        return taken::begun;
    }
    // Rows gather per attempt, so a late answer to the first request and one to the second cannot
    // mix or double the rows.
    if (type == "row" && a.begun) {
        a.rows.push_back(std::move(row));
    } else if (type == "end" && a.begun) {
        result.outcome = mgmt_outcome::ok;
        result.rows = std::move(a.rows);
        return taken::finished;
    }
    return taken::nothing;
}

}  // namespace

std::string with_valid_utf8(const char* data, std::size_t len) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    std::string out;
    out.reserve(len);
    for (std::size_t i = 0; i < len;) {
        if (p[i] < 0x80) {
            out += static_cast<char>(p[i++]);
            continue;
        }
        // The remaining length goes along so that a sequence cut off by the end of the data counts
        // as invalid.
        const std::size_t n = utf8_sequence(p + i, len - i);
        if (n > 0) {
            out.append(data + i, n);
            i += n;
            continue;
        }
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", p[i++]);
        out += escape;
    }
    return out;
}

nlohmann::json row_members(const nlohmann::json& row) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = row.begin(); it != row.end(); ++it)
        if (it.key() != "_tag" && it.key() != "_type") out[it.key()] = it.value();
    return out;
}

mgmt_result mgmt_query(const mgmt_target& target, const std::string& command, const std::string& args, bool write) {
    mgmt_result result;
    sockaddr_storage addr{};
    socklen_t addr_len = 0;
    if (!resolve(target, addr, addr_len, result.error)) {
        result.outcome = mgmt_outcome::local_error;
        return result;
    }
    // Closes the descriptor on every return below.
    udp_socket sock;
    sock.fd = ::socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock.fd < 0) {
        result.outcome = mgmt_outcome::local_error;
        result.error = "no socket";
        return result;
    }

    // A steady clock keeps the time-out right when the system time is changed.
    const auto start = clock_type::now();
    const auto deadline = start + std::chrono::duration_cast<clock_type::duration>(
                                      std::chrono::duration<double>(target.timeout_seconds));
    // With 3 seconds, requests go out at about 0, 1 and 2 seconds while no answer begins.
    const auto retry_every = (deadline - start) / 3;
    auto next_send = start;
    std::map<std::string, attempt> attempts;

    for (;;) {
        const auto now = clock_type::now();
        if (now >= deadline) break;
        if (now >= next_send) {
            const std::string tag = next_tag();
            // Gives, for example, "r 0000002a edges" for a read.
            std::string request = write ? "w " + tag + ":1:" + target.password : "r " + tag;
            request += " " + command;
            if (!args.empty()) request += " " + args;
            ::sendto(sock.fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&addr), addr_len);
            // Registers the tag, without which take_datagram would ignore the answer. Earlier tags
            // stay, so a slow answer to an earlier attempt still counts.
            attempts[tag];
            next_send = now + retry_every;
        }
        const auto wait = std::min(next_send, deadline) - now;
        pollfd p{sock.fd, POLLIN, 0};
        // The cast rounds down, so 0.4 ms left would become 0 and the loop would spin; adding 1
        // makes poll sleep past the moment it waits for.
        const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) + 1;
        // A time-out or an interrupted poll goes back to the top, where the clock decides between
        // resending and giving up.
        if (::poll(&p, 1, ms) <= 0) continue;
        // Larger than the largest UDP payload over IPv4, so a row is not cut short.
        char buf[65536];
        const ssize_t n = ::recv(sock.fd, buf, sizeof buf, 0);
        if (n <= 0) continue;
        const taken t = take_datagram(buf, static_cast<std::size_t>(n), attempts, result);
        if (t == taken::finished) return result;
        // An answer is under way: no further attempt while it comes.
        if (t == taken::begun) next_send = deadline;
    }
    // Also reached when an answer began but its end row never came; its rows are not handed out,
    // as result.rows is filled on an end row.
    result.outcome = mgmt_outcome::no_answer;
    result.error = "no answer from " + target.host + ":" + std::to_string(target.port);
    return result;
}

std::optional<std::string> management_password(const std::string& file, std::string& error) {
    if (!file.empty()) {
        std::ifstream in(file);
        if (!in.is_open()) {
            error = "cannot read the password file " + file;
            return std::nullopt;
        }
        std::string line;
        std::getline(in, line);  // an empty file is an empty password
        // getline removes the newline but leaves the carriage return of a file with CRLF line
        // ends.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
    // A variable that is set but empty counts as an empty password and does not fall through to
    // the default.
    if (const char* env = std::getenv("QEV_MGMT_PASSWORD")) return std::string(env);
    return std::string(QEV_DEFAULT_MGMT_PASSWORD);
}
