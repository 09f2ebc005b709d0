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
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qev/block_cipher.h"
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
    std::size_t size = 0;  // the writer's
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

// Where an edge or supernode is sent to: the address ready for sendto, and
// the family whose main socket sends to it. Immutable once published.
struct rv_destination {
    wire_sock sock{};
    int fd = -1;           // the record's socket today; a worker sends through its own of that family
    int family = AF_UNSPEC;
    socklen_t addr_len = 0;
    sockaddr_storage addr{};
};

struct rv_edge {
    mac_address mac{};
    mutable stamp_cell replay;  // the last accepted stamp: readers compare-and-swap it in place
    std::atomic<const rv_destination*> destination{nullptr};
};

// An edge of a community behind another supernode. Immutable.
struct rv_association {
    mac_address mac{};
    socklen_t sn_addr_len = 0;
    sockaddr_storage sn_addr{};
};

// A supernode's entry in the federation's address index. Immutable.
struct rv_address_ref {
    wire_sock sock{};
    const rv_edge* supernode = nullptr;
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

struct rv_community {
    char name[20] = {};
    uint8_t name_len = 0;
    uint8_t is_federation = 0;
    std::atomic<uint8_t> header_mode{0};
    std::atomic<const rv_keys*> keys{nullptr};
    rv_index edges;         // rv_edge by MAC
    rv_index associations;  // rv_association by MAC
    rv_index by_address;    // the federation only: rv_address_ref by address
    relay_view_writer* writer = nullptr;  // the writer's; set once
};

// The view's root. Its members are the published pointers; the root itself
// stays one object for the life of the writer.
struct relay_view {
    rv_index communities;  // rv_community by name
    std::atomic<uint32_t> load{0};  // the load figure PONG reports
};

struct relay_view_writer {
    qsbr_domain* qsbr = nullptr;
    relay_view view;
    rv_costs costs;
};

// ---- readers ----

std::string_view rv_community_key(const void* r);
std::string_view rv_mac_key(const void* r);  // rv_edge and rv_association: the MAC first
std::string_view rv_address_key(const void* r);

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
inline const rv_edge* relay_view_find_supernode(const rv_community& federation, const wire_sock& sock) {
    const auto* ref = static_cast<const rv_address_ref*>(rv_index_find(
        federation.by_address, std::string_view(reinterpret_cast<const char*>(&sock), sizeof sock), rv_address_key));
    return ref ? ref->supernode : nullptr;
}

// ---- the writer (one thread) ----

void relay_view_init(relay_view_writer& w, qsbr_domain& qsbr);
// Frees the whole view at once; no reader may look at it any more.
void relay_view_destroy(relay_view_writer& w);

// A community of that name, made and published when new.
rv_community* relay_view_community(relay_view_writer& w, std::string_view name, bool is_federation);
// Unpublishes the community with everything in it.
void relay_view_remove_community(relay_view_writer& w, rv_community* c);
void relay_view_set_header_mode(rv_community& c, uint8_t mode);
// Publishes a copy of the keys; false (the old ones stay) without memory.
bool relay_view_set_keys(rv_community& c, const rv_keys& keys);

// Adds or replaces the edge of that MAC with a new record: its destination
// and replay cell as given. nullptr without memory.
rv_edge* relay_view_add_edge(rv_community& c, const mac_address& mac, const wire_sock& sock, int fd,
                             time_stamp replay);
void relay_view_remove_edge(rv_community& c, const mac_address& mac);
// A new destination for the edge (its record stays); false when it is unknown.
bool relay_view_move_edge(rv_community& c, const mac_address& mac, const wire_sock& sock, int fd);

bool relay_view_set_association(rv_community& c, const mac_address& mac, const sockaddr* sn_addr,
                                socklen_t sn_addr_len);
void relay_view_remove_association(rv_community& c, const mac_address& mac);

// The writer's view of the index (the readers' function works as well).
inline rv_edge* relay_view_edge(rv_community& c, const mac_address& mac) {
    return const_cast<rv_edge*>(relay_view_find_edge(c, mac));
}
