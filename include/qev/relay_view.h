// The relay view: what the packet path needs of the tables, published for
// reader threads that take no lock.
//
// One writer (the control thread) changes it; readers (relay workers) look
// things up in it between two quiescent points of the QSBR domain
// (qsbr.h). Nothing a reader can reach is ever changed in place except
// through an atomic: a change builds the new piece beside the old one,
// publishes it with one release store of the pointer that leads to it, and
// retires the old piece through the domain.
//
// Every index here (communities by name, edges and associations by MAC,
// supernodes by address) is the same sharded hash: a directory of 2^depth
// pointers to shards, each shard a small open-addressed array of at most
// RV_SHARD_MAX entries, reached by the low bits of the key's hash.
// Several directory slots may share a shard (extendible hashing): adding or
// removing an entry copies its one shard; a full shard splits into two
// (copying its entries once) and, when it already had a slot of its own,
// the directory doubles first, which copies pointers only. A registration
// thus copies at most one shard's entries, never a community.
//
// An edge's record (rv_edge) is made once, when the edge enters its table,
// and stays the same object until it leaves: it holds the replay cell that
// readers compare-and-swap in place, and its destination behind an atomic
// pointer of its own, so that a new address publishes one small record.
// In the federation's table a record is a supernode, indexed by address
// (several may share the zero MAC until they answer); a supernode that
// changes address is a new record, whose replay cell starts from the old.
//
// Besides the indexes the view publishes what trial decryption walks (the
// probe list), the load figure PONG reports, and per community one slot per
// worker for what each worker counts and spends (decrypt hits, its part of
// the community's broadcast share), each on a cache line of its own.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "qev/block_cipher.h"
#include "qev/broadcast_bounds.h"
#include "qev/header_encryption.h"
#include "qev/qsbr.h"
#include "qev/table.h"
#include "qev/timestamp.h"
#include "qev/wire_types.h"

constexpr uint32_t RV_SHARD_MAX = 48;    // entries in one shard before it splits
constexpr uint32_t RV_SHARD_SLOTS = 64;  // slots of a full shard (a load of 3/4 at most)
constexpr uint32_t RV_DEPTH_MAX = 24;    // directory of 16M slots; beyond, shards fill up to their slots

// ---- the sharded index ----

struct rv_slot {
    uint64_t hash = 0;
    const void* record = nullptr;  // nullptr: free
};

// Immutable once published.
struct rv_shard {
    uint32_t depth = 0;  // the low hash bits that every entry shares with the shard
    uint32_t count = 0;
    uint32_t mask = 0;   // slots - 1
    uint32_t pad_ = 0;
    rv_slot* slots() { return reinterpret_cast<rv_slot*>(this + 1); }
    const rv_slot* slots() const { return reinterpret_cast<const rv_slot*>(this + 1); }
};
static_assert(sizeof(rv_shard) % alignof(rv_slot) == 0);

// The directory's slots change in place (one release store each); the
// directory itself is replaced when it doubles.
struct rv_directory {
    uint32_t depth = 0;
    uint32_t pad_ = 0;
    std::atomic<const rv_shard*>* slots() { return reinterpret_cast<std::atomic<const rv_shard*>*>(this + 1); }
    const std::atomic<const rv_shard*>* slots() const {
        return reinterpret_cast<const std::atomic<const rv_shard*>*>(this + 1);
    }
};

struct rv_index {
    std::atomic<const rv_directory*> directory{nullptr};
    // Written by the writer alone; readers may read it (relaxed) for a bound
    // on a walk.
    std::atomic<std::size_t> size{0};
};

// The key of a record: the writer and readers call it on records found in
// the index; it must not change while the record is indexed.
using rv_key_fn = std::string_view (*)(const void* record);

inline uint64_t rv_hash(std::string_view key) { return keyed_hash(key.data(), key.size()); }

// A reader's lookup: the record of that key, or nullptr.
inline const void* rv_index_find(const rv_index& ix, std::string_view key, rv_key_fn key_of) {
    const rv_directory* dir = ix.directory.load(std::memory_order_acquire);
    if (!dir) return nullptr;
    const uint64_t h = rv_hash(key);
    const rv_shard* s = dir->slots()[h & ((uint64_t{1} << dir->depth) - 1)].load(std::memory_order_acquire);
    const rv_slot* slots = s->slots();
    for (uint32_t i = static_cast<uint32_t>(h >> 40) & s->mask;; i = (i + 1) & s->mask) {
        if (!slots[i].record) return nullptr;
        if (slots[i].hash == h && key_of(slots[i].record) == key) return slots[i].record;
    }
}

