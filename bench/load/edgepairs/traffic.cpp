#include "traffic.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "frames.h"

namespace {

using namespace std::chrono_literals;

// A pair whose full window has made no progress this long writes it off.
constexpr auto STALL_AFTER = 20ms;
constexpr int64_t QUIET_END_NS = 1000000000;
constexpr int64_t DRAIN_LIMIT_NS = 5000000000;
constexpr int READS_PER_WAKE = 64;
constexpr int SENDS_PER_PAIR_ROUND = 16;
constexpr int EVENTS = 64;
// An idle edges' socket in the epoll data; else the edge's index.
constexpr uint32_t IDLE_SOCKET = 0x80000000u;
// Open loop: the most a thread sends at once after falling behind (a wait
// in epoll, or for the CPU, must not cost frames).
constexpr double OPEN_BURST_SECONDS = 0.005;
constexpr double OPEN_BURST_LEAST = 16;

struct pair_flow {
    uint64_t next_seq = 0;
    uint64_t acked = 0;  // one past the highest sequence its receiver got
    load_clock::time_point progress{};
    int64_t last_rx_ns = 0;  // its receiver's last frame of it
    int64_t longest_ns = 0;  // the longest wait for one
};

struct slice {
    edge_set& set;
    const run_settings& s;
    run_shared& shared;
    traffic_tally& t;
    int first = 0;
    int end = 0;
    int epfd = -1;
    bool sending = true;
    uint64_t window = 1;  // per pair
    double rate = 0;      // this slice's share, frames per second
    double credit = 0;
    double credit_cap = 1;
    int cursor = 0;  // open loop: the pair whose frame is next
    std::vector<pair_flow> flows;
    reg_schedule schedule;
};

void note_bad(traffic_tally& t, const char* reason) {
    ++t.bad;
    if (!t.bad_first) t.bad_first = reason;
}

// A frame for `receiver`; whether it was one of its flows' new ones.
bool take_frame(slice& sl, int receiver, const arrival& a, load_clock::time_point now, int64_t now_ns) {
    sim_edge& me = sl.set.edges[static_cast<std::size_t>(receiver)];
    flow_count& f = me.flows[sl.set.broadcast ? static_cast<std::size_t>(a.sender_pair) : 0];
    switch (flow_take(f, a.seq)) {
        case seq_verdict::duplicate:
            ++sl.t.duplicates;
            return false;
        case seq_verdict::stale:
            ++sl.t.stale;
            return false;
        case seq_verdict::late:
            ++sl.t.late;
            break;
        case seq_verdict::in_order:
            break;
    }
    ++sl.t.received;
    hist_add(sl.t.latency, steady_ns() - a.sent_ns);
    if (receiver == receiver_of(a.sender_pair)) {
        pair_flow& pf = sl.flows[static_cast<std::size_t>(a.sender_pair - sl.first)];
        pf.acked = std::max(pf.acked, a.seq + 1);
        pf.progress = now;
        if (sl.sending) pf.longest_ns = std::max(pf.longest_ns, now_ns - pf.last_rx_ns);
        pf.last_rx_ns = now_ns;
    }
    return true;
}

// One datagram at socket `key` (see IDLE_SOCKET); whether it was a new frame.
bool take(slice& sl, uint32_t key, int fd, uint8_t* buf, std::size_t len, load_clock::time_point now, int64_t now_ns) {
    const bool idle = key & IDLE_SOCKET;
    const int receiver = idle ? -1 : static_cast<int>(key);
    const arrival a = check_arrival(sl.set, receiver, sl.s.payload, buf, len);
    if (a.kind == arrival::bad) {
        note_bad(sl.t, a.reason);
        return false;
    }
    if (a.kind == arrival::frame) return take_frame(sl, receiver, a, now, now_ns);
    registry_answer(sl.shared.reg, fd, idle ? -1 : receiver, a, now_ns, sl.t.reg);
    return false;
}

// Notes that frames arrived at now_ns: the wait since the last one, at any
// edge of any thread, may be the longest.
void note_frames(slice& sl, int64_t now_ns) {
    const int64_t prev = sl.shared.last_frame_ns.exchange(now_ns);
    if (sl.sending && now_ns - prev > sl.t.gap_ns) {
        sl.t.gap_ns = now_ns - prev;
        sl.t.gap_at_ns = prev - sl.shared.start_ns;
    }
}

// Reads what the ready sockets hold; how many new frames.
int read_ready(slice& sl, int timeout_ms) {
    epoll_event ev[EVENTS];
    const int n = ::epoll_wait(sl.epfd, ev, EVENTS, timeout_ms);
    uint8_t buf[MAX_DATAGRAM];
    int frames = 0;
    const auto now = load_clock::now();
    const int64_t now_ns = steady_ns();
    for (int i = 0; i < n; ++i) {
        const uint32_t key = ev[i].data.u32;
        const int fd = key & IDLE_SOCKET ? sl.shared.reg.idle_fds[key & ~IDLE_SOCKET]
                                         : sl.set.edges[static_cast<std::size_t>(key)].fd;
        for (int r = 0; r < READS_PER_WAKE; ++r) {
            const ssize_t len = ::recv(fd, buf, sizeof buf, MSG_TRUNC);
            if (len <= 0) break;
            if (static_cast<std::size_t>(len) > sizeof buf) {
                note_bad(sl.t, "length");
                continue;
            }
            if (take(sl, key, fd, buf, static_cast<std::size_t>(len), now, now_ns)) ++frames;
        }
    }
    if (frames > 0) note_frames(sl, now_ns);
    return frames;
}

bool may_send(slice& sl, pair_flow& f, load_clock::time_point now) {
    if (sl.rate > 0 && sl.credit < 1) return false;
    if (f.next_seq - f.acked < sl.window) return true;
    // Lost frames would keep the window shut for good. With a window of 16, next_seq 40 and acked
    // 24, the pair waits 20 ms without progress; then acked becomes 40 and sending resumes.
    if (now - f.progress >= STALL_AFTER) {
        ++sl.t.stalls;
        f.acked = f.next_seq;
        f.progress = now;
        return true;
    }
    return false;
}

// One pass over the slice's senders, each as its window allows; how many
// frames went out.
int send_round(slice& sl, load_clock::time_point now) {
    uint8_t buf[MAX_DATAGRAM];
    int sent = 0;
    for (int p = sl.first; p < sl.end; ++p) {
        pair_flow& f = sl.flows[static_cast<std::size_t>(p - sl.first)];
        const int fd = sl.set.edges[static_cast<std::size_t>(sender_of(p))].fd;
        for (int k = 0; k < SENDS_PER_PAIR_ROUND && may_send(sl, f, now); ++k) {
            // Nothing was in flight, so the old progress time only measures idleness. Left alone,
            // it could make a window that has just filled look stalled at once.
            if (f.next_seq == f.acked) f.progress = now;  // the window opens afresh
            const std::size_t len = build_frame(sl.set, p, f.next_seq, sl.s.payload, buf);
            // next_seq is not advanced, so the same number is used in the next pass and a failed
            // send leaves no gap at the receiver.
            if (::send(fd, buf, len, 0) != static_cast<ssize_t>(len)) {
                ++sl.t.send_errors;
                break;
            }
            ++f.next_seq;
            ++sl.t.sent;
            ++sent;
            // Also counted down without a rate, where may_send does not look at it.
            sl.credit -= 1;
        }
    }
    return sent;
}

// Open loop: the frames the rate allows by now, one pair after the other,
// whatever arrived. A frame the kernel refuses (no server socket to take
// it) keeps its sequence number and is lost; a full socket buffer puts the
// rest off.
int send_open(slice& sl) {
    uint8_t buf[MAX_DATAGRAM];
    int sent = 0;
    const int npairs = sl.end - sl.first;
    while (sl.credit >= 1) {
        const int p = sl.first + sl.cursor;
        pair_flow& f = sl.flows[static_cast<std::size_t>(sl.cursor)];
        const std::size_t len = build_frame(sl.set, p, f.next_seq, sl.s.payload, buf);
        if (::send(sl.set.edges[static_cast<std::size_t>(sender_of(p))].fd, buf, len, 0) != static_cast<ssize_t>(len)) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
                ++sl.t.blocked;
                break;
            }
            ++sl.t.send_errors;
            ++sl.t.refused;
        }
        ++f.next_seq;
        ++sl.t.sent;
        ++sent;
        sl.credit -= 1;
        sl.cursor = sl.cursor + 1 == npairs ? 0 : sl.cursor + 1;
    }
    return sent;
}

