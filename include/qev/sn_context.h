// The supernode's run-time state: one sn_context and the records hanging off it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qev/broadcast_bounds.h"
#include "qev/counters.h"
#include "qev/drops.h"
#include "qev/own_addresses.h"
#include "qev/purge_round.h"
#include "qev/refusal_log.h"
#include "qev/regex.h"
#include "qev/block_cipher.h"
#include "qev/sender_memory.h"
#include "qev/fd_store.h"
#include "qev/socket_group.h"
#include "qev/table.h"
#include "qev/max_treap.h"
#include "qev/timestamp.h"
#include "qev/wire_types.h"

constexpr std::size_t COMMUNITY_NAME_SIZE = 20;  // 19 characters and the terminator
constexpr std::size_t DESC_SIZE = 16;
constexpr std::size_t VERSION_TEXT_SIZE = 20;
constexpr std::size_t USER_NAME_SIZE = 16;
constexpr std::size_t SOCKADDR_BUF_SIZE = 128;


constexpr uint16_t DEFAULT_MAIN_PORT = 7654;
constexpr uint16_t DEFAULT_MGMT_PORT = 5645;
// The program's version: what the help banner shows and what version_text
// starts with (-V makes the supernode report another).
constexpr const char* QEV_VERSION_TEXT = "3.0-stable";
constexpr const char* DEFAULT_FEDERATION_NAME = "*Federation";
// The range of the automatic IP address service until -a gives another.
constexpr ipv4_net AUTO_IP_DEFAULT_FIRST{0x0a800000u, 24};  // 10.128.0.0/24
constexpr ipv4_net AUTO_IP_DEFAULT_LAST{0x0affff00u, 24};   // 10.255.255.0/24

// QEV_VERSION_TEXT as version_text holds it: cut to 19 characters, zero-padded.
constexpr std::array<char, VERSION_TEXT_SIZE> default_version_text() {
    std::array<char, VERSION_TEXT_SIZE> text{};
    for (std::size_t i = 0; i + 1 < VERSION_TEXT_SIZE && QEV_VERSION_TEXT[i]; ++i) text[i] = QEV_VERSION_TEXT[i];
    return text;
}

// Bounds on what traffic, hostile or not, can make the supernode hold. The
// defaults keep full tables well under 1 GB (64-bit host, glibc malloc,
// figures from the RecordHeapCost tests):
//   an edge: 208-byte record + 24 of links = one 240-byte chunk; the key
//     and address buckets add 4 to 8 bytes each while a table grows (250.6
//     measured at 100k edges), at most 16 each after it has shrunk: <= 272 B;
//     its record in the relay view (the destination inside: a 128-byte
//     chunk) and its slot in the view's index (<= 32): <= 432 B
//   1,000,000 edges x 432 B                         = 432 MB
//   an on-demand community: 296-byte record + 24 of links = one 336-byte
//     chunk, plus <= 16 B of community buckets: <= 352 B; in the relay
//     view its record, worker slot, index slot and edge index: <= 400 B
//     (its one or two edges are counted with the edges; more bring buckets
//     of their own, counted there too)
//   100,000 communities x 752 B                     =  75 MB
//   1024 supernodes (+ 16 dormant) x 432 B         = 449 KB
//   an association of a remote edge: 80-byte record + 24 of links = one
//     112-byte chunk, plus its buckets and the census: <= 120 B; its view
//     record (a 64-byte chunk) and index slot (<= 40): <= 224 B
//   1,000,000 associations x 224 B                  = 224 MB
//   together                                        <= 732 MB
// Communities from the community list come on top with their key schedules
// and users; the operator decides how many there are.
// Each bound's long option, the values it takes and its line in the long
// help are its row of SETTING_OPTIONS (option_codes.h); its default is its
// initialiser here and nowhere else.
struct sn_limits {
    std::size_t max_communities = 100000;       // communities created on demand
    std::size_t max_edges = 1000000;            // edges of all communities together
    std::size_t max_community_edges = 1000000;  // edges of one community
    std::size_t max_supernodes = 1024;          // federated supernodes in use (and -l ones)
    // Supernodes an ACK lists (at most the 44 an ACK has room for): an ACK
    // that anyone can draw with one registration stays a small multiple of it.
    std::size_t max_ack_supernodes = 8;
    std::size_t max_remote_edges = 1000000;     // associations of edges behind other supernodes
};

