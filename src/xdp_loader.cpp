// Loading, attaching and reading the kernel's fast path (xdp.h).
#include "qev/xdp.h"

#include "../bpf/xdp_maps.h"
#include "qev/counters.h"
#include "qev/log.h"
#include "qev/sn_context.h"

#ifdef QEV_HAVE_XDP
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/ethtool.h>
#include <linux/if_link.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <cstring>
#include <string>
#include <vector>

#include "qev/relay_view_feed.h"
#include "qev/xdp_feed.h"
#include "qev_xdp.skel.h"

struct xdp_runtime {
    qev_xdp_bpf* skel = nullptr;
    std::vector<bpf_link*> links;
    std::vector<std::string> names;
    xdp_feed feed;
    xdp_totals shown;
    int64_t read_at = 0;     // when xdp_pass last read the counters
    int64_t last_fwd = 0;    // when it last saw the relayed count move
    uint64_t relayed_seen = 0;
};

namespace {

int map_fd_of(void* self, int which) {
    auto* rt = static_cast<xdp_runtime*>(self);
    return which == 0 ? bpf_map__fd(rt->skel->maps.qev_communities) : bpf_map__fd(rt->skel->maps.qev_edges);
}

int put_community(void* self, const qev_xdp_comm_key& k) {
    const qev_xdp_comm_val v{};
    return bpf_map_update_elem(map_fd_of(self, 0), &k, &v, BPF_ANY);
}
int drop_community(void* self, const qev_xdp_comm_key& k) { return bpf_map_delete_elem(map_fd_of(self, 0), &k); }
int put_edge(void* self, const qev_xdp_edge_key& k, const qev_xdp_edge_val& v) {
    return bpf_map_update_elem(map_fd_of(self, 1), &k, &v, BPF_ANY);
}
int drop_edge(void* self, const qev_xdp_edge_key& k) { return bpf_map_delete_elem(map_fd_of(self, 1), &k); }
int get_edge(void* self, const qev_xdp_edge_key& k, qev_xdp_edge_val& v) {
    return bpf_map_lookup_elem(map_fd_of(self, 1), &k, &v);
}

void free_runtime(xdp_runtime* rt) {
    for (bpf_link* l : rt->links) bpf_link__destroy(l);
    qev_xdp_bpf__destroy(rt->skel);
    delete rt;
}

// The main socket as the program matches and imitates it: its address and
// port, the TTL and don't-fragment bit it sends with.
bool fill_config(const sn_context& ctx, qev_xdp_config& cfg) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (ctx.main_sock < 0 || getsockname(ctx.main_sock, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        a.sin_family != AF_INET)
        return false;
    cfg.addr = a.sin_addr.s_addr;
    cfg.port = a.sin_port;
    int ttl = 64;
    len = sizeof ttl;
    getsockopt(ctx.main_sock, IPPROTO_IP, IP_TTL, &ttl, &len);
    cfg.ip_ttl = static_cast<uint8_t>(ttl);
    int pmtu = IP_PMTUDISC_WANT;
    len = sizeof pmtu;
    getsockopt(ctx.main_sock, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, &len);
    cfg.dont_fragment = pmtu != IP_PMTUDISC_DONT ? 1 : 0;
    return true;
}

// Every community and edge the tables hold, once, before the first frame.
void feed_all(sn_context& ctx, xdp_feed& f) {
    for (community_entry& c : ctx.communities) {
        const rv_community* view = c.edges.hooks().view;
        if (!view) continue;
        xdp_feed_community(f, *view);
        for (const peer_entry& e : c.edges) xdp_feed_edge(f, *view, e.mac, e.sockaddr);
    }
}

// The kernel's route look-up from XDP answers only where the interface
// forwards IPv4; elsewhere every frame would go up to user space.
void warn_without_forwarding(const std::string& name) {
    const std::string path = "/proc/sys/net/ipv4/conf/" + name + "/forwarding";
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return;
    const int c = std::fgetc(f);
    std::fclose(f);
    if (c == '0')
        qlog(LOG_WARNING,
             "xdp: IPv4 forwarding is off on %s: the kernel's route look-up refuses there and every frame goes up to "
             "user space (net.ipv4.conf.%s.forwarding=1 turns it on)",
             name.c_str(), name.c_str());
}

bool attach_one(xdp_runtime& rt, const std::string& name) {
    const unsigned ifindex = if_nametoindex(name.c_str());
    if (ifindex == 0) {
        qlog(LOG_ERROR, "xdp: no interface %s: relaying in user space there", name.c_str());
        return false;
    }
    bpf_link* link = bpf_program__attach_xdp(rt.skel->progs.qev_xdp_relay, static_cast<int>(ifindex));
    if (!link) {
        qlog(LOG_ERROR, "xdp: failed to attach to %s: %s", name.c_str(), std::strerror(errno));
        return false;
    }
    rt.links.push_back(link);
    rt.names.push_back(name);
    warn_without_forwarding(name);
    LIBBPF_OPTS(bpf_xdp_query_opts, q);
    if (bpf_xdp_query(static_cast<int>(ifindex), 0, &q) == 0 && q.attach_mode == XDP_ATTACHED_SKB)
        qlog(LOG_WARNING, "xdp: %s allows only generic mode: attached there, without the native speed", name.c_str());
    else
        qlog(LOG_NORMAL, "xdp: attached to %s in native mode", name.c_str());
    return true;
}

int quiet_libbpf(enum libbpf_print_level level, const char* fmt, va_list args) {
    if (level == LIBBPF_DEBUG) return 0;
    char line[512];
    std::vsnprintf(line, sizeof line, fmt, args);
    qlog(LOG_DEBUG, "libbpf: %s", line);
    return 0;
}

// The driver's count of XDP_TX frames it failed to send, from its ethtool
// statistics; 0 where it keeps none.
uint64_t driver_tx_errors(const std::string& name) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    uint64_t found = 0;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    // The set's header and the one count asked for behind it.
    alignas(8) uint8_t sset_buf[sizeof(ethtool_sset_info) + sizeof(uint32_t)] = {};
    auto* sset = reinterpret_cast<ethtool_sset_info*>(sset_buf);
    sset->cmd = ETHTOOL_GSSET_INFO;
    sset->sset_mask = 1ULL << ETH_SS_STATS;
    ifr.ifr_data = reinterpret_cast<char*>(sset);
    uint32_t n = 0;
    if (ioctl(fd, SIOCETHTOOL, &ifr) == 0 && sset->sset_mask)
        std::memcpy(&n, sset_buf + sizeof(ethtool_sset_info), sizeof n);
    if (n > 0 && n < 4096) {
        std::vector<uint8_t> strings(sizeof(ethtool_gstrings) + n * ETH_GSTRING_LEN);
        auto* gs = reinterpret_cast<ethtool_gstrings*>(strings.data());
        gs->cmd = ETHTOOL_GSTRINGS;
        gs->string_set = ETH_SS_STATS;
        gs->len = n;
        ifr.ifr_data = reinterpret_cast<char*>(gs);
        std::vector<uint8_t> stats(sizeof(ethtool_stats) + n * sizeof(uint64_t));
        auto* st = reinterpret_cast<ethtool_stats*>(stats.data());
        st->cmd = ETHTOOL_GSTATS;
        st->n_stats = n;
        if (ioctl(fd, SIOCETHTOOL, &ifr) == 0) {
            ifr.ifr_data = reinterpret_cast<char*>(st);
            if (ioctl(fd, SIOCETHTOOL, &ifr) == 0)
                for (uint32_t i = 0; i < n; ++i) {
                    const char* s = reinterpret_cast<const char*>(gs->data + i * ETH_GSTRING_LEN);
                    if (std::strstr(s, "xdp_tx_err")) found += st->data[i];
                }
        }
    }
    close(fd);
    return found;
}

}  // namespace