void stream(slice& sl) {
    const int64_t start_ns = sl.shared.start_ns;
    const auto start = load_clock::time_point(std::chrono::nanoseconds(start_ns));
    const auto end = start + std::chrono::duration_cast<load_clock::duration>(std::chrono::duration<double>(sl.s.seconds));
    auto last = start;
    for (auto now = load_clock::now(); now < end; now = load_clock::now()) {
        if (sl.rate > 0) {
            sl.credit = std::min(sl.credit + std::chrono::duration<double>(now - last).count() * sl.rate, sl.credit_cap);
            last = now;
        }
        const int sent = sl.s.open_loop ? send_open(sl) : send_round(sl, now);
        read_ready(sl, sent > 0 ? 0 : 1);
        schedule_tick(sl.shared.reg, sl.schedule, steady_ns(), sl.t.reg);
    }
    const int64_t end_ns = steady_ns();
    // A wait that lasts to the end counts too.
    const int64_t last_frame = sl.shared.last_frame_ns.load();
    if (end_ns - last_frame > sl.t.gap_ns) {
        sl.t.gap_ns = end_ns - last_frame;
        sl.t.gap_at_ns = last_frame - start_ns;
    }
    sl.sending = false;
    sl.t.send_seconds = static_cast<double>(end_ns - start_ns) / 1e9;
    for (pair_flow& pf : sl.flows) sl.t.flow_gaps_ns.push_back(std::max(pf.longest_ns, end_ns - pf.last_rx_ns));
}