// Text that only a few records have, kept out of line so that the others
// pay a pointer for it.
class rare_text {
public:
    rare_text() = default;
    rare_text(const rare_text& o) { *this = o; }
    rare_text& operator=(const rare_text& o) { return *this = o.str(); }
    rare_text& operator=(std::string_view v) {
        assign(v.data(), v.size());
        return *this;
    }
    void assign(const char* s, std::size_t n) {
        if (n == 0)
            text_.reset();
        else
            text_ = std::make_unique<std::string>(s, n);
    }
    bool empty() const { return !text_; }
    const std::string& str() const {
        static const std::string none;
        return text_ ? *text_ : none;
    }
    operator const std::string&() const { return str(); }
    friend bool operator==(const rare_text& a, std::string_view b) { return a.str() == b; }

private:
    std::unique_ptr<std::string> text_;
};

// An edge, or in the federation's table a federated supernode. 208 bytes on
// a 64-bit host, with no padding left: the key and the address with its
// chain link come first, next to the links the table puts before the
// record, so that a lookup that walks a chain touches one cache line per
// record; the cookie sits in the tail padding of host_order, the
// supernode's state bits in the byte after purgeable. With its links in the
// same block a record takes a 240-byte heap chunk, and not one byte is to
// spare in it: anything more takes the next chunk size (256).
struct peer_entry {
    mac_address mac{};
    uint8_t purgeable = 0;
    // Supernode records only (federation.h says what they mean).
    uint8_t dormant : 1 = 0;           // has not answered our cookie yet
    uint8_t awaiting_answer : 1 = 0;   // our last REGISTER_SUPER is not answered
    uint8_t cookie_replaced : 1 = 0;   // a forced refresh replaced an unanswered cookie
    ipv4_net tunnel_ip{};
    // Kept by the edge table's indexes (edge_index.h); nobody else writes them.
    peer_entry* address_next = nullptr;                          // next of its address bucket
    [[no_unique_address]] treap_links<peer_entry> host_order{};  // place among the records sorted by host part
    uint32_t cookie = 0;
    uint64_t walk_seq = 0;  // when it last entered the walk order

    int64_t last_seen = 0;
    int64_t selection_criterion = 0;
    stamp_cell last_time_stamp;
    rare_text host_text;  // supernodes given with -l; empty otherwise
    int fd = -1;
    wire_sock sockaddr{};
    wire_sock announced_sockaddr{};
    auth_token auth{};
    std::array<char, DESC_SIZE> desc{};
};
static_assert(sizeof(void*) != 8 || sizeof(peer_entry) == 208, "a peer record keeps to its 240-byte heap chunk");

// Indexes beside a community's edge table, following it through its hooks:
// records by address, and the records sorted by host part in the order the
// address service established (edge_index.cpp keeps them). Both live in the
// records; what they add to the heap is the address buckets, at most 8 bytes
// per record with an address.
struct edge_host_order {
    static treap_links<peer_entry>& links(peer_entry& e) { return e.host_order; }
    static bool less(const peer_entry& a, const peer_entry& b);
    static uint32_t value(const peer_entry& e) { return e.tunnel_ip.net_ip; }
};
struct edge_address_chain {
    static peer_entry* next(const peer_entry& e) { return e.address_next; }
    static void set_next(peer_entry& e, peer_entry* n) { e.address_next = n; }
    static std::size_t hash(const peer_entry& e) { return of(e.tunnel_ip.net_ip); }
    // Mixed with the process's secret: addresses come from registrations,
    // and a sender who could predict the bucket could fill one chain.
    static std::size_t of(uint32_t addr) { return keyed_hash(&addr, sizeof addr); }
};
struct rv_community;
struct edge_hooks {
    std::size_t* edge_total = nullptr;  // the count of all edges, for a community's table
    rv_community* view = nullptr;       // the relay view this table feeds (relay_view_feed.h); nullptr: none
    uint64_t last_seq = 0;
    max_treap<peer_entry, edge_host_order> sorted;                // a prefix of the walk order
    chain_buckets<peer_entry, edge_address_chain> by_address;  // records with an address