bool xdp_built() { return true; }

bool xdp_start(sn_context& ctx) {
    if (ctx.xdp_interfaces.empty()) return false;
    libbpf_set_print(quiet_libbpf);
    qev_xdp_config cfg{};
    if (!fill_config(ctx, cfg)) {
        qlog(LOG_ERROR, "xdp: the fast path needs an IPv4 main socket: relaying in user space");
        return false;
    }
    auto* rt = new (std::nothrow) xdp_runtime();
    if (!rt) return false;
    module_state<xdp_runtime> owned(rt, free_runtime);
    rt->skel = qev_xdp_bpf__open_and_load();
    if (!rt->skel) {
        qlog(LOG_ERROR, "xdp: failed to load the program: %s: relaying in user space", std::strerror(errno));
        return false;
    }
    const uint32_t zero = 0;
    if (bpf_map_update_elem(bpf_map__fd(rt->skel->maps.qev_config), &zero, &cfg, BPF_ANY) != 0) {
        qlog(LOG_ERROR, "xdp: failed to configure the program: %s: relaying in user space", std::strerror(errno));
        return false;
    }
    rt->feed.ops = xdp_map_ops{rt, put_community, drop_community, put_edge, drop_edge, get_edge};
    // The maps are full before the program sees a frame, and fed from now on.
    feed_all(ctx, rt->feed);
    if (ctx.view.writer) ctx.view.writer->xdp = &rt->feed;
    std::string list = ctx.xdp_interfaces;
    std::size_t at = 0;
    while (at <= list.size()) {
        std::size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        if (comma > at) attach_one(*rt, list.substr(at, comma - at));
        at = comma + 1;
    }
    if (rt->links.empty()) {
        if (ctx.view.writer) ctx.view.writer->xdp = nullptr;
        return false;
    }
    ctx.xdp = std::move(owned);
    return true;
}

