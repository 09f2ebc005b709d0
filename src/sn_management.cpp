// The management port as the supernode serves it: a text console for a human
// with a datagram tool, and the JSON commands for programs.
#include "qev/sn_management.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qev/community_list.h"
#include "qev/forward_news.h"
#include "qev/forward_pacing.h"
#include "qev/log.h"
#include "qev/main_loop.h"
#include "qev/relay_worker.h"
#include "qev/remote_edges.h"
#include "qev/worker_loop.h"
#include "qev/management_replies.h"
#include "qev/wire_types.h"
#include "qev/xdp.h"
#include "../bpf/xdp_maps.h"

namespace {

// Answers datagrams that arrive on the management socket. process_mgmt copies the payload into
// terminated text and picks by its first characters: console help, a reload, a JSON command, or
// the status table for everything else. JSON requests pass through mgmt_dispatch and the
// sn_mgmt_commands table to a handler, which replies in rows written through the buffer it is
// given. Console output is put together in stack buffers with appendf and leaves through
// sendto_mgmt, which counts failed sends in ctx.counters.errors.
constexpr std::size_t RULE_WIDTH = 104;

// What the management port shows of the counters: the control thread's and
// every running worker's together.
sn_counters counters_shown(const sn_context& ctx) {
    const worker_pool* pool = ctx.threads.pool;
    sn_counters k = counters_total(ctx.counters, pool ? pool->workers : nullptr, pool ? pool->count : 0);
    // What the kernel's fast path relayed, relayed all the same.
    xdp_add_counters(ctx, k);
    return k;
}

const char STATUS_HEADER[] =
    " ### | TAP                 | MAC               | EDGE                      | HINT            | LAST SEEN\n";

// Names and descriptions are fixed-size fields that the network fills; a
// full field has no terminator, so they are always read through a copy.
struct name_text {
    char s[COMMUNITY_NAME_SIZE + 1];
    explicit name_text(const community_entry& c) {
        std::size_t n = strnlen(c.community.data(), COMMUNITY_NAME_SIZE);
        std::memcpy(s, c.community.data(), n);
        s[n] = '\0';
    }
};

struct desc_text {
    char s[DESC_SIZE + 1];
    explicit desc_text(const peer_entry& e) {
        std::size_t n = strnlen(e.desc.data(), DESC_SIZE);
        std::memcpy(s, e.desc.data(), n);
        s[n] = '\0';
    }
};

// Appends formatted text at buf + len without ever passing size; returns
// the new length.
std::size_t appendf(char* buf, std::size_t size, std::size_t len, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
std::size_t appendf(char* buf, std::size_t size, std::size_t len, const char* format, ...) {
    // No room for even one more character, so the text stays as it is.
    if (len + 1 >= size) return len;
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf + len, size - len, format, ap);
    va_end(ap);
    if (n < 0) return len;
    len += static_cast<std::size_t>(n);
    // vsnprintf returns the length it wanted, not what it wrote. With size 10 and len 6, an
    // 8-character text gives 14, which is brought back to 9, the position of the terminator.
    return len < size ? len : size - 1;
}

// Needs len below size on entry, as the terminator is written in any case. A short buffer gets a
// shorter rule, perhaps without its newline.
std::size_t append_rule(char* buf, std::size_t size, std::size_t len, char c) {
    for (std::size_t i = 0; i < RULE_WIDTH && len + 1 < size; ++i) buf[len++] = c;
    if (len + 1 < size) buf[len++] = '\n';
    buf[len] = '\0';
    return len;
}

void send_console(sn_context& ctx, const struct sockaddr* sender, socklen_t sender_len, const char* text) {
    sendto_mgmt(ctx, sender, sender_len, text, std::strlen(text));
}

// The reply address of a request, bounded to what it holds.
const struct sockaddr* reply_to(const mgmt_request& req) {
    return reinterpret_cast<const struct sockaddr*>(&req.sender_sock);
}

void send_console_part(mgmt_reply& r, const char* text, std::size_t len) {
    sendto_mgmt(*r.req.ctx, reply_to(r.req), r.req.sock_len, text, len);
    if (r.req.replies) mgmt_charge_row(*r.req.replies);
}

// The status table, in slices: the header goes with the first community's
// title, a single rule before every further title, an edge row per
// datagram, and last the double rule with the statistics.
void status_title(mgmt_reply& r, const community_entry& c) {
    char buf[MAX_DATAGRAM];
    std::size_t len;
    if (r.communities_sent == 0) {
        len = appendf(buf, sizeof buf, 0, "%s", STATUS_HEADER);
        len = append_rule(buf, sizeof buf, len, '=');
    } else {
        len = append_rule(buf, sizeof buf, 0, '-');
    }
    len += format_status_title(buf + len, sizeof buf - len, c);
    send_console_part(r, buf, len);
}

void status_edge(mgmt_reply& r, const community_entry&, const peer_entry& e, unsigned number) {
    char buf[MAX_DATAGRAM];
    const std::size_t len = format_status_edge_row(buf, sizeof buf, number, e, *r.req.ctx, r.now);
    send_console_part(r, buf, len);
}

void status_end(mgmt_reply& r) {
    char buf[MAX_DATAGRAM];
    std::size_t len;
    // Without any community the header goes out on its own.
    if (r.communities_sent == 0) {
        len = appendf(buf, sizeof buf, 0, "%s", STATUS_HEADER);
        len = append_rule(buf, sizeof buf, len, '=');
        send_console_part(r, buf, len);
    }
    len = append_rule(buf, sizeof buf, 0, '=');
    len += format_status_statistics(buf + len, sizeof buf - len, *r.req.ctx, r.now);
    send_console_part(r, buf, len);
}

const mgmt_walk_rows status_rows = {status_title, status_edge, status_end};

// The console's answer to a request refused for load.
void send_console_busy(sn_context& ctx, const mgmt_request& req) {
    send_console(ctx, reply_to(req), req.sock_len, MGMT_CONSOLE_BUSY);
}

void reload_console(sn_context& ctx, const struct sockaddr* sender, socklen_t sender_len) {
    // The line is logged only for a list that is there to be read.
    if (!ctx.community_list_path.empty()) qlog(LOG_NORMAL, "'reload_communities' command");
    char reply[128];
    // RELOAD_NO_FILE has its own text, 0 answers "OK." and every other result is reported as a
    // failure.
    const int result = reload_community_list(ctx);
    std::snprintf(reply, sizeof reply, "%s\n",
                  result == RELOAD_NO_FILE ? RELOAD_NO_FILE_TEXT : result == 0 ? "OK." : RELOAD_FAILED_TEXT);
    send_console(ctx, sender, sender_len, reply);
}

// ---- JSON commands ----

struct tag_text {
    // Sized for the longest escaped form of a full tag. The tag comes from the request, and
    // escaping keeps a quote in it from ending the JSON string.
    char s[json_escaped_size(MGMT_TAG_SIZE)];
    explicit tag_text(const mgmt_request& req) { json_escape(s, sizeof s, req.mgmt_tag, MGMT_TAG_SIZE); }
};

// The temporary tag_text lives until the end of the full expression, so its text is still valid
// while the row is formatted.
void value_row(mgmt_request& req, char* buf, const char* key, unsigned value) {
    mgmt_send_rowf(req, buf, "{\"_tag\":\"%s\",\"_type\":\"%s\",\"%s\":%u}\n", tag_text(req).s, "row", key,
                   value);
}

int cmd_unimplemented(mgmt_request& req, char* buf) {
    mgmt_error_reply(req, buf, "unimplemented");
    return 0;
}

// A read only reports the flag. A write clears it and asks the main loop to stop before the reply
// is made, so the reply already shows 0; a missing flag is reported as 0 too.
int cmd_stop(mgmt_request& req, char* buf) {
    if (req.mgmt_type == MGMT_TYPE_WRITE) {
        if (req.keep_running) req.keep_running->store(0);
        request_stop(*req.ctx);
    }
    value_row(req, buf, "keep_running", req.keep_running ? static_cast<unsigned>(req.keep_running->load()) : 0u);
    return 0;
}

int cmd_verbose(mgmt_request& req, char* buf) {
    // Base 0 lets the prefix choose the number system: "16", "0x10" and "020" all set 16, and text
    // that is no number sets 0. A write without an argument leaves the level alone and just
    // reports it.
    if (req.mgmt_type == MGMT_TYPE_WRITE && req.mgmt_args)
        traceLevel = static_cast<int>(std::strtoul(req.mgmt_args, nullptr, 0));
    value_row(req, buf, "traceLevel", static_cast<unsigned>(traceLevel.load()));
    return 0;
}

int cmd_reload(mgmt_request& req, char* buf) {
    // Refused before anything is reloaded, so a read has no side effect.
    if (req.mgmt_type != MGMT_TYPE_WRITE) {
        mgmt_error_reply(req, buf, "writeonly");
        return 0;
    }
    // A missing list is an error reply, but any other result goes into the "ok" row as it is.
    // Clients must check the value: 0 is success, and the row alone does not mean that.
    const int result = reload_community_list(*req.ctx);
    if (result == RELOAD_NO_FILE)
        mgmt_error_reply(req, buf, "nofile");
    else
        value_row(req, buf, "ok", static_cast<unsigned>(result));
    return 0;
}

// The name as a JSON string value: "-/-" for the federation.
struct json_name {
    char s[json_escaped_size(COMMUNITY_NAME_SIZE)];
    // The federation's name acts as its key, so the placeholder replaces it before any row is
    // built.
    explicit json_name(const community_entry& c) {
        if (c.is_federation)
            std::snprintf(s, sizeof s, "-/-");
        else
            json_escape(s, sizeof s, c.community.data(), COMMUNITY_NAME_SIZE);
    }
};

void community_row(mgmt_reply& r, const community_entry& c) {
    char buf[MAX_DATAGRAM];
    ipv4_text_buf subnet = {0};
    if (c.subnet.net_ip != 0) ipv4_prefix_to_text(subnet, c.subnet.net_ip, c.subnet.net_prefix);
    mgmt_send_rowf(r.req, buf,
                   "{\"_tag\":\"%s\",\"_type\":\"row\",\"community\":\"%s\",\"purgeable\":%i,"
                   "\"is_federation\":%i,\"ip4addr\":\"%s\"}\n",
                   tag_text(r.req).s, json_name(c).s, static_cast<int>(c.purgeable),
                   static_cast<int>(c.is_federation), subnet);
}

void edge_row(mgmt_reply& r, const community_entry& c, const peer_entry& e, unsigned) {
    char buf[MAX_DATAGRAM];
    ipv4_text_buf tap = {0};
    if (e.tunnel_ip.net_ip != 0) ipv4_prefix_to_text(tap, e.tunnel_ip.net_ip, e.tunnel_ip.net_prefix);
    mac_text_buf mac = {0};
    if (!mac_is_zero(e.mac)) mac_to_text(mac, e.mac);
    sock_text_buf sock;
    sock_to_text(sock, &e.sockaddr);
    char sock_json[json_escaped_size(SOCK_TEXT_SIZE)];
    json_escape(sock_json, sizeof sock_json, sock, SOCK_TEXT_SIZE);
    char desc_json[json_escaped_size(DESC_SIZE)];
    json_escape(desc_json, sizeof desc_json, e.desc.data(), DESC_SIZE);
    mgmt_send_rowf(r.req, buf,
                   "{\"_tag\":\"%s\",\"_type\":\"row\",\"community\":\"%s\",\"ip4addr\":\"%s\","
                   "\"purgeable\":%i,\"macaddr\":\"%s\",\"sockaddr\":\"%s\",\"proto\":\"%s\","
                   "\"desc\":\"%s\",\"last_seen\":%li}\n",
                   tag_text(r.req).s, json_name(c).s, tap, static_cast<int>(e.purgeable), mac, sock_json,
                   is_main_socket(*r.req.ctx, e.fd) ? "UDP" : "TCP", desc_json, static_cast<long>(e.last_seen));
}

void json_end(mgmt_reply& r) {
    char buf[MAX_DATAGRAM];
    mgmt_end_reply(r.req, buf);
}

const mgmt_walk_rows community_rows = {community_row, nullptr, json_end};
const mgmt_walk_rows edge_rows = {nullptr, edge_row, json_end};

// Their end rows come with their last slices.
int cmd_communities(mgmt_request& req, char*) {
    mgmt_start_walk(req, community_rows);
    return MGMT_REPLY_OWNS_END;
}

int cmd_edges(mgmt_request& req, char*) {
    mgmt_start_walk(req, edge_rows);
    return MGMT_REPLY_OWNS_END;
}

int cmd_timestamps(mgmt_request& req, char* buf) {
    const sn_counters k = counters_shown(*req.ctx);
    mgmt_send_rowf(req, buf,
                   "{\"_tag\":\"%s\",\"_type\":\"row\",\"start_time\":%lu,\"last_fwd\":%ld,"
                   "\"last_reg_super\":%ld}\n",
                   tag_text(req).s, static_cast<unsigned long>(req.ctx->start_time),
                   static_cast<long>(k.last_fwd), static_cast<long>(k.last_reg_super));
    return 0;
}

int cmd_packetstats(mgmt_request& req, char* buf) {
    const sn_counters k = counters_shown(*req.ctx);
    tag_text tag(req);
    mgmt_send_rowf(req, buf, "{\"_tag\":\"%s\",\"_type\":\"row\",\"type\":\"forward\",\"tx_pkt\":%lu}\n", tag.s,
                   static_cast<unsigned long>(k.fwd));
    mgmt_send_rowf(req, buf, "{\"_tag\":\"%s\",\"_type\":\"row\",\"type\":\"broadcast\",\"tx_pkt\":%lu}\n",
                   tag.s, static_cast<unsigned long>(k.broadcast));
    mgmt_send_rowf(req, buf,
                   "{\"_tag\":\"%s\",\"_type\":\"row\",\"type\":\"reg_super\",\"rx_pkt\":%lu,\"nak\":%lu}\n",
                   tag.s, static_cast<unsigned long>(k.reg_super), static_cast<unsigned long>(k.reg_super_naks));
    mgmt_send_rowf(req, buf, "{\"_tag\":\"%s\",\"_type\":\"row\",\"type\":\"errors\",\"tx_pkt\":%lu}\n", tag.s,
                   static_cast<unsigned long>(k.errors));
    return 0;
}

int cmd_drops(mgmt_request& req, char* buf) {
    tag_text tag(req);
    const sn_counters k = counters_shown(*req.ctx);
    for (std::size_t i = 0; i < DROP_REASON_COUNT; ++i)
        mgmt_send_rowf(req, buf, "{\"_tag\":\"%s\",\"_type\":\"row\",\"reason\":\"%s\",\"count\":%lu}\n",
                       tag.s, drop_reason_name(static_cast<drop_reason>(i)),
                       static_cast<unsigned long>(k.drops[i]));
    return 0;
}

// What tools need to describe this supernode; never the federation's name,
// which is its key.
int cmd_info(mgmt_request& req, char* buf) {
    const sn_context& ctx = *req.ctx;
    char version[json_escaped_size(VERSION_TEXT_SIZE)];
    // The length is bounded by the field size, so the text is read correctly even if it fills the
    // field without a terminator.
    json_escape(version, sizeof version, ctx.version_text.data(), strnlen(ctx.version_text.data(), VERSION_TEXT_SIZE));
    mgmt_send_rowf(req, buf,
                   "{\"_tag\":\"%s\",\"_type\":\"row\",\"version\":\"%s\",\"start_time\":%lu,\"main_port\":%u,"
                   "\"mgmt_port\":%u}\n",
                   tag_text(req).s, version, static_cast<unsigned long>(ctx.start_time),
                   static_cast<unsigned>(ctx.main_port), static_cast<unsigned>(ctx.mgmt_port));
    return 0;
}

// The associations of remote edges by record count: all of them, the bound,
// a supernode's share of it now, how many supernodes made some and the
// most that one of them made; how often one came to name another
// supernode, and how many claims wait for a hold-down's end.
int cmd_remote_edges(mgmt_request& req, char* buf) {
    sn_context& ctx = *req.ctx;
    mgmt_send_rowf(req, buf,
                   "{\"_tag\":\"%s\",\"_type\":\"row\",\"records\":%zu,\"max\":%zu,\"share\":%zu,\"senders\":%zu,"
                   "\"largest\":%zu,\"changes\":%llu,\"pending\":%zu}\n",
                   tag_text(req).s, remote_edge_total(ctx), ctx.limits.max_remote_edges, remote_edge_share(ctx, req.now),
                   ctx.communities.hooks().remote.senders.size(), remote_edges_largest_share(ctx),
                   static_cast<unsigned long long>(ctx.communities.hooks().remote.changes),
                   ctx.communities.hooks().remote.pending.size());
    return 0;
}

// The traffic counters, a row each: the counter's name, the label that
// tells its rows apart where a sum over them means something (nullptr for
// none) with this row's value, and where the count is.
struct traffic_row {
    const char* counter;
    const char* label;
    const char* value;
    relayed index;  // relayed::none: one of the counters of `specified`, or `of_context`'s
    relaxed_counter<uint32_t> sn_counters::*specified;
    uint64_t (*of_context)(const sn_context&) = nullptr;
    bool fast_path = false;  // shown only while the kernel's fast path runs
};

// The purge's slices since start, and the longest of them in microseconds
// (what one pass of the loop waited for the purge at most).
uint64_t purge_slices_run(const sn_context& ctx) { return ctx.purge.slices; }
// What the pacing of forwarded registrations counted (forward_pacing.h).
uint64_t forwards_paced(const sn_context& ctx) { return forward_pacing_counted(ctx).paced; }
uint64_t forwards_unpaced(const sn_context& ctx) { return forward_pacing_counted(ctx).unpaced; }
uint64_t forwards_abandoned(const sn_context& ctx) { return forward_pacing_counted(ctx).abandoned; }
// What forwarding on news counted (forward_news.h).
template <news_cause C>
uint64_t news_copies(const sn_context& ctx) {
    return forward_news_counted(ctx).copies[static_cast<std::size_t>(C)];
}
uint64_t news_repeats_dropped(const sn_context& ctx) { return forward_news_counted(ctx).again_dropped; }
uint64_t interest_held(const sn_context& ctx) { return interest_records(ctx); }
uint64_t purge_longest_slice_us(const sn_context& ctx) {
    return static_cast<uint64_t>(ctx.purge.longest_slice_ns / 1000);
}

// The kernel fast path's counters, as xdp_pass read them last.
template <unsigned SLOT>
uint64_t xdp_counter(const sn_context& ctx) {
    return xdp_shown(ctx).counters[SLOT];
}
uint64_t xdp_tx_errors(const sn_context& ctx) { return xdp_shown(ctx).tx_errors; }
uint64_t xdp_map_mismatches(const sn_context& ctx) { return xdp_shown(ctx).mismatches; }
uint64_t xdp_map_write_errors(const sn_context& ctx) { return xdp_shown(ctx).write_errors; }

constexpr traffic_row TRAFFIC_ROWS[] = {
    {"relayed_frames", "delivery", "unicast", relayed::frame_unicast, nullptr},
    {"relayed_frames", "delivery", "broadcast", relayed::frame_broadcast, nullptr},
    {"relayed_peer_registrations", nullptr, nullptr, relayed::peer_registration, nullptr},
    {"federation_forwards", "cause", "registration", relayed::to_supernode_registration, nullptr},
    {"federation_forwards", "cause", "query", relayed::to_supernode_query, nullptr},
    {"federation_forwards", "cause", "unknown_destination", relayed::to_supernode_unknown, nullptr},
    {"federation_forwards", "cause", "broadcast", relayed::to_supernode_broadcast, nullptr},
    {"federation_forwards", "cause", "remote_edge", relayed::to_supernode_remote_edge, nullptr},
    {"registrations_received", nullptr, nullptr, relayed::none, &sn_counters::reg_super},
    {"registration_naks", nullptr, nullptr, relayed::none, &sn_counters::reg_super_naks},
    {"send_errors", nullptr, nullptr, relayed::none, &sn_counters::errors},
    {"forwards_waited", nullptr, nullptr, relayed::none, nullptr, forwards_paced},
    {"forwards_unpaced", nullptr, nullptr, relayed::none, nullptr, forwards_unpaced},
    {"forwards_abandoned", nullptr, nullptr, relayed::none, nullptr, forwards_abandoned},
    {"purge_slices", nullptr, nullptr, relayed::none, nullptr, purge_slices_run},
    {"purge_longest_slice_us", nullptr, nullptr, relayed::none, nullptr, purge_longest_slice_us},
    {"registration_forwards", "cause", "every", relayed::none, nullptr, news_copies<news_cause::every>},
    {"registration_forwards", "cause", "new_edge", relayed::none, nullptr, news_copies<news_cause::new_edge>},
    {"registration_forwards", "cause", "new_edge_again", relayed::none, nullptr, news_copies<news_cause::again>},
    {"registration_forwards", "cause", "interest", relayed::none, nullptr, news_copies<news_cause::interest>},
    {"registration_forwards", "cause", "new_interest", relayed::none, nullptr,
     news_copies<news_cause::interest_new>},
    {"news_repeats_dropped", nullptr, nullptr, relayed::none, nullptr, news_repeats_dropped},
    {"interest_records", nullptr, nullptr, relayed::none, nullptr, interest_held},
    {"xdp_relayed_frames", nullptr, nullptr, relayed::none, nullptr, xdp_counter<QEV_XDP_RELAYED>, true},
    {"xdp_passed", "reason", "not_ipv4", relayed::none, nullptr, xdp_counter<QEV_XDP_PASS_NOT_IPV4>, true},
    {"xdp_passed", "reason", "ip_options", relayed::none, nullptr, xdp_counter<QEV_XDP_PASS_IP_OPTIONS>, true},
    {"xdp_passed", "reason", "fragment", relayed::none, nullptr, xdp_counter<QEV_XDP_PASS_FRAGMENT>, true},
    {"xdp_passed", "reason", "not_ours", relayed::none, nullptr, xdp_counter<QEV_XDP_PASS_NOT_OURS>, true},
    {"xdp_passed", "reason", "short", relayed::none, nullptr, xdp_counter<QEV_XDP_PASS_SHORT>, true},
    {"xdp_passed", "reason", "not_plain", relayed::none, nullptr, xdp_counter<QEV_XDP_PASS_NOT_PLAIN>, true},
    {"xdp_passed", "reason", "not_packet", relayed::none, nullptr, xdp_counter<QEV_XDP_PASS_NOT_PACKET>, true},
    {"xdp_passed", "reason", "from_supernode", relayed::none, nullptr, xdp_counter<QEV_XDP_PASS_FROM_SUPERNODE>, true},
    {"xdp_passed", "reason", "ttl", relayed::none, nullptr, xdp_counter<QEV_XDP_PASS_TTL>, true},
    {"xdp_passed", "reason", "community", relayed::none, nullptr, xdp_counter<QEV_XDP_PASS_COMMUNITY>, true},
    {"xdp_passed", "reason", "sender", relayed::none, nullptr, xdp_counter<QEV_XDP_PASS_SENDER>, true},
    {"xdp_passed", "reason", "destination", relayed::none, nullptr, xdp_counter<QEV_XDP_PASS_DESTINATION>, true},
    {"xdp_passed", "reason", "no_route", relayed::none, nullptr, xdp_counter<QEV_XDP_PASS_NO_ROUTE>, true},
    {"xdp_passed", "reason", "mtu", relayed::none, nullptr, xdp_counter<QEV_XDP_PASS_MTU>, true},
    {"xdp_passed", "reason", "headroom", relayed::none, nullptr, xdp_counter<QEV_XDP_PASS_HEADROOM>, true},
    {"xdp_passed", "reason", "no_neighbour", relayed::none, nullptr, xdp_counter<QEV_XDP_PASS_NO_NEIGHBOUR>, true},
    {"xdp_tx_errors", nullptr, nullptr, relayed::none, nullptr, xdp_tx_errors, true},
    {"xdp_map_mismatches", nullptr, nullptr, relayed::none, nullptr, xdp_map_mismatches, true},
    {"xdp_map_write_errors", nullptr, nullptr, relayed::none, nullptr, xdp_map_write_errors, true},
};

int cmd_traffic(mgmt_request& req, char* buf) {
    const sn_counters k = counters_shown(*req.ctx);
    tag_text tag(req);
    const bool fast_path = xdp_shown(*req.ctx).active;
    for (const traffic_row& row : TRAFFIC_ROWS) {
        if (row.fast_path && !fast_path) continue;
        const unsigned long long count = row.of_context ? row.of_context(*req.ctx)
                                         : row.specified ? k.*row.specified
                                                         : k.relayed[static_cast<std::size_t>(row.index)];
        if (row.label)
            mgmt_send_rowf(req, buf,
                           "{\"_tag\":\"%s\",\"_type\":\"row\",\"counter\":\"%s\",\"%s\":\"%s\",\"count\":%llu}\n",
                           tag.s, row.counter, row.label, row.value, count);
        else
            mgmt_send_rowf(req, buf, "{\"_tag\":\"%s\",\"_type\":\"row\",\"counter\":\"%s\",\"count\":%llu}\n",
                           tag.s, row.counter, count);
    }
    return 0;
}

// Declared ahead because the command table names this handler and the handler itself walks the
// table.
int cmd_help(mgmt_request& req, char* buf);

}  // namespace