    void linked(peer_entry& e);
    void unlinking(peer_entry& e);
};

// A federation record's generation as associations name it: the low 32 bits
// of its walk sequence (which moves whenever the record enters the table),
// never 0, which names none.
inline uint32_t supernode_generation(const peer_entry& sn) {
    const auto g = static_cast<uint32_t>(sn.walk_seq);
    return g ? g : 1;
}

// An edge of a community that lives behind another supernode: the address
// of that supernode as received (an IPv4 or IPv6 one: what a main socket
// receives from), and the low 32 bits of the walk sequence of its record
// then (its generation: a record purged and made again at that address has
// another, so an association never names a successor; 0: none). last_seen
// is when the supernode it names last confirmed it (set_once: when it was
// made); changed_at when it last came to name a
// supernode; a newer claim by another supernode within the hold-down waits
// in `pending`. set_once: made under --federation-forward all, kept as made.
// 80 bytes: with its links a 112-byte heap chunk.
struct remote_edge_entry {
    mac_address mac{};
    uint8_t has_pending = 0;
    uint8_t set_once = 0;
    int sn_addr_len = 0;
    uint32_t sn_generation = 0;
    std::array<uint8_t, sizeof(sockaddr_in6)> sn_addr{};
    wire_sock pending{};
    int64_t last_seen = 0;
    int64_t changed_at = 0;
};
static_assert(sizeof(void*) != 8 || sizeof(remote_edge_entry) == 80, "an association keeps to its 112-byte chunk");

// An association with a claim waiting: when its hold-down ends, and which
// one, by its community's name (a community may go meanwhile).
struct pending_claim {
    int64_t due = 0;
    std::array<char, COMMUNITY_NAME_SIZE> community{};
    mac_address mac{};
};

// How many associations the messages of one supernode made, by the address
// they came from (as the intake reports a sender).
struct remote_sender {
    wire_sock sender{};
    std::size_t records = 0;
};
struct remote_sender_key {
    std::string_view operator()(const remote_sender& s) const {
        return std::string_view(reinterpret_cast<const char*>(&s.sender), sizeof s.sender);
    }
};
using remote_sender_table = table<remote_sender, remote_sender_key>;

// The associations of all communities together, counted as they enter and
// leave their tables (remote_edges.cpp keeps it), so that their memory is
// known by the number of records: in total and per sending supernode.
struct remote_census {
    std::size_t total = 0;
    remote_sender_table senders;
    // Refusals since the last warning about them, and when the next may be logged.
    uint64_t refused_unreported = 0;
    int64_t next_report = INT64_MIN;
    // The supernodes in use that the share divides by, counted at most once
    // a second (or when the federation's table changes size), not per
    // association: dormant records do not count.
    std::size_t in_use_supernodes = 0;
    std::size_t in_use_counted_of = SIZE_MAX;  // the table's size then
    int64_t in_use_counted_at = INT64_MIN;
    // Associations that came to name another supernode, and the claims
    // waiting for their hold-down to end (remote_edges.cpp).
    uint64_t changes = 0;
    std::vector<pending_claim> pending;  // a heap, the soonest due first
};

// Hooks of a community's association table: a community in the table of
// communities reports its records to the census and to the relay view.
struct remote_edge_hooks {
    remote_census* census = nullptr;
    rv_community* view = nullptr;

    void linked(remote_edge_entry& r);
    void unlinking(remote_edge_entry& r);
};

struct user_entry {
    std::array<uint8_t, 32> public_key{};
    std::array<uint8_t, 32> shared_secret{};
    std::unique_ptr<speck_key_schedule> secret_cipher;
    std::array<char, USER_NAME_SIZE> user_name{};
};

struct community_pattern {
    std::unique_ptr<regex_pattern> pattern;  // nullptr: matches nothing
};

using peer_table = table<peer_entry, bytes_key<&peer_entry::mac>, edge_hooks>;
using remote_edge_table = table<remote_edge_entry, bytes_key<&remote_edge_entry::mac>, remote_edge_hooks>;
using user_table = table<user_entry, bytes_key<&user_entry::public_key>>;

