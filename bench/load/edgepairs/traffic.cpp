/*
 * Streams frames through the supernode and measures what comes back, one thread to a slice of
 * pairs. A slice alternates between sending, limited by a window per pair and an optional rate,
 * and reading its sockets through epoll; arrivals open the window again. When the time is up it
 * publishes how many frames each of its pairs sent and keeps reading until the expected last
 * frames are in or the line goes quiet. Slices share only the edge set and the published totals.
 * Each has its own tally, and latencies go into histograms that can be merged later.
 */
#include "traffic.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "frames.h"

namespace {

using namespace std::chrono_literals;

// A pair whose full window has made no progress this long writes it off.
constexpr auto STALL_AFTER = 20ms;
// Records the supernode has not heard from for a minute go; refresh well
// before that.
constexpr auto REFRESH_EVERY = 20s;
constexpr auto QUIET_END = 1s;
// Ends the drain even while datagrams keep coming; QUIET_END ends it when none do.
constexpr auto DRAIN_LIMIT = 5s;
// Keeps one busy socket from holding up the others. What is left unread is reported again by the
// next epoll_wait, which is level-triggered here.
constexpr int READS_PER_WAKE = 64;
constexpr int SENDS_PER_PAIR_ROUND = 16;
constexpr int EVENTS = 64;

// next_seq - acked is the number of frames in flight that the window limits.
struct pair_flow {
    uint64_t next_seq = 0;
    uint64_t acked = 0;  // one past the highest sequence its receiver got
    load_clock::time_point progress{};
};

// Covers pairs first to end - 1 and is used by one thread. run_slice initialises it by position,
// so the order of the fields matters.
struct slice {
    edge_set& set;
    const run_settings& s;
    int first = 0;
    int end = 0;
    int epfd = -1;
    uint64_t window = 1;  // per pair
    double rate = 0;      // this slice's share, frames per second
    double credit = 0;
    double credit_cap = 1;
    std::vector<pair_flow> flows;
    sent_totals& totals;
    traffic_tally& t;
};

void note_bad(traffic_tally& t, const char* reason) {
    ++t.bad;
    if (!t.bad_first) t.bad_first = reason;
}

void take(slice& sl, int receiver, uint8_t* buf, std::size_t len, load_clock::time_point now) {
    const arrival a = check_arrival(sl.set, receiver, sl.s.payload, buf, len);
    if (a.kind == arrival::other) return;
    if (a.kind == arrival::bad) return note_bad(sl.t, a.reason);
    sim_edge& me = sl.set.edges[static_cast<std::size_t>(receiver)];
    uint64_t& next = me.next_seq[sl.set.broadcast ? static_cast<std::size_t>(a.sender_pair) : 0];
    // Duplicates and overtaken frames end up here and are not counted as received.
    if (a.seq < next) return note_bad(sl.t, "order");
    // With next at 5, the arrival of 8 adds 3 gaps and moves next to 9. If 6 turns up afterwards,
    // it is bad with the reason order.
    sl.t.gaps += a.seq - next;
    next = a.seq + 1;
    ++sl.t.received;
    hist_add(sl.t.latency, steady_ns() - a.sent_ns);
    // In broadcast many edges get the frame, but only the pair's own receiver moves the window.
    // This also keeps the index valid, as that receiver's pair lies in this slice.
    if (receiver == receiver_of(a.sender_pair)) {
        pair_flow& f = sl.flows[static_cast<std::size_t>(a.sender_pair - sl.first)];
        // A stall may already have moved acked past this frame; it must not go back.
        f.acked = std::max(f.acked, a.seq + 1);
        f.progress = now;
    }
}

// Reads what the ready sockets hold; how many datagrams.
int read_ready(slice& sl, int timeout_ms) {
    epoll_event ev[EVENTS];
    const int n = ::epoll_wait(sl.epfd, ev, EVENTS, timeout_ms);
    uint8_t buf[MAX_DATAGRAM];
    int got = 0;
    const auto now = load_clock::now();
    for (int i = 0; i < n; ++i) {
        const int receiver = static_cast<int>(ev[i].data.u32);
        const int fd = sl.set.edges[static_cast<std::size_t>(receiver)].fd;
        for (int r = 0; r < READS_PER_WAKE; ++r) {
            // With MSG_TRUNC recv returns the datagram's real length, so one too big for the
            // buffer is noticed and not taken for a shorter one.
            const ssize_t len = ::recv(fd, buf, sizeof buf, MSG_TRUNC);
            if (len <= 0) break;
            ++got;
            if (static_cast<std::size_t>(len) > sizeof buf) {
                note_bad(sl.t, "length");
                continue;
            }
            take(sl, receiver, buf, static_cast<std::size_t>(len), now);
        }
    }
    return got;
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

// One pass over the slice's senders; how many frames went out.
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

// Covers senders and receivers alike. The answers arrive among the frames and are passed over by
// take.
void refresh_registrations(slice& sl) {
    for (int i = 2 * sl.first; i < 2 * sl.end; ++i)
        send_register_super(sl.set, sl.set.edges[static_cast<std::size_t>(i)]);
}

void stream(slice& sl) {
    const auto start = load_clock::now();
    const auto end = start + std::chrono::duration_cast<load_clock::duration>(std::chrono::duration<double>(sl.s.seconds));
    auto refresh_at = start + REFRESH_EVERY;
    auto last = start;
    for (auto now = start; now < end; now = load_clock::now()) {
        if (sl.rate > 0) {
            // At 1000 frames per second, 2 ms earn 2 credits. The cap keeps a long pause from
            // turning into an equally long burst.
            sl.credit = std::min(sl.credit + std::chrono::duration<double>(now - last).count() * sl.rate, sl.credit_cap);
            last = now;
        }
        const int sent = send_round(sl, now);
        // After sending, only a look at what is ready; after an idle pass, a wait of up to 1 ms so
        // that the loop does not spin.
        read_ready(sl, sent > 0 ? 0 : 1);
        if (now >= refresh_at) {
            refresh_registrations(sl);
            refresh_at = now + REFRESH_EVERY;
        }
    }
    // The time really spent, which can run slightly over the setting. The drain is not part of it.
    sl.t.send_seconds = std::chrono::duration<double>(load_clock::now() - start).count();
}

// Whether edge i has seen the last frame of every sender that sends to it.
bool edge_complete(const slice& sl, int i) {
    // Only the last frame matters: next_seq equals the sender's total once that one is in,
    // whatever was lost before it. If the last frame itself is lost, this stays false and drain
    // ends by its time limits.
    const sim_edge& e = sl.set.edges[static_cast<std::size_t>(i)];
    if (!sl.set.broadcast)
        return i % 2 == 0 || e.next_seq[0] == sl.totals.per_pair[static_cast<std::size_t>(i / 2)].load();
    for (int q = 0; q < sl.set.pairs; ++q)
        if (sender_of(q) != i && e.next_seq[static_cast<std::size_t>(q)] != sl.totals.per_pair[static_cast<std::size_t>(q)].load())
            return false;
    return true;
}

bool slice_complete(const slice& sl) {
    for (int i = 2 * sl.first; i < 2 * sl.end; ++i)
        if (!edge_complete(sl, i)) return false;
    return true;
}

void drain(slice& sl) {
    // Published before waiting, because in broadcast the edges of other slices compare against
    // these totals too.
    for (int p = sl.first; p < sl.end; ++p)
        sl.totals.per_pair[static_cast<std::size_t>(p)].store(sl.flows[static_cast<std::size_t>(p - sl.first)].next_seq);
    const auto limit = load_clock::now() + DRAIN_LIMIT;
    auto heard = load_clock::now();
    // Any datagram renews the quiet period, even one that is refused.
    for (auto now = heard; now < limit && now - heard < QUIET_END && !slice_complete(sl); now = load_clock::now())
        if (read_ready(sl, 10) > 0) heard = load_clock::now();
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

void run_slice(edge_set& set, const run_settings& s, int first_pair, int end_pair, sent_totals& totals,
               traffic_tally& out) {
    slice sl{set, s, first_pair, end_pair, ::epoll_create1(EPOLL_CLOEXEC), 1, 0, 0, 1, {}, totals, out};
    if (sl.epfd < 0) return;
    const int npairs = end_pair - first_pair;
    // A window of 64 over 10 pairs gives 6 each. Over 100 pairs it gives 1 each, so that a pair
    // can send at all, and up to 100 frames are then in flight.
    sl.window = static_cast<uint64_t>(std::max(1, s.window / s.pairs));
    // Split by pairs: one pair of four gets 250 of 1000 frames per second.
    sl.rate = s.rate * npairs / s.pairs;
    sl.credit_cap = std::max(1.0, static_cast<double>(sl.window) * npairs);
    sl.flows.resize(static_cast<std::size_t>(npairs));
    for (int i = 2 * first_pair; i < 2 * end_pair; ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        // The edge index comes back with the event and leads read_ready to the socket. Sender
        // sockets are watched too, for registration answers and broadcast copies.
        ev.data.u32 = static_cast<uint32_t>(i);
        ::epoll_ctl(sl.epfd, EPOLL_CTL_ADD, set.edges[static_cast<std::size_t>(i)].fd, &ev);
    }
    stream(sl);
    // Must follow stream, since it publishes the final sequence numbers.
    drain(sl);
    ::close(sl.epfd);
}