void xdp_stop(sn_context& ctx) {
    if (ctx.view.writer) ctx.view.writer->xdp = nullptr;
    ctx.xdp.reset();
}

void xdp_read_totals(const sn_context& ctx, xdp_totals& out) {
    out = xdp_totals{};
    const xdp_runtime* rt = ctx.xdp.get();
    if (!rt) return;
    out.active = true;
    out.write_errors = rt->feed.write_errors;
    out.mismatches = rt->feed.mismatches;
    const int fd = bpf_map__fd(rt->skel->maps.qev_counters);
    const int cpus = libbpf_num_possible_cpus();
    if (cpus > 0) {
        std::vector<uint64_t> per(static_cast<std::size_t>(cpus));
        for (uint32_t slot = 0; slot < QEV_XDP_COUNTERS; ++slot)
            if (bpf_map_lookup_elem(fd, &slot, per.data()) == 0)
                for (uint64_t v : per) out.counters[slot] += v;
    }
    for (const std::string& n : rt->names) out.tx_errors += driver_tx_errors(n);
}

void xdp_pass(sn_context& ctx, int64_t now) {
    xdp_runtime* rt = ctx.xdp.get();
    if (!rt || now == rt->read_at) return;
    rt->read_at = now;
    xdp_read_totals(ctx, rt->shown);
    const uint64_t relayed = rt->shown.counters[QEV_XDP_RELAYED];
    if (relayed != rt->relayed_seen) {
        rt->relayed_seen = relayed;
        rt->last_fwd = now;
    }
}

const xdp_totals& xdp_shown(const sn_context& ctx) {
    static const xdp_totals none{};
    return ctx.xdp ? ctx.xdp->shown : none;
}

void xdp_add_counters(const sn_context& ctx, sn_counters& total) {
    const xdp_runtime* rt = ctx.xdp.get();
    if (!rt) return;
    const uint64_t relayed = rt->shown.counters[QEV_XDP_RELAYED];
    total.fwd += static_cast<uint32_t>(relayed);
    total.relayed[static_cast<std::size_t>(relayed::frame_unicast)] += relayed;
    if (rt->last_fwd > total.last_fwd) total.last_fwd = rt->last_fwd;
}

#else

struct xdp_runtime {};

void xdp_pass(sn_context&, int64_t) {}

const xdp_totals& xdp_shown(const sn_context&) {
    static const xdp_totals none{};
    return none;
}

void xdp_add_counters(const sn_context&, sn_counters&) {}

bool xdp_built() { return false; }

bool xdp_start(sn_context& ctx) {
    if (ctx.xdp_interfaces.empty()) return false;
    qlog(LOG_ERROR, "xdp: this build has no kernel fast path (built without clang and libbpf): relaying in user space");
    return false;
}

void xdp_stop(sn_context& ctx) { ctx.xdp.reset(); }

void xdp_read_totals(const sn_context&, xdp_totals& out) { out = xdp_totals{}; }

#endif

const char* xdp_counter_name(unsigned slot) {
    static const char* const names[] = {
        "relayed",       "relayed_bytes",  "pass_not_ipv4",      "pass_ip_options", "pass_fragment",
        "pass_not_ours", "pass_short",     "pass_not_plain",     "pass_not_packet", "pass_from_supernode",
        "pass_ttl",      "pass_community", "pass_sender",        "pass_destination", "pass_no_route",
        "pass_mtu",      "pass_headroom",  "pass_no_neighbour",
    };
    static_assert(sizeof names / sizeof names[0] == QEV_XDP_COUNTERS, "one name per counter");
    return slot < QEV_XDP_COUNTERS ? names[slot] : "";
}