// Whether edge i has every frame of every sender that sends to it.
bool edge_complete(const slice& sl, int i) {
    const sim_edge& e = sl.set.edges[static_cast<std::size_t>(i)];
    const auto& totals = sl.shared.totals.per_pair;
    if (!sl.set.broadcast) return i % 2 == 0 || e.flows[0].unique == totals[static_cast<std::size_t>(i / 2)].load();
    for (int q = 0; q < sl.set.pairs; ++q)
        if (sender_of(q) != i && e.flows[static_cast<std::size_t>(q)].unique != totals[static_cast<std::size_t>(q)].load())
            return false;
    return true;
}

bool slice_complete(const slice& sl) {
    for (int i = 2 * sl.first; i < 2 * sl.end; ++i)
        if (!edge_complete(sl, i)) return false;
    return true;
}

void drain(slice& sl) {
    for (int p = sl.first; p < sl.end; ++p)
        sl.shared.totals.per_pair[static_cast<std::size_t>(p)].store(sl.flows[static_cast<std::size_t>(p - sl.first)].next_seq);
    const int64_t limit = steady_ns() + DRAIN_LIMIT_NS;
    int64_t heard = steady_ns();
    for (int64_t now = heard; now < limit && now - heard < QUIET_END_NS && !slice_complete(sl); now = steady_ns())
        if (read_ready(sl, 10) > 0) heard = steady_ns();
}

void watch(slice& sl, int fd, uint32_t key) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = key;
    ::epoll_ctl(sl.epfd, EPOLL_CTL_ADD, fd, &ev);
}

