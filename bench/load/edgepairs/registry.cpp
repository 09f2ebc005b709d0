#include "registry.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace {

constexpr int REG_IN_FLIGHT = 256;
constexpr int REG_ATTEMPTS = 4;
constexpr int64_t REG_RETRY_NS = 500000000;
constexpr int64_t REG_TIME_BASE_NS = 10000000000;
constexpr int64_t REG_TIME_PER_EDGE_NS = 200000;  // 1 s per 5000 edges
constexpr int READS_PER_WAKE = 64;

uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

uint64_t pack_mac(const mac_address& m) {
    uint64_t v = 0;
    for (uint8_t b : m) v = (v << 8) | b;
    return v | (1ull << 63);
}

uint64_t pack_sock(const wire_sock& s) {
    uint64_t v = 0;
    for (uint8_t b : s.addr) v = mix(v ^ b);
    return (v & 0x000000FFFFFFFFFFull) ^ (static_cast<uint64_t>(s.port) << 40) ^
           (static_cast<uint64_t>(s.family) << 56) ^ (1ull << 63);
}

// A fixed token of the edge's own, as a real edge presents: a record
// restored with another would refuse the edge. Made from the edge's MAC,
// so that a run after another with the same MACs is the same edges.
auth_token token_of(const registry& r, int64_t edge) {
    auth_token a;
    a.scheme = AUTH_FIXED_TOKEN;
    a.token_size = 16;
    const uint64_t hi = mix(pack_mac(registry_mac(r, edge)) ^ 0x746F6B656E);
    const uint64_t lo = mix(hi);
    std::memcpy(a.token.data(), &hi, 8);
    std::memcpy(a.token.data() + 8, &lo, 8);
    return a;
}

void note_hooks(registry& r, int64_t edge, const reg_state& st, int64_t now_ns) {
    for (std::size_t h = 0; h < r.since_hook.size(); ++h) {
        const int64_t began = (*r.hooks)[h].started_ns.load(std::memory_order_relaxed);
        int32_t& since = r.since_hook[h][static_cast<std::size_t>(edge)];
        if (began > 0 && since < 0 && st.sent_ns >= began)
            since = static_cast<int32_t>(std::min<int64_t>((now_ns - began) / 1000000, INT32_MAX));
    }
}

}  // namespace

void reg_tally_add(reg_tally& into, const reg_tally& from) {
    into.sent += from.sent;
    into.send_errors += from.send_errors;
    into.acks += from.acks;
    into.naks += from.naks;
    into.re_register += from.re_register;
    into.mac_changes += from.mac_changes;
    into.address_changes += from.address_changes;
    into.unmatched += from.unmatched;
}

bool registry_open(registry& r, const edge_set& set, const run_settings& s, const std::deque<timed_command>& hooks) {
    r.set = &set;
    r.pairs = s.pairs;
    r.total = 2 * int64_t{s.pairs} + s.idle_edges;
    r.run_cookie = std::random_device{}();
    r.interval_ns = s.reg_interval_ms * 1000000;
    r.retry_ns = s.reg_retry_ms * 1000000;
    const int sockets = s.idle_edges > 0 ? static_cast<int>(std::min<int64_t>(s.idle_sockets, s.idle_edges)) : 0;
    for (int i = 0; i < sockets; ++i) {
        uint16_t port = 0;
        const int fd = open_edge_socket(s, port);
        if (fd < 0) {
            std::fprintf(stderr, "edgepairs: cannot open idle socket %d: %s\n", i, std::strerror(errno));
            return false;
        }
        r.idle_fds.push_back(fd);
        r.idle_ports.push_back(port);
    }
    r.st.assign(static_cast<std::size_t>(r.total), reg_state{});
    r.hooks = &hooks;
    r.since_hook.assign(hooks.size(), std::vector<int32_t>(static_cast<std::size_t>(r.total), -1));
    return true;
}

void registry_close(registry& r) {
    for (int fd : r.idle_fds) ::close(fd);
    r.idle_fds.clear();
}

int registry_fd(const registry& r, int64_t edge) {
    const int64_t paired = 2 * int64_t{r.pairs};
    if (edge < paired) return r.set->edges[static_cast<std::size_t>(edge)].fd;
    return r.idle_fds[static_cast<std::size_t>((edge - paired) % static_cast<int64_t>(r.idle_fds.size()))];
}