// What the writer copied, for the cost tests and the log.
struct rv_costs {
    uint64_t entries_copied = 0;     // shard entries written into new shards
    uint64_t directory_copied = 0;   // slots copied into doubled directories
    uint64_t shards_made = 0;
    uint64_t out_of_memory = 0;      // changes left out for want of memory
};

// ---- the records ----

// An IPv4 or IPv6 socket address as sendto takes it (`sa` and the length
// beside it), in the room of the larger one rather than a whole
// sockaddr_storage: there is one per edge.
union rv_sockaddr {
    sockaddr sa;
    sockaddr_in in4;
    sockaddr_in6 in6;
};

// Where an edge or supernode is sent to: the address ready for sendto, and
// the family whose main socket sends to it. Immutable once published.
struct rv_destination {
    wire_sock sock{};
    wire_sock announced{};  // what the edge registered as its own address (REGISTER_SUPER's sock)
    int fd = -1;           // the record's socket today; a worker sends through its own of that family
    sa_family_t family = AF_UNSPEC;  // AF_UNSPEC: no address to send to
    uint16_t addr_len = 0;
    rv_sockaddr addr{};
};

struct rv_edge {
    mac_address mac{};
    // Supernodes of the federation only, written by the writer: in use (it
    // answered our cookie) and not one of our own bound addresses; and when
    // it was last heard from, for the "recently seen" test of forwards.
    std::atomic<uint8_t> usable{0};
    mutable stamp_cell replay;  // the last accepted stamp: readers compare-and-swap it in place
    std::atomic<const rv_destination*> destination{nullptr};  // `first` until the edge moves
    std::atomic<int64_t> last_seen{0};
    const void* table_record = nullptr;  // the writer's: the table record it mirrors
    rv_destination first{};  // the destination it was made with, in the same block
    // The low 32 bits of the table record's walk sequence when it was made
    // (never 0): what an association of the federation's record checks.
    uint32_t generation = 0;
};
static_assert(sizeof(void*) != 8 || sizeof(rv_edge) == 120, "an edge's view record keeps to its 128-byte chunk");

// An association that the supernode it names has not confirmed for this
// many seconds is not used: frames for its MAC go to every federated
// supernode, as with none (remote_edges.h).
constexpr int64_t ASSOCIATION_UNUSED_AFTER = 60;

// An edge of a community behind another supernode. Immutable but for when
// its supernode last confirmed it. sn_generation 0: kept as the federation
// always kept them, used whatever its age and whatever record is at the
// address; otherwise used only while the federation's record at `sn` has
// that generation and within ASSOCIATION_UNUSED_AFTER of its confirmation.
struct rv_association {
    mac_address mac{};
    socklen_t sn_addr_len = 0;
    rv_sockaddr sn_addr{};
    uint32_t sn_generation = 0;
    std::atomic<int64_t> confirmed{0};
};

// A community's header keys. Immutable; replaced as a whole on a re-key.
struct rv_keys {
    uint8_t has_static = 0;
    uint8_t has_dynamic = 0;
    speck_key_schedule hdr_key_static{};
    speck_key_schedule hdr_iv_key_static{};
    speck_key_schedule hdr_key_dynamic{};
    speck_key_schedule hdr_iv_key_dynamic{};
};

struct relay_view_writer;

// What one worker writes of a community, on a cache line of its own; no
// other worker touches it, the control thread only reads decrypt_hits.
struct alignas(64) rv_worker_slot {
    std::atomic<uint64_t> decrypt_hits{0};  // its worker's: a relaxed load and store
    broadcast_share fan_out_share{};        // its worker's alone
    uint64_t hits_taken = 0;                // the writer's: decrypt_hits when it last took them
};