// The slice's sockets in its epoll set, its edges in its schedule: its
// pairs' edges, and the idle edges of every idle socket k with
// k % threads == thread, in an order of their own.
void take_share(slice& sl, int thread) {
    registry& r = sl.shared.reg;
    for (int i = 2 * sl.first; i < 2 * sl.end; ++i) {
        watch(sl, sl.set.edges[static_cast<std::size_t>(i)].fd, static_cast<uint32_t>(i));
        sl.schedule.edges.push_back(i);
    }
    const auto sockets = static_cast<int64_t>(r.idle_fds.size());
    for (int64_t k = thread; k < sockets; k += sl.s.threads)
        watch(sl, r.idle_fds[static_cast<std::size_t>(k)], IDLE_SOCKET | static_cast<uint32_t>(k));
    const int64_t paired = 2 * int64_t{r.pairs};
    for (int64_t j = 0; j < sl.s.idle_edges; ++j)
        if ((j % sockets) % sl.s.threads == thread) sl.schedule.edges.push_back(paired + j);
    // Real edges come due at random points of their interval, the pairs'
    // among the idle ones; the same order in every run.
    std::mt19937_64 order(static_cast<uint64_t>(thread) + 1);
    std::shuffle(sl.schedule.edges.begin(), sl.schedule.edges.end(), order);
    sl.schedule.start_ns = sl.shared.start_ns;
}

}  // namespace

void hist_add(latency_hist& h, int64_t ns) {
    // A negative difference counts as 0. A latency past the fine range goes into a
    // whole-millisecond bucket, so 2,500,000 ns would land in coarse[2].
    const int64_t us = ns < 0 ? 0 : ns / 1000;
    if (us < static_cast<int64_t>(h.fine.size()))
        ++h.fine[static_cast<std::size_t>(us)];
    else if (us / 1000 < static_cast<int64_t>(h.coarse.size()))
        ++h.coarse[static_cast<std::size_t>(us / 1000)];
    else
        ++h.beyond;
    ++h.count;
}

void hist_merge(latency_hist& into, const latency_hist& from) {
    for (std::size_t i = 0; i < into.fine.size(); ++i) into.fine[i] += from.fine[i];
    for (std::size_t i = 0; i < into.coarse.size(); ++i) into.coarse[i] += from.coarse[i];
    into.beyond += from.beyond;
    into.count += from.count;
}

double hist_quantile_us(const latency_hist& h, double q) {
    if (h.count == 0) return 0;
    // The rank starts at 1; a rank of 0 would be met by an empty first bucket. For 100 samples the
    // 0.99 quantile takes rank 99 and the median rank 50. The result is the lower edge of the
    // bucket that reaches the rank.
    const auto rank = static_cast<uint64_t>(q * static_cast<double>(h.count - 1)) + 1;
    uint64_t seen = 0;
    for (std::size_t i = 0; i < h.fine.size(); ++i)
        if ((seen += h.fine[i]) >= rank) return static_cast<double>(i);
    for (std::size_t i = 0; i < h.coarse.size(); ++i)
        if ((seen += h.coarse[i]) >= rank) return static_cast<double>(i) * 1000;
    // The rank lies beyond the buckets, so the end of the range is returned as a lower bound.
    return static_cast<double>(h.coarse.size()) * 1000;
}

void run_slice(edge_set& set, const run_settings& s, int thread, int first_pair, int end_pair, run_shared& shared,
               traffic_tally& out) {
    slice sl{set, s, shared, out, 0, 0, -1, true, 1, 0, 0, 1, 0, {}, {}};
    sl.first = first_pair;
    sl.end = end_pair;
    sl.epfd = ::epoll_create1(EPOLL_CLOEXEC);
    if (sl.epfd < 0) return;
    const int npairs = end_pair - first_pair;
    sl.window = static_cast<uint64_t>(std::max(1, s.window / s.pairs));
    sl.rate = s.rate * npairs / s.pairs;
    sl.credit_cap = s.open_loop ? std::max(OPEN_BURST_LEAST, sl.rate * OPEN_BURST_SECONDS)
                                : std::max(1.0, static_cast<double>(sl.window) * npairs);
    sl.flows.resize(static_cast<std::size_t>(npairs));
    for (pair_flow& f : sl.flows) f.last_rx_ns = shared.start_ns;
    take_share(sl, thread);
    stream(sl);
    drain(sl);
    ::close(sl.epfd);
}