// A community. Ordered by alignment; an on-demand one (no key schedules, no
// users, no remote edges, one or two edges) costs its 304-byte record in a
// 336-byte heap chunk with its links, and a bucket share of the community
// index.
struct community_entry {
    std::array<char, COMMUNITY_NAME_SIZE> community{};
    uint8_t is_federation = 0;
    uint8_t purgeable = 0;
    uint8_t header_mode = HEADER_MODE_UNKNOWN;
    uint8_t counted_on_demand : 1 = 0;  // kept by the community table's hooks
    uint8_t subnet_fixed : 1 = 0;       // the community list gave its sub-network
    std::array<uint8_t, 16> dyn_key{};
    ipv4_net subnet{};  // changed through set_community_subnet once in the table
    std::unique_ptr<speck_key_schedule> hdr_key_static;
    std::unique_ptr<speck_key_schedule> hdr_key_dynamic;
    std::unique_ptr<speck_key_schedule> hdr_iv_key_static;
    std::unique_ptr<speck_key_schedule> hdr_iv_key_dynamic;
    peer_table edges;
    remote_edge_table remote_edges;
    user_table users;
    uint64_t decrypt_hits = 0;
    broadcast_share fan_out_share{};

    // Kept by the community table's hooks (edge_index.cpp); nobody else writes them.
    uint64_t block_seq = 0;
    treap_links<community_entry> block_order{};  // among the sub-networks by start

    const char* name() const { return community.data(); }
};

// The communities' sub-networks by start address, with the largest end
// among those starting at or below any address; and the counts that the
// table bounds need. Only communities other than the federation take part.
struct community_block_order {
    static treap_links<community_entry>& links(community_entry& c) { return c.block_order; }
    static bool less(const community_entry& a, const community_entry& b);
    static uint32_t value(const community_entry& c);
};
struct relay_view_writer;
struct community_hooks {
    relay_view_writer* view = nullptr;  // the relay view the table feeds (relay_view_feed.h); nullptr: none
    std::size_t edge_total = 0;   // edges of all communities but the federation
    std::size_t on_demand = 0;    // communities created by registrations
    remote_census remote;         // associations of all communities
    uint64_t last_seq = 0;
    max_treap<community_entry, community_block_order> blocks;
    // The community a round of the purge has in hand (compared, never
    // followed once lost): its removal is noted, so the round never follows
    // a freed record.
    const community_entry* purge_hand = nullptr;
    bool purge_hand_lost = false;

    void linked(community_entry& c);
    void unlinking(community_entry& c);
};

// Key of a community: its name without the terminator.
struct community_key {
    std::string_view operator()(const community_entry& c) const {
        return std::string_view(c.community.data(), strnlen_name(c.community.data()));
    }
    static std::size_t strnlen_name(const char* s) {
        std::size_t n = 0;
        while (n < COMMUNITY_NAME_SIZE && s[n]) ++n;
        return n;
    }
};
using community_table = table<community_entry, community_key, community_hooks>;

struct resolver_block;

// State that a module above this one keeps in the context: the module
// allocates it and hands over its own release with it, so that this header
// needs no more than the name.
struct xdp_runtime;
template <class T>
using module_state = std::unique_ptr<T, void (*)(T*)>;

struct sender_memory;
struct probe_list;
struct tx_queue;
struct pending_queries;
struct mgmt_replies;
struct fan_out_state;
struct forward_pacer;
struct forward_news;

// The threads that relay: `--workers` (its row of SETTING_OPTIONS gives
// the values it takes), fixed for the life of the process. One worker is
// the main loop on a lone main socket per family, as it always was; more
// bind a socket group of that many per family (socket_group.h).
struct worker_pool;
struct sn_threads {
    std::size_t workers = 1;
    // The workers while they run (worker_loop.h): the control loop starts
    // and stops them; management sums their counters.
    const worker_pool* pool = nullptr;
};


// The main sockets' settings: the receive buffer asked for each one
// (--rcvbuf; 0: the system's default). What arrives while one process of
// the service replaces the next waits there; the kernel caps the request
// at net.core.rmem_max and grants twice what it takes.
struct sn_sockets {
    std::size_t rcvbuf = std::size_t{32} << 20;
};

struct qsbr_domain;