const mgmt_command sn_mgmt_commands[] = {
    {0, "supernodes", "Reserved for edge", cmd_unimplemented},
    {MGMT_FLAG_WRITE, "stop", "Gracefully exit edge", cmd_stop},
    {MGMT_FLAG_WRITE, "verbose", "Manage verbosity level", cmd_verbose},
    {MGMT_FLAG_WRITE, "reload_communities", "Reloads communities and user's public keys", cmd_reload},
    {MGMT_FLAG_SLICED, "communities", "List current communities", cmd_communities},
    {MGMT_FLAG_SLICED, "edges", "List current edges/peers", cmd_edges},
    {0, "timestamps", "Event timestamps", cmd_timestamps},
    {0, "packetstats", "Traffic statistics", cmd_packetstats},
    {MGMT_FLAG_WRITE, "help", "Show JSON commands", cmd_help},
    {0, "drops", "Dropped datagrams by reason", cmd_drops},
    {0, "info", "Version, start time and ports", cmd_info},
    {0, "remote_edges", "Associations of edges behind other supernodes", cmd_remote_edges},
    {0, "traffic", "Datagrams relayed, forwarded and received, one counter each", cmd_traffic},
};
// Derived from the array, so it follows when rows are added or removed.
const std::size_t sn_mgmt_command_count = sizeof sn_mgmt_commands / sizeof sn_mgmt_commands[0];

