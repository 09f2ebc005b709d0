#include "mgmt_flood.h"

#include <sys/socket.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "sn_process.h"
#include "soak.h"

using namespace std::chrono_literals;

namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::size_t READS_PER_TURN = 4096;

// Reads what waits at `c` (bounded); calls `seen` with each datagram.
template <class Seen>
void read_waiting(udp_client& c, Seen&& seen) {
    char buf[4096];
    for (std::size_t i = 0; i < READS_PER_TURN; ++i) {
        const ssize_t n = ::recv(c.fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) break;
        seen(std::string(buf, static_cast<std::size_t>(n)));
    }
}

uint64_t ms_between(clock_type::time_point a, clock_type::time_point b) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

}  // namespace

bool is_busy_row(const std::string& row) {
    return row.find("\"_type\":\"error\"") != std::string::npos && row.find("busy") != std::string::npos;
}

void mgmt_flood_run(const mgmt_flood_config& cfg, mgmt_flood_counts& counts, const std::atomic<bool>& stop) {
    udp_client flood, probe;
    enlarge_receive_buffer(flood.fd(), 16 << 20);
    std::vector<uint64_t> waits;
    const auto started = clock_type::now();
    auto next_probe = started;
    std::optional<clock_type::time_point> probe_sent;
    std::string probe_tag;
    while (!stop.load()) {
        const auto now = clock_type::now();
        // As many requests as the rate allows since the start.
        const double due = cfg.per_second * std::chrono::duration<double>(now - started).count();
        while (static_cast<double>(counts.requests) < due) {
            flood.send_to(cfg.mgmt_port, "r f" + std::to_string(counts.requests % 1000) + " edges");
            ++counts.requests;
        }
        read_waiting(flood, [&](const std::string& row) {
            ++counts.reply_datagrams;
            counts.reply_bytes += row.size();
            if (is_busy_row(row)) ++counts.busy;
        });
        read_waiting(probe, [&](const std::string& row) {
            if (!probe_sent || row.find("\"_tag\":\"" + probe_tag + "\"") == std::string::npos) return;
            if (is_busy_row(row)) ++counts.busy;
            waits.push_back(ms_between(*probe_sent, clock_type::now()));
            ++counts.probes_answered;
            probe_sent.reset();
        });
        if (probe_sent && now - *probe_sent >= cfg.probe_timeout) {
            waits.push_back(ms_between(*probe_sent, now));
            probe_sent.reset();
        }
        if (!probe_sent && now >= next_probe) {
            probe_tag = "p" + std::to_string(counts.probes % 1000);
            probe.send_to(cfg.mgmt_port, "r " + probe_tag + " info");
            ++counts.probes;
            probe_sent = now;
            next_probe = now + cfg.probe_every;
        }
        std::this_thread::sleep_for(2ms);
    }
    if (probe_sent) --counts.probes;  // cut short by the end, not unanswered
    if (!waits.empty()) {
        std::sort(waits.begin(), waits.end());
        counts.probe_max_ms = waits.back();
        counts.probe_median_ms = waits[waits.size() / 2];
    }
}

std::string mgmt_flood_fields(const mgmt_flood_counts& c) {
    return " mgmt_requests=" + std::to_string(c.requests) + " mgmt_reply_datagrams=" +
           std::to_string(c.reply_datagrams) + " mgmt_reply_bytes=" + std::to_string(c.reply_bytes) +
           " mgmt_busy=" + std::to_string(c.busy) + " mgmt_probes=" + std::to_string(c.probes) +
           " mgmt_probes_answered=" + std::to_string(c.probes_answered) +
           " mgmt_probe_median_ms=" + std::to_string(c.probe_median_ms) +
           " mgmt_probe_max_ms=" + std::to_string(c.probe_max_ms);
}

bool mgmt_answered(const mgmt_flood_counts& c) {
    return c.probes > 0 && c.probes_answered == c.probes;
}