struct rv_community {
    char name[20] = {};
    uint8_t name_len = 0;
    uint8_t is_federation = 0;
    std::atomic<uint8_t> header_mode{0};
    std::atomic<uint8_t> has_users{0};  // the community list gave it users
    std::atomic<const rv_keys*> keys{nullptr};  // nullptr: no pair at all
    rv_index edges;         // rv_edge by MAC; in the federation by address
    rv_index associations;  // rv_association by MAC
    rv_worker_slot* slots = nullptr;  // one per worker (relay_view::workers), made with the record
    relay_view_writer* writer = nullptr;  // the writer's; set once
    // The writer's: how many table records feed it. A list may name one
    // community twice; both records then share the one view record, which
    // goes only when the last of them leaves.
    uint32_t attached = 0;
    // The writer's: the published probe list that names it, if any, and the
    // list of communities unpublished but still named by it.
    mutable const struct rv_probe_list* named_by = nullptr;
    rv_community* next_detached = nullptr;
};

// Which pairs of its community a probe lane's header key opens.
constexpr uint8_t RV_TRY_DYNAMIC = 1;
constexpr uint8_t RV_TRY_STATIC = 2;

// One lane of the trial-decryption walk beside its packed key.
// `static_before`: a community before this one in the walk has a static
// pair, so a walk that reaches it has tried a static pair (which decides
// whether a registration's trailer hash is taken).
struct rv_probe_lane {
    const rv_community* comm = nullptr;  // nullptr: a lane that fills a group
    uint8_t pairs = 0;
    uint8_t static_before = 0;
};

// Every community that may use encrypted headers, in the table's order (the
// busiest first): one lane per distinct header key of its pairs, the
// dynamic one first, PROBE_LANES lanes to a group of packed keys. Immutable;
// one block, rebuilt whole by the writer when the tables' probe generation
// moves (once a loop pass at most).
struct rv_probe_list {
    uint64_t generation = 0;  // the tables' probe generation it reflects
    uint32_t groups = 0;
    uint8_t any_static = 0;   // some community has a static pair
    const probe_keys* keys() const { return reinterpret_cast<const probe_keys*>(this + 1); }
    const rv_probe_lane* lanes() const { return reinterpret_cast<const rv_probe_lane*>(keys() + groups); }
};
static_assert(sizeof(rv_probe_list) % alignof(probe_keys) == 0 && sizeof(probe_keys) % alignof(rv_probe_lane) == 0);

// The view's root. Its members are the published pointers; the root itself
// stays one object for the life of the writer.
struct relay_view {
    rv_index communities;  // rv_community by name
    std::atomic<uint32_t> load{0};  // the load figure PONG reports
    std::atomic<const rv_probe_list*> probes{nullptr};
    // Moves whenever a community leaves the view: what a worker remembers
    // of its senders' communities from before is stale.
    std::atomic<uint64_t> removal_generation{0};
    uint32_t workers = 1;  // slots per community; fixed before any reader runs
};

struct own_addresses;

struct relay_view_writer {
    qsbr_domain* qsbr = nullptr;
    // The supernode's own addresses, which make a supernode at one of them
    // unusable (nullptr: none known).
    const own_addresses* own = nullptr;
    relay_view view;
    rv_costs costs;
    rv_community* detached = nullptr;  // unpublished but named by the probe list: retired with the next
    // The kernel's fast path, fed from the same changes (xdp_feed.h); nullptr: none.
    struct xdp_feed* xdp = nullptr;
    uint64_t load_sum = 0;             // what view.load shows, kept as edges and modes change
};

// ---- readers ----

std::string_view rv_community_key(const void* r);
std::string_view rv_mac_key(const void* r);  // rv_edge and rv_association: the MAC first
std::string_view rv_address_key(const void* r);  // rv_edge of the federation: its address
// Whether a socket address can be sent to (IPv4 or IPv6).
bool rv_addressable(const wire_sock& sock);