namespace {
int cmd_help(mgmt_request& req, char* buf) {
    tag_text tag(req);
    for (std::size_t i = 0; i < sn_mgmt_command_count; ++i) {
        // Both buffers can hold the escaped form of MGMT_REQUEST_MAX characters, the same limit
        // that is passed to json_escape.
        char cmd[json_escaped_size(MGMT_REQUEST_MAX)];
        char help[json_escaped_size(MGMT_REQUEST_MAX)];
        json_escape(cmd, sizeof cmd, sn_mgmt_commands[i].mgmt_cmd, MGMT_REQUEST_MAX);
        json_escape(help, sizeof help, sn_mgmt_commands[i].mgmt_help_text, MGMT_REQUEST_MAX);
        mgmt_send_rowf(req, buf, "{\"_tag\":\"%s\",\"_type\":\"row\",\"cmd\":\"%s\",\"help\":\"%s\"}\n", tag.s,
                       cmd, help);
    }
    return 0;
}
}  // namespace

void mgmt_dispatch(mgmt_request& req, const char* text) {
    mgmt_dispatch(req, text, sn_mgmt_commands, sn_mgmt_command_count);
}

std::size_t format_status_title(char* buf, std::size_t size, const community_entry& c) {
    // Federation is tested first, so its purgeable flag, 0 by default, does not turn it into a
    // fixed name community.
    const char* kind = c.is_federation ? "FEDERATION" : c.purgeable ? "COMMUNITY" : "FIXED NAME COMMUNITY";
    name_text name(c);
    return appendf(buf, size, 0, "%s '%s'\n", kind, c.is_federation ? "-/-" : name.s);
}