// The relay view (relay_view.h) of a context and the QSBR domain that
// retires its pieces: made by sn_context_init, fed by the tables' hooks and
// the writers that bypass them (relay_view_feed.h).
struct sn_relay_view {
    module_state<qsbr_domain> qsbr{nullptr, nullptr};
    module_state<relay_view_writer> writer{nullptr, nullptr};
};

struct sn_context {
    std::atomic<int>* keep_running = nullptr;
    int64_t start_time = 0;
    std::array<char, VERSION_TEXT_SIZE> version_text = default_version_text();
    sn_counters counters{};
    sn_limits limits{};
    sn_threads threads{};
    mac_address own_mac{};
    bool own_mac_fixed = false;  // -m gave it
    uint32_t bind_ip = 0;
    uint16_t main_port = DEFAULT_MAIN_PORT;
    uint16_t mgmt_port = DEFAULT_MGMT_PORT;
    int main_sock = -1;
    int management_sock = -1;
    // --listen6: a second main socket, IPv6 only, on bind_ip6 and main_port6
    // (0: the main port). Without it nothing of IPv6 is open or used.
    bool listen6 = false;
    std::array<uint8_t, 16> bind_ip6{};
    uint16_t main_port6 = 0;
    int main_sock6 = -1;
    // The main sockets of each family (socket_group.h): worker K serves
    // member K of each; main_sock and main_sock6 are the first of their
    // group, the one that sends what the control thread sends on its own.
    socket_group main_group{};
    socket_group main_group6{};
    sn_sockets sockets{};
    // What the process before this one left in the service manager's store
    // (fd_store.h), until start-up takes it.
    fd_store_inherited inherited;
    ipv4_net auto_ip_first = AUTO_IP_DEFAULT_FIRST;
    ipv4_net auto_ip_last = AUTO_IP_DEFAULT_LAST;
    int restrict_communities = 0;
    std::string community_list_path;  // empty: none
    // --federation-forward: 0 news (the default), 1 all (forward_news.h):
    // registrations are passed on and associations kept as the federation
    // always did (an association is set once, never
    // renewed nor moved, and used until it ages out); false: associations
    // follow a moving edge and one not confirmed lately is not used
    // (remote_edges.h).
    uint8_t federation_forward_all = 0;
    // --snapshot-file: where an orderly stop leaves the state for the next
    // start (state_snapshot.h); empty: nowhere.
    std::string snapshot_path;
    // Set at an orderly stop once a snapshot holds the state: the process
    // may then end without freeing it, which at a large table is most of
    // the time between the old process's last datagram and the new one's
    // first.
    bool state_kept = false;
    // --xdp: the interfaces of the kernel's fast path (xdp.h), comma-separated;
    // empty: none. What runs there while the process serves.
    std::string xdp_interfaces;
    module_state<xdp_runtime> xdp{nullptr, nullptr};
    // Before the communities, which feed it and so must go first.
    sn_relay_view view;
    community_table communities;
    std::vector<community_pattern> name_patterns;
    community_entry* federation = nullptr;
    std::array<uint8_t, 32> own_private_key{};
    auth_token own_auth{};
    uint32_t key_time = 0;
    uint8_t spoofing_check_off = 0;
    // --check-config: start-up ends once options and community list are read.
    bool check_config = false;
    resolver_block* resolver = nullptr;
    uint64_t mgmt_pass_hash = 0;

    // Registrations dropped at the table bounds since the last warning about
    // them, and the time before which no further warning is logged.
    uint64_t cap_drops_unreported = 0;
    int64_t cap_drops_next_report = INT64_MIN;

    // The federation's record lives here until it is entered into
    // `communities` at start-up; afterwards the table owns it.
    std::unique_ptr<community_entry> pending_federation;

    // Trial decryption of encrypted headers: each sender's last community,
    // tried first; a generation bumped wherever community records are
    // removed, which makes every remembered sender stale; how many datagrams
    // the loop had waiting after the one in hand; and the share of a busy
    // loop left to senders of no known community.
    module_state<sender_memory> senders{nullptr, nullptr};
    uint64_t community_generation = 0;
    uint32_t rx_backlog = 0;
    junk_budget junk{};

    // The purge of communities, edges and associations under way, walked a
    // slice a pass of the main loop (purge.h).
    purge_round purge{};