inline const rv_community* relay_view_find_community(const relay_view& v, std::string_view name) {
    return static_cast<const rv_community*>(rv_index_find(v.communities, name, rv_community_key));
}
inline std::string_view rv_mac_bytes(const mac_address& mac) {
    return std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size());
}
inline const rv_edge* relay_view_find_edge(const rv_community& c, const mac_address& mac) {
    return static_cast<const rv_edge*>(rv_index_find(c.edges, rv_mac_bytes(mac), rv_mac_key));
}
inline const rv_association* relay_view_find_association(const rv_community& c, const mac_address& mac) {
    return static_cast<const rv_association*>(rv_index_find(c.associations, rv_mac_bytes(mac), rv_mac_key));
}
inline std::string_view rv_sock_bytes(const wire_sock& sock) {
    return std::string_view(reinterpret_cast<const char*>(&sock), sizeof sock);
}
inline const rv_edge* relay_view_find_supernode(const rv_community& federation, const wire_sock& sock) {
    return static_cast<const rv_edge*>(rv_index_find(federation.edges, rv_sock_bytes(sock), rv_address_key));
}
inline const rv_destination* relay_view_destination(const rv_edge& e) {
    return e.destination.load(std::memory_order_acquire);
}
inline bool relay_view_supernode_usable(const rv_edge& sn) { return sn.usable.load(std::memory_order_acquire) != 0; }
inline int64_t relay_view_last_seen(const rv_edge& sn) { return sn.last_seen.load(std::memory_order_relaxed); }
inline bool relay_view_has_users(const rv_community& c) { return c.has_users.load(std::memory_order_acquire) != 0; }
inline uint8_t relay_view_header_mode(const rv_community& c) { return c.header_mode.load(std::memory_order_acquire); }
inline const rv_keys* relay_view_keys(const rv_community& c) { return c.keys.load(std::memory_order_acquire); }
// Worker k's slot of the community (k < relay_view::workers).
inline rv_worker_slot& relay_view_worker_slot(const rv_community& c, unsigned k) { return c.slots[k]; }
// Counts a hit of the community's keys in worker k's slot.
inline void relay_view_count_hit(const rv_community& c, unsigned k) {
    std::atomic<uint64_t>& h = c.slots[k].decrypt_hits;
    h.store(h.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}
inline const rv_probe_list* relay_view_probes(const relay_view& v) { return v.probes.load(std::memory_order_acquire); }
inline uint32_t relay_view_load(const relay_view& v) { return v.load.load(std::memory_order_relaxed); }
inline uint64_t relay_view_removal_generation(const relay_view& v) {
    return v.removal_generation.load(std::memory_order_acquire);
}

// Calls f(const void* record) for every record of the index, each once,
// as the index stood at some moment of the walk per directory slot: a
// record added or removed while the walk runs may or may not be seen.
// Each record is taken at the one directory slot its hash belongs to, so a
// shard split under the walk shows no record twice.
template <class F>
void rv_index_for_each(const rv_index& ix, F&& f) {
    const rv_directory* dir = ix.directory.load(std::memory_order_acquire);
    if (!dir) return;
    const uint64_t mask = (uint64_t{1} << dir->depth) - 1;
    for (uint64_t j = 0; j <= mask; ++j) {
        const rv_shard* s = dir->slots()[j].load(std::memory_order_acquire);
        const rv_slot* slots = s->slots();
        for (uint32_t i = 0; i <= s->mask; ++i) {
            if (!slots[i].record || (slots[i].hash & mask) != j) continue;
            // A visitor that returns false ends the walk.
            if constexpr (std::is_same_v<decltype(f(slots[i].record)), bool>) {
                if (!f(slots[i].record)) return;
            } else {
                f(slots[i].record);
            }
        }
    }
}
// How many records the index holds, as the writer last published.
inline std::size_t rv_index_size(const rv_index& ix) { return ix.size.load(std::memory_order_relaxed); }
// Every edge of a community (for broadcasts), in the index's order.
template <class F>
void relay_view_for_each_edge(const rv_community& c, F&& f) {
    rv_index_for_each(c.edges, [&](const void* r) { return f(*static_cast<const rv_edge*>(r)); });
}
// Every supernode of the federation (usable or not: test it).
template <class F>
void relay_view_for_each_supernode(const rv_community& federation, F&& f) {
    relay_view_for_each_edge(federation, f);
}

// ---- the writer (one thread) ----

// `workers`: the slots each community gets, one per relay worker.
void relay_view_init(relay_view_writer& w, qsbr_domain& qsbr, unsigned workers = 1);
// Gives every community slots for `workers` workers; only before any reader
// runs (start-up, once the options are read).
bool relay_view_set_workers(relay_view_writer& w, unsigned workers);
// Frees the whole view at once; no reader may look at it any more.
void relay_view_destroy(relay_view_writer& w);

// A community of that name, made and published when new.
rv_community* relay_view_community(relay_view_writer& w, std::string_view name, bool is_federation);
// Unpublishes the community with everything in it. It is retired once a
// probe list without it is published (relay_view_publish_probes).
void relay_view_remove_community(relay_view_writer& w, rv_community* c);
void relay_view_set_header_mode(rv_community& c, uint8_t mode);
void relay_view_set_has_users(rv_community& c, bool has_users);
// Publishes a copy of the keys; false (the old ones stay) without memory.
bool relay_view_set_keys(rv_community& c, const rv_keys& keys);

// Adds or replaces the edge of that MAC (in the federation: of that
// address) with a new record: its destination and replay cell as given;
// `table_record` is what the writer finds it by. nullptr without memory.
rv_edge* relay_view_add_edge(rv_community& c, const mac_address& mac, const wire_sock& sock,
                             const wire_sock& announced, int fd, time_stamp replay,
                             const void* table_record = nullptr, uint32_t generation = 0);
// Removes the edge of that MAC (federation: of that address), when it
// mirrors `table_record` (nullptr: whatever it mirrors).
void relay_view_remove_edge(rv_community& c, const mac_address& mac, const wire_sock& sock,
                            const void* table_record = nullptr);
// Removes a record found in the community's edge index.
void relay_view_remove_record(rv_community& c, const rv_edge& e);
// A new destination for the edge of a community (its record stays); false
// when it is unknown. Not for the federation, whose records are found by
// address: a supernode that moves is removed and added.
bool relay_view_move_edge(rv_community& c, const mac_address& mac, const wire_sock& sock,
                          const wire_sock& announced, int fd);
// A supernode of the federation at a new address or socket: a new record
// under the new address whose replay cell carries on from the old one's.
// false when no record is at `from` or without memory.
bool relay_view_move_supernode(rv_community& federation, const void* table_record, const wire_sock& from,
                               const wire_sock& to, int fd);
// A supernode's state as forwards see it.
void relay_view_set_supernode(rv_edge& sn, bool usable, int64_t last_seen);

// `generation` 0: an association kept as the federation always kept them
// (rv_association).
bool relay_view_set_association(rv_community& c, const mac_address& mac, const sockaddr* sn_addr,
                                socklen_t sn_addr_len, uint32_t generation = 0, int64_t confirmed = 0);
// Its supernode confirmed the association of that MAC again.
void relay_view_confirm_association(rv_community& c, const mac_address& mac, int64_t confirmed);
// Whether an association may be used now: see rv_association.
bool relay_view_association_usable(const rv_community* federation, const rv_association& a, int64_t now);
void relay_view_remove_association(rv_community& c, const mac_address& mac);

// The load figure PONG reports, published when it changed.
void relay_view_set_load(relay_view_writer& w, uint64_t load);
// Publishes a probe list built by the caller (relay_view_probe_list_new)
// and retires the one before it, then the communities that were unpublished
// since (nothing names them any more).
void relay_view_publish_probes(relay_view_writer& w, rv_probe_list* list);
// A probe list of `lanes` lanes (a whole number of groups), all keys and
// lanes zero: the caller fills keys and lanes and publishes it. nullptr
// without memory.
rv_probe_list* relay_view_probe_list_new(uint32_t lanes);
// The writer's pointer to a list's keys and lanes, while it fills them.
inline probe_keys* rv_probe_keys(rv_probe_list& l) { return const_cast<probe_keys*>(l.keys()); }
inline rv_probe_lane* rv_probe_lanes(rv_probe_list& l) { return const_cast<rv_probe_lane*>(l.lanes()); }
// The decrypt hits every worker counted for the community since the last
// call (the writer folds them into the table's count before it sorts).
uint64_t relay_view_take_decrypt_hits(rv_community& c);

// The writer's view of the index (the readers' function works as well).
inline rv_edge* relay_view_edge(rv_community& c, const mac_address& mac) {
    return const_cast<rv_edge*>(relay_view_find_edge(c, mac));
}
inline rv_edge* relay_view_supernode(rv_community& federation, const wire_sock& sock) {
    return const_cast<rv_edge*>(relay_view_find_supernode(federation, sock));
}
// The record that mirrors `table_record`, found by its MAC (federation: by
// `sock`, or by table_record itself when sock cannot be sent to); nullptr
// when there is none.
rv_edge* relay_view_peer(rv_community& c, const mac_address& mac, const wire_sock& sock, const void* table_record);
