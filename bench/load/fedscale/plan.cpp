#include "plan.h"

#include <cmath>

fedscale_times plan_times(const fedscale_plan& p) {
    fedscale_times t{};
    t.frames_from = p.interval + 1;  // both ends of every pair registered by then
    t.steady_from = p.interval + p.settle;
    t.end = t.steady_from + p.windows * p.window;
    t.send_until = t.end - 1;
    t.move_at = p.interval + p.move_after;
    return t;
}

bool move_on(const fedscale_plan& p) { return p.move && p.supernodes >= 3; }

uint32_t simulated_edges(const fedscale_plan& p) { return p.edges + (move_on(p) ? 2 : 0); }

uint32_t home_of(const fedscale_plan& p, uint32_t edge, double t) {
    const uint32_t n = p.supernodes;
    if (edge == p.edges) return t < plan_times(p).move_at ? 0 : 1;
    if (edge == p.edges + 1) return 2;
    if (edge < 2 * p.pairs && n >= 2) {
        const uint32_t pair = edge / 2;
        return (pair + ((edge & 1) ? 1 + (pair / n) % (n - 1) : 0)) % n;
    }
    return edge % n;
}

bool partner_of(const fedscale_plan& p, uint32_t edge, uint32_t& partner) {
    if (edge < 2 * p.pairs) {
        partner = edge ^ 1;
        return true;
    }
    if (move_on(p) && edge == p.edges + 1) {
        partner = p.edges;
        return true;
    }
    return false;
}

mac_address mac_of(uint32_t edge) {
    return {0x02, 0xfe, static_cast<uint8_t>(edge >> 24), static_cast<uint8_t>(edge >> 16),
            static_cast<uint8_t>(edge >> 8), static_cast<uint8_t>(edge)};
}

bool edge_of_mac(const fedscale_plan& p, const mac_address& mac, uint32_t& edge) {
    if (mac[0] != 0x02 || mac[1] != 0xfe) return false;
    edge = (uint32_t{mac[2]} << 24) | (uint32_t{mac[3]} << 16) | (uint32_t{mac[4]} << 8) | mac[5];
    return edge < simulated_edges(p);
}

uint64_t paced::due(double t) const {
    if (t < start || items == 0) return 0;
    return static_cast<uint64_t>(std::floor((t - start) / period * static_cast<double>(items))) + 1;
}

namespace {

uint32_t pair_flows(const fedscale_plan& p) { return 2 * p.pairs; }

uint64_t flow_frames(const fedscale_tally& t, uint32_t flow) {
    const double span = t.times.send_until - t.times.frames_from;
    const double rate = flow < pair_flows(t.plan) ? t.plan.rate : t.plan.move_rate;
    return span > 0 ? static_cast<uint64_t>(std::ceil(span * rate)) + 2 : 0;
}

// The flow of a sending edge: a pair's edge is its own flow, the watcher's
// comes after them; -1 for any other edge.
int flow_of(const fedscale_plan& p, uint32_t edge) {
    if (edge < pair_flows(p)) return static_cast<int>(edge);
    if (move_on(p) && edge == p.edges + 1) return static_cast<int>(pair_flows(p));
    return -1;
}

// True the first time (flow, seq) is counted.
bool first_sight(fedscale_tally& t, uint32_t flow, uint64_t seq) {
    std::vector<uint64_t>& bits = t.seen[flow];
    if (seq / 64 >= bits.size()) return false;
    const uint64_t bit = uint64_t{1} << (seq % 64);
    if (bits[seq / 64] & bit) return false;
    bits[seq / 64] |= bit;
    return true;
}

}  // namespace

void tally_init(fedscale_tally& t, const fedscale_plan& p) {
    t = fedscale_tally{};
    t.plan = p;
    t.times = plan_times(p);
    t.win.assign(p.windows, std::vector<sn_window>(p.supernodes));
    if (move_on(p)) {
        const double span = t.times.send_until - (t.times.move_at - MOVE_BEFORE);
        const std::size_t bins = span > 0 ? static_cast<std::size_t>(std::ceil(span / MOVE_BIN)) : 0;
        t.move_sent.assign(bins, 0);
        t.move_got.assign(bins, 0);
    }
    t.seen.resize(pair_flows(p) + (move_on(p) ? 1 : 0));
    for (uint32_t f = 0; f < t.seen.size(); ++f) t.seen[f].assign((flow_frames(t, f) + 63) / 64, 0);
}

int window_of(const fedscale_tally& t, double at) {
    if (at < t.times.steady_from || at >= t.times.end) return -1;
    const auto w = static_cast<int>((at - t.times.steady_from) / t.plan.window);
    return w < static_cast<int>(t.plan.windows) ? w : -1;
}

double frame_sent_at(const fedscale_tally& t, uint32_t flow, uint64_t cycle) {
    const auto c = static_cast<double>(cycle);
    if (flow < pair_flows(t.plan)) return t.times.frames_from + (c + flow / static_cast<double>(pair_flows(t.plan))) / t.plan.rate;
    return t.times.frames_from + c / t.plan.move_rate;
}

int move_bin_of(const fedscale_tally& t, uint64_t seq) {
    const double rel = frame_sent_at(t, pair_flows(t.plan), seq) - (t.times.move_at - MOVE_BEFORE);
    if (rel < 0) return -1;
    const auto bin = static_cast<std::size_t>(rel / MOVE_BIN);
    return bin < t.move_sent.size() ? static_cast<int>(bin) : -1;
}

void count_reg(fedscale_tally& t, double at, uint32_t sn) {
    const int w = window_of(t, at);
    if (w >= 0 && sn < t.plan.supernodes) ++t.win[w][sn].reg_sent;
}

void count_answer(fedscale_tally& t, double at, uint32_t sn, bool ack) {
    const int w = window_of(t, at);
    if (w < 0 || sn >= t.plan.supernodes) return;
    ++(ack ? t.win[w][sn].acks : t.win[w][sn].naks);
}

void count_frame_sent(fedscale_tally& t, uint32_t from_edge, uint64_t cycle) {
    const int flow = flow_of(t.plan, from_edge);
    if (flow < 0) return;
    if (static_cast<uint32_t>(flow) == pair_flows(t.plan)) {
        const int bin = move_bin_of(t, cycle);
        if (bin >= 0) ++t.move_sent[bin];
        return;
    }
    const double at = frame_sent_at(t, static_cast<uint32_t>(flow), cycle);
    const int w = window_of(t, at);
    if (w >= 0) ++t.win[w][home_of(t.plan, from_edge ^ 1, at)].frames_to;
}

void count_frame_got(fedscale_tally& t, uint32_t from_edge, uint32_t dst_edge, uint32_t at_edge, uint64_t seq) {
    uint32_t partner = 0;
    const int flow = flow_of(t.plan, from_edge);
    if (flow < 0 || !partner_of(t.plan, from_edge, partner) || partner != dst_edge) {
        ++t.stray;
        return;
    }
    if (at_edge != dst_edge) {
        ++t.misdelivered;
        return;
    }
    if (!first_sight(t, static_cast<uint32_t>(flow), seq)) {
        ++t.duplicates;
        return;
    }
    if (static_cast<uint32_t>(flow) == pair_flows(t.plan)) {
        const int bin = move_bin_of(t, seq);
        if (bin >= 0) ++t.move_got[bin];
        return;
    }
    const double at = frame_sent_at(t, static_cast<uint32_t>(flow), seq);
    const int w = window_of(t, at);
    if (w >= 0) ++t.win[w][home_of(t.plan, dst_edge, at)].frames_in;
}