std::size_t format_status_edge_row(char* buf, std::size_t size, unsigned number, const peer_entry& e,
                                   const sn_context& ctx, int64_t now) {
    // The column shows the tunnel address if there is one, "-l" for an edge without an address
    // that may not be purged, and otherwise stays blank.
    ipv4_text_buf tap = {0};
    if (e.tunnel_ip.net_ip != 0)
        ipv4_prefix_to_text(tap, e.tunnel_ip.net_ip, e.tunnel_ip.net_prefix);
    else if (!e.purgeable)
        std::snprintf(tap, sizeof tap, "-l");
    mac_text_buf mac = {0};
    if (!mac_is_zero(e.mac)) mac_to_text(mac, e.mac);
    sock_text_buf sock;
    sock_to_text(sock, &e.sockaddr);
    char last_seen[24] = {0};
    // Shown as an age in seconds: last seen at 940 with now at 1000 gives 60. A time of 0 leaves
    // the column blank.
    if (e.last_seen != 0) std::snprintf(last_seen, sizeof last_seen, "%9u", static_cast<unsigned>(now - e.last_seen));
    desc_text desc(e);
    // Widths match the columns of STATUS_HEADER and have to change together with it. They are
    // minimums, so a longer socket text pushes the rest of its row to the right.
    return appendf(buf, size, 0, "%4u | %-19s | %-17s | %-21s %-3s | %-15s | %9s\n", number, tap, mac, sock,
                   is_main_socket(ctx, e.fd) ? "" : "TCP", desc.s, last_seen);
}