mac_address registry_mac(const registry& r, int64_t edge) {
    const int64_t paired = 2 * int64_t{r.pairs};
    if (edge < paired) return edge_mac(static_cast<int>(edge));
    const auto j = static_cast<uint32_t>(edge - paired);
    return {0x02, 0x72, static_cast<uint8_t>(j >> 24), static_cast<uint8_t>(j >> 16), static_cast<uint8_t>(j >> 8),
            static_cast<uint8_t>(j)};
}

bool registry_send(registry& r, int64_t edge, int64_t now_ns, reg_tally& t) {
    msg_register_super reg;
    reg.cookie = r.run_cookie ^ static_cast<uint32_t>(edge);
    reg.edge_mac = registry_mac(r, edge);
    // Addresses of their own: the supernode would otherwise assign one, and
    // an edge naming another's address takes over its record.
    reg.tap_addr = 0x0A400000u + static_cast<uint32_t>(edge) + 1;
    reg.tap_prefix = 10;
    reg.auth = token_of(r, edge);
    common_header h;
    h.ttl = EDGE_TTL;
    h.msg_type = MSG_TYPE_REGISTER_SUPER;
    h.community = r.set->community;
    uint8_t buf[MAX_DATAGRAM];
    std::size_t len = 0;
    encode_register_super(buf, len, h, reg);
    seal_outgoing(*r.set, buf, len, len);
    r.st[static_cast<std::size_t>(edge)].sent_ns = now_ns;
    ++t.sent;
    if (::send(registry_fd(r, edge), buf, len, 0) == static_cast<ssize_t>(len)) return true;
    ++t.send_errors;
    return false;
}

int registry_answer(registry& r, int fd, int64_t edge_hint, const arrival& a, int64_t now_ns, reg_tally& t) {
    if (a.kind == arrival::re_register) {
        ++t.re_register;
        // A real edge registers again at once.
        if (edge_hint >= 0) registry_send(r, edge_hint, now_ns, t);
        return 0;
    }
    const int64_t edge = static_cast<int64_t>(a.cookie ^ r.run_cookie);
    if ((a.kind != arrival::ack && a.kind != arrival::nak) || edge >= r.total || registry_fd(r, edge) != fd ||
        (edge_hint >= 0 && edge != edge_hint)) {
        ++t.unmatched;
        return 0;
    }
    if (a.kind == arrival::nak) {
        ++t.naks;
        return -1;
    }
    reg_state& st = r.st[static_cast<std::size_t>(edge)];
    const uint64_t mac = pack_mac(a.sn_mac);
    const uint64_t sock = pack_sock(a.sock);
    if (st.sn_mac && st.sn_mac != mac) ++t.mac_changes;
    if (st.sock && st.sock != sock) ++t.address_changes;
    st.sn_mac = mac;
    st.sock = sock;
    st.acked_ns = now_ns;
    ++t.acks;
    note_hooks(r, edge, st, now_ns);
    return 1;
}

namespace {

// The first registration of every edge, in flight REG_IN_FLIGHT at a time.
struct first_round {
    enum : uint8_t { waiting, acked, refused, given_up };
    std::vector<uint8_t> state;
    std::vector<uint8_t> attempts;
    std::deque<std::pair<int64_t, int64_t>> in_flight;  // (edge, sent_ns), oldest first
    int64_t unanswered = 0;
    int64_t next = 0;
    int64_t last_ack = 0;
    registration_result result;
};

// Repeats what went unanswered for REG_RETRY_NS (or gives it up), then
// sends new ones while there is room.
void first_round_send(registry& r, first_round& fr, int64_t now, reg_tally& t) {
    while (!fr.in_flight.empty() && now - fr.in_flight.front().second >= REG_RETRY_NS) {
        const auto e = static_cast<std::size_t>(fr.in_flight.front().first);
        fr.in_flight.pop_front();
        if (fr.state[e] != first_round::waiting) continue;
        if (fr.attempts[e] >= REG_ATTEMPTS) {
            fr.state[e] = first_round::given_up;
            --fr.unanswered;
            continue;
        }
        ++fr.attempts[e];
        registry_send(r, static_cast<int64_t>(e), now, t);
        fr.in_flight.emplace_back(e, now);
    }
    for (; fr.unanswered < REG_IN_FLIGHT && fr.next < r.total; ++fr.next, ++fr.unanswered) {
        fr.attempts[static_cast<std::size_t>(fr.next)] = 1;
        registry_send(r, fr.next, now, t);
        fr.in_flight.emplace_back(fr.next, now);
    }
}

// Takes what socket k (a pair's edge k, or idle socket k - 2P) holds.
void first_round_read(registry& r, first_round& fr, int64_t k, reg_tally& t) {
    const int64_t paired = 2 * int64_t{r.pairs};
    const int fd = k < paired ? r.set->edges[static_cast<std::size_t>(k)].fd
                              : r.idle_fds[static_cast<std::size_t>(k - paired)];
    uint8_t buf[MAX_DATAGRAM];
    for (int m = 0; m < READS_PER_WAKE; ++m) {
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0) break;
        const arrival a = check_arrival(*r.set, -1, 0, buf, static_cast<std::size_t>(got));
        const int answer = registry_answer(r, fd, k < paired ? k : -1, a, steady_ns(), t);
        if (answer == 0) continue;
        uint8_t& st = fr.state[static_cast<std::size_t>(a.cookie ^ r.run_cookie)];
        if (st != first_round::waiting) continue;
        st = answer > 0 ? first_round::acked : first_round::refused;
        --fr.unanswered;
        if (answer > 0) {
            ++fr.result.acked;
            fr.last_ack = steady_ns();
        } else {
            ++fr.result.naks;
        }
    }
}

}  // namespace