    // The gate of the federation's supernode list (admit_supernode): this
    // supernode's own addresses, which no record may name (filled once the
    // main socket is bound), and which of its refusals get a log line.
    own_addresses own{};
    refusal_log supernode_refusals{};

    // The header keys of every community that may use encrypted headers,
    // packed in table order for the walk, and the generation that makes
    // them stale: bumped wherever a community's header keys or header mode,
    // or the table's order or membership, change. A context used again
    // after sn_context_term has its packed keys released first
    // (trial_decryption_release).
    module_state<probe_list> probes{nullptr, nullptr};
    uint64_t probe_generation = 0;

    // What the handlers send while the main loop drains its socket waits
    // here for one sendmmsg (tx_queue.h); without it, or while it is
    // closed, every send goes out at once.
    module_state<tx_queue> tx{nullptr, nullptr};
    // The QUERY_PEERs we passed on to the federation and whose answer is
    // still due (pending_queries.h): written where a QUERY_PEER is passed
    // on, read and consumed where a PEER_INFO comes back. Once datagrams are
    // handled by several workers, this table must be the one all of them
    // share, since the answer may reach another worker than the query.
    module_state<pending_queries> queries{nullptr, nullptr};
    // Management's long replies under way and its share of the loop
    // (management_replies.h); made by the first request.
    module_state<mgmt_replies> mgmt{nullptr, nullptr};
    // The bounds on broadcast copies, and the per-address counters and the
    // per-frame socket set that enforce them (fan_out.h: one state for the
    // whole supernode, made at the first broadcast).
    broadcast_bounds broadcast{};
    module_state<fan_out_state> fan_out{nullptr, nullptr};
    // The buckets and queues of the registrations passed on to each
    // federated supernode (forward_pacing.h), made at the first forward.
    module_state<forward_pacer> pacing{nullptr, nullptr};
    // The interest in edges and the repeats of news (forward_news.h), made
    // at the first use.
    module_state<forward_news> news{nullptr, nullptr};
    // The main loop's clock in seconds; nullptr: the system's. Injectable so
    // that tests can move time on under load.
    int64_t (*clock_seconds)() = nullptr;
};

// The main socket that sends to an address of the given family (AF_INET,
// AF_INET6); -1 when that family has none.
inline int main_socket_for(const sn_context& ctx, int sa_family) {
    if (sa_family == AF_INET6) return ctx.main_sock6;
    return sa_family == AF_INET ? ctx.main_sock : -1;
}
// Whether fd is one of the main sockets (a UDP peer's socket): with
// several workers, any worker's of either family. Bounded by the group's
// size (SOCKET_GROUP_MAX), whatever the tables hold.
inline bool is_main_socket(const sn_context& ctx, int fd) {
    if (fd == ctx.main_sock || (ctx.main_sock6 >= 0 && fd == ctx.main_sock6)) return true;
    if (fd < 0) return false;
    for (const socket_group* g : {&ctx.main_group, &ctx.main_group6})
        for (std::size_t i = 0; i < g->count; ++i)
            if (g->fds[i] == fd) return true;
    return false;
}

// Counts a datagram of the main port dropped for `reason`.
inline void count_drop(sn_context& ctx, drop_reason reason) {
    ++ctx.counters.drops[static_cast<std::size_t>(reason)];
}

// Releases whatever ctx holds and gives it the defaults, those of its
// members' initialisers above and what no initialiser can give: a random
// MAC address, seed and own token, the built-in management password's hash,
// and the federation's record, named but without header keys and not yet
// among the communities (make_ready_context, federation.h, does both). The
// resolver thread must have been stopped first (resolver_stop).
int sn_context_init(sn_context& ctx);

// Closes the main sockets (their groups with them) and the management
// socket, those that are open.
void sn_context_close_sockets(sn_context& ctx);

// Closes the sockets and releases every record. What other modules run on
// the state is theirs to end first: the resolver thread (resolver_stop) and,
// where management is to hear of each peer, the peers (drop_all_peers).
void sn_context_term(sn_context& ctx);

// Copies at most 19 characters of name into a 20-byte name field, zero-padded.
void set_community_name(std::array<char, COMMUNITY_NAME_SIZE>& field, const char* name);