std::size_t format_status_statistics(char* buf, std::size_t size, const sn_context& ctx, int64_t now) {
    unsigned edges = 0;
    for (const community_entry& c : ctx.communities) edges += static_cast<unsigned>(c.edges.size());
    const sn_counters k = counters_shown(ctx);
    std::size_t len = 0;
    len = appendf(buf, size, len, "uptime %lu | ", static_cast<unsigned long>(now - ctx.start_time));
    len = appendf(buf, size, len, "edges %u | ", edges);
    len = appendf(buf, size, len, "reg_sup %u | ", static_cast<unsigned>(k.reg_super));
    len = appendf(buf, size, len, "reg_nak %u | ", static_cast<unsigned>(k.reg_super_naks));
    len = appendf(buf, size, len, "errors %u \n", static_cast<unsigned>(k.errors));
    len = appendf(buf, size, len, "fwd %u | ", static_cast<unsigned>(k.fwd));
    len = appendf(buf, size, len, "broadcast %u | ", static_cast<unsigned>(k.broadcast));
    len = appendf(buf, size, len, "cur_cmnts %u\n", static_cast<unsigned>(ctx.communities.size()));
    len = appendf(buf, size, len, "last_fwd  %lu sec ago | ", static_cast<unsigned long>(now - k.last_fwd));
    len = appendf(buf, size, len, "last reg  %lu sec ago\n\n", static_cast<unsigned long>(now - k.last_reg_super));
    return len;
}

