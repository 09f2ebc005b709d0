/*
 * Runs the PINGs in a single thread around poll(). run_probe() owns the results, one slot for each
 * PING, and a list of outstanding sockets that point into them by index. It sends when the
 * schedule says so; otherwise it waits for an answer, the next send or the nearest deadline,
 * whichever comes first. A sent PING leaves the list through settle(), which closes its socket and
 * tells the observer.
 */
#include "probe_run.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "qev/random.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct outstanding {
    int fd = -1;
    std::size_t index = 0;  // into the results
    clock_type::time_point sent{};
    clock_type::time_point deadline{};
};

// A locally administered unicast MAC, random but for its last byte, which
// counts the PINGs.
mac_address ping_mac(const mac_address& base, int seq) {
    // The byte wraps: PING 257 gets the same MAC as PING 1. Answers are matched by socket, so
    // nothing here depends on the MACs differing.
    mac_address m = base;
    m[5] = static_cast<uint8_t>(seq);
    return m;
}

mac_address random_base_mac() {
    mac_address m{};
    random_fill(m.data(), m.size());
    // Clears the multicast bit and sets the local one: 0x01 becomes 0x02, 0xff becomes 0xfe.
    m[0] = static_cast<uint8_t>((m[0] & ~0x01) | 0x02);
    return m;
}

// Sends PING `r.seq` from a new connected socket; -1 (r settled) on failure.
int send_ping(const probe_settings& s, ping_result& r) {
    const int fd = socket(s.target.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, s.target.sa(), s.target.len) != 0) {
        r.fate = ping_fate::unsendable;
        r.detail = std::strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    const std::vector<uint8_t> ping = build_ping(s.channel, r.src_mac);
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0)
        sockaddr_to_wire_sock(reinterpret_cast<const sockaddr*>(&local), local_len, r.local);
    if (send(fd, ping.data(), ping.size(), 0) != static_cast<ssize_t>(ping.size())) {
        r.fate = ping_fate::unsendable;
        r.detail = std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// Whether a PONG that names `seen_as` answers another PING of the run than
// `own`.
bool answers_another(const wire_sock& seen_as, const ping_result& own, const std::vector<ping_result>& results) {
    // This test comes first because the system may give a closed socket's port to a later PING;
    // two results then hold the same endpoint, and the PONG belongs to the one still open.
    if (same_endpoint(seen_as, own.local)) return false;
    return std::any_of(results.begin(), results.end(), [&](const ping_result& other) {
        return other.seq != 0 && other.seq != own.seq && same_endpoint(seen_as, other.local);
    });
}

// Reads what waits on the socket of `o`; true once its PING is settled.
bool take_answer(const probe_settings& s, const outstanding& o, std::vector<ping_result>& results) {
    ping_result& r = results[o.index];
    std::vector<uint8_t> buf(MAX_DATAGRAM + 1);
    const ssize_t n = recv(o.fd, buf.data(), buf.size(), 0);
    const auto arrived = clock_type::now();
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
        // On a connected UDP socket an ICMP port unreachable comes back as ECONNREFUSED.
        r.fate = errno == ECONNREFUSED ? ping_fate::refused : ping_fate::unsendable;
        if (r.fate != ping_fate::refused) r.detail = std::strerror(errno);
        return true;
    }
    buf.resize(static_cast<std::size_t>(n));
    std::string why;
    auto pong = open_pong(s.channel, buf, why);
    if (!pong) {
        r.fate = ping_fate::bad_answer;
        r.detail = why;
        return true;
    }
    if (answers_another(pong->seen_as, r, results)) return false;
    r.pong = std::move(pong);
    r.fate = ping_fate::answered;
    r.rtt_ms = std::chrono::duration<double, std::milli>(arrived - o.sent).count();
    return true;
}

void settle(std::vector<outstanding>& open, std::size_t at, std::vector<ping_result>& results,
            const ping_observer& observe) {
    close(open[at].fd);
    observe(results[open[at].index]);
    open.erase(open.begin() + static_cast<std::ptrdiff_t>(at));
}

// Waits until `until` or until a socket has something; settles what it can.
void wait_and_read(const probe_settings& s, clock_type::time_point until, std::vector<outstanding>& open,
                   std::vector<ping_result>& results, const ping_observer& observe) {
    std::vector<pollfd> fds;
    for (const outstanding& o : open) fds.push_back(pollfd{o.fd, POLLIN, 0});
    // Rounded up, as 0.4 ms cut to 0 would make poll() return at once and the loop spin until the
    // time came. Waits over a minute are done in pieces, since run_probe() works out the time anew
    // on each pass.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock_type::now());
    const int wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
    if (poll(fds.data(), fds.size(), wait_ms) <= 0) return;
    // Backwards, so that settling one leaves the indices of the rest.
    for (std::size_t i = fds.size(); i-- > 0;) {
        // poll() reports POLLERR unasked; recv() then fetches the error, such as a refusal.
        if (!(fds[i].revents & (POLLIN | POLLERR))) continue;
        if (take_answer(s, open[i], results)) settle(open, i, results, observe);
    }
}

void expire(std::vector<outstanding>& open, std::vector<ping_result>& results, const ping_observer& observe) {
    const auto now = clock_type::now();
    for (std::size_t i = open.size(); i-- > 0;) {
        if (open[i].deadline > now) continue;
        results[open[i].index].fate = ping_fate::timed_out;
        settle(open, i, results, observe);
    }
}

}  // namespace

std::vector<ping_result> run_probe(const probe_settings& s, const ping_observer& observe) {
    random_seed(make_seed());
    const mac_address base = random_base_mac();
    // Full size from the start, so references and indices into it hold. Slots not sent yet have
    // seq 0, which answers_another() skips.
    std::vector<ping_result> results(static_cast<std::size_t>(std::max(s.count, 0)));
    std::vector<outstanding> open;
    auto next_send = clock_type::now();
    std::size_t sent = 0;
    while (sent < results.size() || !open.empty()) {
        if (sent < results.size() && clock_type::now() >= next_send) {
            ping_result& r = results[sent];
            r.seq = static_cast<int>(sent) + 1;
            r.src_mac = ping_mac(base, r.seq);
            const auto at = clock_type::now();
            const int fd = send_ping(s, r);
            if (fd < 0)
                observe(r);
            else
                open.push_back(outstanding{fd, sent, at, at + s.timeout});
            ++sent;
            // Counted from the planned time, not from now, so delays do not add up; after a stall,
            // overdue PINGs go out back to back.
            next_send += s.interval;
            continue;
        }
        // max() is only a start for the minimum: with nothing left to send, the loop condition
        // means that some PING is open and has a deadline.
        auto until = sent < results.size() ? next_send : clock_type::time_point::max();
        for (const outstanding& o : open) until = std::min(until, o.deadline);
        wait_and_read(s, until, open, results, observe);
        // After reading, so that an answer already waiting at the deadline is taken first.
        expire(open, results, observe);
    }
    return results;
}