registration_result registry_register_all(registry& r, reg_tally& t) {
    first_round fr;
    const int epfd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) return fr.result;
    const int64_t paired = 2 * int64_t{r.pairs};
    const int64_t sockets = paired + static_cast<int64_t>(r.idle_fds.size());
    for (int64_t k = 0; k < sockets; ++k) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = static_cast<uint64_t>(k);
        ::epoll_ctl(epfd, EPOLL_CTL_ADD, k < paired ? r.set->edges[static_cast<std::size_t>(k)].fd
                                                   : r.idle_fds[static_cast<std::size_t>(k - paired)], &ev);
    }
    fr.state.assign(static_cast<std::size_t>(r.total), first_round::waiting);
    fr.attempts.assign(static_cast<std::size_t>(r.total), 0);
    const int64_t start = steady_ns();
    const int64_t deadline = start + REG_TIME_BASE_NS + REG_TIME_PER_EDGE_NS * r.total;
    fr.last_ack = start;
    for (int64_t now = start; now < deadline; now = steady_ns()) {
        first_round_send(r, fr, now, t);
        if (fr.unanswered == 0) break;
        epoll_event ev[64];
        const int n = ::epoll_wait(epfd, ev, 64, 5);
        for (int i = 0; i < n; ++i) first_round_read(r, fr, static_cast<int64_t>(ev[i].data.u64), t);
    }
    ::close(epfd);
    fr.result.ms = static_cast<double>(fr.last_ack - start) / 1e6;
    return fr.result;
}

void schedule_tick(registry& r, reg_schedule& sch, int64_t now_ns, reg_tally& t) {
    const auto m = static_cast<uint64_t>(sch.edges.size());
    if (m == 0 || r.interval_ns <= 0) return;
    // Edge k of the m comes due at (k + 1) / m of each interval.
    const auto elapsed = static_cast<double>(now_ns - sch.start_ns);
    const auto due = static_cast<uint64_t>(elapsed / static_cast<double>(r.interval_ns) * static_cast<double>(m));
    for (; sch.done < due; ++sch.done) {
        const int64_t e = sch.edges[sch.done % m];
        registry_send(r, e, now_ns, t);
        if (r.retry_ns > 0) sch.waiting.emplace_back(e, now_ns);
    }
    while (!sch.waiting.empty() && now_ns - sch.waiting.front().second >= r.retry_ns) {
        const auto [e, sent] = sch.waiting.front();
        sch.waiting.pop_front();
        const reg_state& st = r.st[static_cast<std::size_t>(e)];
        // Answered, or sent again since: nothing to repeat.
        if (st.acked_ns >= sent || st.sent_ns != sent) continue;
        registry_send(r, e, now_ns, t);
        sch.waiting.emplace_back(e, now_ns);
    }
}

rereg_summary registry_rereg(const registry& r, std::size_t hook) {
    rereg_summary out;
    if (hook >= r.since_hook.size() || (*r.hooks)[hook].started_ns.load() == 0) return out;
    std::vector<int32_t> times;
    times.reserve(static_cast<std::size_t>(r.total));
    for (int32_t ms : r.since_hook[hook])
        if (ms >= 0) times.push_back(ms);
    out.edges = static_cast<int64_t>(times.size());
    if (times.empty()) return out;
    std::sort(times.begin(), times.end());
    out.p50_ms = times[times.size() / 2];
    if (out.edges == r.total) out.all_ms = times.back();
    return out;
}