long sendto_mgmt(sn_context& ctx, const struct sockaddr* sender, socklen_t sender_len, const char* msg,
                 std::size_t len) {
    ssize_t sent = ::sendto(ctx.management_sock, msg, len, 0, sender, sender_len);
    if (sent <= 0) {
        int err = errno;
        ++ctx.counters.errors;
        qlog_limited(LOG_ERROR, "sendto_mgmt : sendto failed. %s", std::strerror(err));
    }
    return static_cast<long>(sent);
}

const mgmt_loop_hooks sn_mgmt_loop_hooks = {process_mgmt, mgmt_begin_pass, mgmt_continue_replies};

int process_mgmt(sn_context& ctx, const struct sockaddr* sender, socklen_t sender_len, const uint8_t* data,
                 std::size_t len, int64_t now) {
    qlog(LOG_DEBUG, "process_mgmt");

    mgmt_request req;
    mgmt_request_init(req, ctx, sender, sender_len);
    req.now = now;
    // The reply address as the request saw it, bounded to what we hold.
    const struct sockaddr* to = reply_to(req);
    const socklen_t to_len = req.sock_len;

    char text[MAX_DATAGRAM + 1];
    if (len > MAX_DATAGRAM) len = MAX_DATAGRAM;
    if (len > 0 && data) std::memcpy(text, data, len);
    text[len] = '\0';

    // The console's reload is a write and is never refused for load; its
    // reads (help, the status table) are, like those of the JSON protocol,
    // which the dispatcher bounds itself. Refused, they get one line.
    mgmt_replies& replies = *req.replies;
    if (std::strncmp(text, "help", 4) == 0 || text[0] == '?') {
        if (mgmt_take_request(replies, now, false))
            send_console(ctx, to, to_len, MGMT_CONSOLE_HELP);
        else
            send_console_busy(ctx, req);
    } else if (std::strncmp(text, "reload_communities", 18) == 0) {
        mgmt_take_request(replies, now, true);
        reload_console(ctx, to, to_len);
    } else if (text[0] >= 'a' && text[0] <= 'z' && text[1] == ' ') {
        mgmt_dispatch(req, text);
    } else if (!mgmt_take_request(replies, now, false) || !mgmt_reply_slot_free(replies)) {
        send_console_busy(ctx, req);
    } else {
        mgmt_start_walk(req, status_rows);
    }
    return 0;
}
