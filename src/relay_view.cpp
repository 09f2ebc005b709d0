#include "qev/relay_view.h"

#include <cstring>
#include <new>

#include "qev/relay_view_index.h"
#include "qev/wire.h"

namespace {

void free_block(void* p) { rv_free_block(p); }

void free_edge(void* p) {
    auto* e = static_cast<rv_edge*>(p);
    const rv_destination* d = e->destination.load(std::memory_order_relaxed);
    if (d != &e->first) delete d;
    delete e;
}
void free_association(void* p) { delete static_cast<rv_association*>(p); }
void free_destination(void* p) { delete static_cast<rv_destination*>(p); }
void free_keys(void* p) { delete static_cast<rv_keys*>(p); }
void free_probe_list(void* p) { free_block(p); }
void free_community(void* p) {
    auto* c = static_cast<rv_community*>(p);
    rv_index_free(c->edges, free_edge);
    rv_index_free(c->associations, free_association);
    delete c->keys.load(std::memory_order_relaxed);
    delete[] c->slots;
    delete c;
}

// The key function of a community's edge index.
rv_key_fn edge_key(const rv_community& c) { return c.is_federation ? rv_address_key : rv_mac_key; }
// The key of an edge: its MAC; in the federation its address, or for a
// supernode without one (an -l name not resolved yet) the table record's
// address, which no lookup by a socket address can meet.
std::string_view edge_key_bytes(const rv_community& c, const mac_address& mac, const wire_sock& sock,
                                const void* const& table_record) {
    if (!c.is_federation) return rv_mac_bytes(mac);
    if (rv_addressable(sock)) return rv_sock_bytes(sock);
    return std::string_view(reinterpret_cast<const char*>(&table_record), sizeof table_record);
}

void destination_fill(rv_destination* d, const wire_sock& sock, const wire_sock& announced, int fd) {
    d->sock = sock;
    d->announced = announced;
    d->fd = fd;
    sockaddr_in in4{};
    sockaddr_in6 in6{};
    if (wire_sock_to_sockaddr_in(sock, in4)) {
        d->family = AF_INET;
        d->addr_len = sizeof in4;
        d->addr.in4 = in4;
    } else if (wire_sock_to_sockaddr_in6(sock, in6)) {
        d->family = AF_INET6;
        d->addr_len = sizeof in6;
        d->addr.in6 = in6;
    }
}

rv_destination* destination_new(const wire_sock& sock, const wire_sock& announced, int fd) {
    auto* d = new (std::nothrow) rv_destination();
    if (d) destination_fill(d, sock, announced, fd);
    return d;
}

void retire_destination(qsbr_domain& qsbr, const rv_edge& e, const rv_destination* old) {
    // The first one lives in the edge's block and goes with it.
    if (old != &e.first) qsbr_retire(qsbr, const_cast<rv_destination*>(old), free_destination);
}

bool index_put(rv_community& c, rv_index& ix, std::string_view key, rv_key_fn key_of, const void* record,
               void (*free_record)(void*)) {
    const void* old = nullptr;
    if (!rv_index_set(ix, *c.writer->qsbr, c.writer->costs, key, key_of, record, &old)) {
        ++c.writer->costs.out_of_memory;
        return false;
    }
    if (old) qsbr_retire(*c.writer->qsbr, const_cast<void*>(old), free_record);
    return true;
}

void index_drop(rv_community& c, rv_index& ix, std::string_view key, rv_key_fn key_of, void (*free_record)(void*)) {
    index_put(c, ix, key, key_of, nullptr, free_record);
}

// Slots for `workers` workers, all zero; false without memory.
bool make_slots(rv_community& c, unsigned workers) {
    auto* slots = new (std::nothrow) rv_worker_slot[workers];
    if (!slots) return false;
    delete[] c.slots;
    c.slots = slots;
    return true;
}

// What one edge adds to the load figure: one, two with encrypted headers.
uint64_t edge_load(const rv_community& c) {
    return c.header_mode.load(std::memory_order_relaxed) == 2 ? 2 : 1;
}
void add_load(relay_view_writer& w, int64_t delta) {
    w.load_sum = static_cast<uint64_t>(static_cast<int64_t>(w.load_sum) + delta);
    w.view.load.store(static_cast<uint32_t>(w.load_sum), std::memory_order_relaxed);
}

// Raises the cell to at least `v` (a stamp another record accepted).
void raise_stamp(stamp_cell& cell, time_stamp v) {
    time_stamp cur = cell.value.load(std::memory_order_relaxed);
    while (cur < v && !cell.value.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}

}  // namespace

std::string_view rv_community_key(const void* r) {
    const auto* c = static_cast<const rv_community*>(r);
    return std::string_view(c->name, c->name_len);
}
std::string_view rv_mac_key(const void* r) {
    static_assert(offsetof(rv_edge, mac) == 0 && offsetof(rv_association, mac) == 0);
    return std::string_view(static_cast<const char*>(r), sizeof(mac_address));
}
std::string_view rv_address_key(const void* r) {
    const auto* e = static_cast<const rv_edge*>(r);
    const rv_destination* d = e->destination.load(std::memory_order_relaxed);
    if (d->family != AF_UNSPEC) return rv_sock_bytes(d->sock);
    return std::string_view(reinterpret_cast<const char*>(&e->table_record), sizeof e->table_record);
}

bool rv_addressable(const wire_sock& sock) {
    sockaddr_in in4{};
    sockaddr_in6 in6{};
    return wire_sock_to_sockaddr_in(sock, in4) || wire_sock_to_sockaddr_in6(sock, in6);
}

rv_edge* relay_view_peer(rv_community& c, const mac_address& mac, const wire_sock& sock, const void* table_record) {
    auto* e = static_cast<rv_edge*>(
        const_cast<void*>(rv_index_find(c.edges, edge_key_bytes(c, mac, sock, table_record), edge_key(c))));
    return e && e->table_record == table_record ? e : nullptr;
}

void relay_view_init(relay_view_writer& w, qsbr_domain& qsbr, unsigned workers) {
    w.qsbr = &qsbr;
    w.view.workers = workers ? workers : 1;
}

bool relay_view_set_workers(relay_view_writer& w, unsigned workers) {
    if (!workers) workers = 1;
    if (workers == w.view.workers) return true;
    bool ok = true;
    rv_index_for_each(w.view.communities, [&](const void* r) {
        ok = make_slots(*static_cast<rv_community*>(const_cast<void*>(r)), workers) && ok;
    });
    for (rv_community* c = w.detached; c; c = c->next_detached) ok = make_slots(*c, workers) && ok;
    if (ok) w.view.workers = workers;
    return ok;
}

void relay_view_destroy(relay_view_writer& w) {
    rv_index_free(w.view.communities, free_community);
    while (rv_community* c = w.detached) {
        w.detached = c->next_detached;
        free_community(c);
    }
    if (const rv_probe_list* l = w.view.probes.exchange(nullptr, std::memory_order_relaxed))
        free_probe_list(const_cast<rv_probe_list*>(l));
    w.load_sum = 0;
    w.view.load.store(0, std::memory_order_relaxed);
}

rv_community* relay_view_community(relay_view_writer& w, std::string_view name, bool is_federation) {
    if (name.size() > sizeof(rv_community::name)) return nullptr;
    if (const auto* c = relay_view_find_community(w.view, name)) return const_cast<rv_community*>(c);
    auto* c = new (std::nothrow) rv_community();
    if (!c) return nullptr;
    if (!make_slots(*c, w.view.workers)) {
        delete c;
        ++w.costs.out_of_memory;
        return nullptr;
    }
    std::memcpy(c->name, name.data(), name.size());
    c->name_len = static_cast<uint8_t>(name.size());
    c->is_federation = is_federation ? 1 : 0;
    c->writer = &w;
    const void* old = nullptr;
    if (!rv_index_set(w.view.communities, *w.qsbr, w.costs, name, rv_community_key, c, &old)) {
        ++w.costs.out_of_memory;
        free_community(c);
        return nullptr;
    }
    add_load(w, 1);
    return c;
}

void relay_view_remove_community(relay_view_writer& w, rv_community* c) {
    const void* old = nullptr;
    if (!rv_index_set(w.view.communities, *w.qsbr, w.costs, rv_community_key(c), rv_community_key, nullptr, &old) ||
        !old)
        return;
    auto* gone = static_cast<rv_community*>(const_cast<void*>(old));
    add_load(w, -static_cast<int64_t>((gone->edges.size + 1) * edge_load(*gone)));
    w.view.removal_generation.fetch_add(1, std::memory_order_release);
    // Named by the published probe list, it waits for the next; otherwise
    // nothing published leads to it any more.
    if (gone->named_by && gone->named_by == w.view.probes.load(std::memory_order_relaxed)) {
        gone->next_detached = w.detached;
        w.detached = gone;
    } else {
        qsbr_retire(*w.qsbr, gone, free_community);
    }
}

void relay_view_set_header_mode(rv_community& c, uint8_t mode) {
    const uint64_t before = edge_load(c);
    c.header_mode.store(mode, std::memory_order_release);
    const uint64_t after = edge_load(c);
    if (before != after)
        add_load(*c.writer, (static_cast<int64_t>(after) - static_cast<int64_t>(before)) *
                                static_cast<int64_t>(c.edges.size + 1));
}

void relay_view_set_has_users(rv_community& c, bool has_users) {
    c.has_users.store(has_users ? 1 : 0, std::memory_order_release);
}

bool relay_view_set_keys(rv_community& c, const rv_keys& keys) {
    rv_keys* fresh = nullptr;
    if (keys.has_static || keys.has_dynamic) {
        fresh = new (std::nothrow) rv_keys(keys);
        if (!fresh) return false;
    } else if (!c.keys.load(std::memory_order_relaxed)) {
        return true;
    }
    const rv_keys* old = c.keys.exchange(fresh, std::memory_order_acq_rel);
    if (old) qsbr_retire(*c.writer->qsbr, const_cast<rv_keys*>(old), free_keys);
    return true;
}

rv_edge* relay_view_add_edge(rv_community& c, const mac_address& mac, const wire_sock& sock,
                             const wire_sock& announced, int fd, time_stamp replay, const void* table_record,
                             uint32_t generation) {
    auto* e = new (std::nothrow) rv_edge();
    if (!e) {
        ++c.writer->costs.out_of_memory;
        return nullptr;
    }
    destination_fill(&e->first, sock, announced, fd);
    e->mac = mac;
    e->replay = replay;
    e->table_record = table_record;
    e->generation = generation;
    e->destination.store(&e->first, std::memory_order_relaxed);
    const std::size_t before = c.edges.size;
    if (!index_put(c, c.edges, edge_key_bytes(c, mac, sock, table_record), edge_key(c), e, free_edge)) {
        free_edge(e);
        return nullptr;
    }
    if (c.edges.size != before) add_load(*c.writer, static_cast<int64_t>(edge_load(c)));
    return e;
}

void relay_view_remove_edge(rv_community& c, const mac_address& mac, const wire_sock& sock,
                            const void* table_record) {
    const std::string_view key = edge_key_bytes(c, mac, sock, table_record);
    const auto* e = static_cast<const rv_edge*>(rv_index_find(c.edges, key, edge_key(c)));
    if (e && (!table_record || e->table_record == table_record)) relay_view_remove_record(c, *e);
}

void relay_view_remove_record(rv_community& c, const rv_edge& e) {
    index_drop(c, c.edges, edge_key(c)(&e), edge_key(c), free_edge);
    add_load(*c.writer, -static_cast<int64_t>(edge_load(c)));
}

namespace {

// A new destination for the record in place, unless it has that one.
bool publish_destination(rv_community& c, rv_edge& e, const wire_sock& sock, const wire_sock& announced, int fd) {
    const rv_destination* old = e.destination.load(std::memory_order_relaxed);
    if (std::memcmp(&old->sock, &sock, sizeof sock) == 0 &&
        std::memcmp(&old->announced, &announced, sizeof announced) == 0 && old->fd == fd)
        return true;
    rv_destination* d = destination_new(sock, announced, fd);
    if (!d) {
        ++c.writer->costs.out_of_memory;
        return false;
    }
    e.destination.store(d, std::memory_order_release);
    retire_destination(*c.writer->qsbr, e, old);
    return true;
}

}  // namespace

bool relay_view_move_edge(rv_community& c, const mac_address& mac, const wire_sock& sock,
                          const wire_sock& announced, int fd) {
    if (c.is_federation) return false;
    rv_edge* e = relay_view_edge(c, mac);
    return e && publish_destination(c, *e, sock, announced, fd);
}

bool relay_view_move_supernode(rv_community& federation, const void* table_record, const wire_sock& from,
                               const wire_sock& to, int fd) {
    rv_edge* was = relay_view_peer(federation, mac_address{}, from, table_record);
    if (!was) return false;
    const rv_destination* old = was->destination.load(std::memory_order_relaxed);
    // Under the same key (an address that is none, or the same one) the
    // record stays.
    if (edge_key_bytes(federation, was->mac, from, table_record) == edge_key_bytes(federation, was->mac, to, table_record))
        return publish_destination(federation, *was, to, old->announced, fd);
    rv_edge* moved = relay_view_add_edge(federation, was->mac, to, old->announced, fd, was->replay.load(),
                                         was->table_record, was->generation);
    if (!moved) return false;
    moved->usable.store(was->usable.load(std::memory_order_relaxed), std::memory_order_release);
    moved->last_seen.store(was->last_seen.load(std::memory_order_relaxed), std::memory_order_relaxed);
    // Stamps that readers accepted on the old record until now count on
    // the new one too; the old one waits for its grace period.
    const time_stamp last = was->replay.load();
    relay_view_remove_edge(federation, was->mac, from, table_record);
    raise_stamp(moved->replay, last);
    return true;
}

void relay_view_set_supernode(rv_edge& sn, bool usable, int64_t last_seen) {
    if (sn.usable.load(std::memory_order_relaxed) != (usable ? 1 : 0))
        sn.usable.store(usable ? 1 : 0, std::memory_order_release);
    if (sn.last_seen.load(std::memory_order_relaxed) != last_seen)
        sn.last_seen.store(last_seen, std::memory_order_relaxed);
}

bool relay_view_set_association(rv_community& c, const mac_address& mac, const sockaddr* sn_addr,
                                socklen_t sn_addr_len, uint32_t generation, int64_t confirmed) {
    // Only as much as its family has, as sendto takes it.
    socklen_t n = 0;
    if (sn_addr_len >= sizeof(sockaddr_in) && sn_addr->sa_family == AF_INET) n = sizeof(sockaddr_in);
    if (sn_addr_len >= sizeof(sockaddr_in6) && sn_addr->sa_family == AF_INET6) n = sizeof(sockaddr_in6);
    auto* a = new (std::nothrow) rv_association();
    if (!a) return false;
    a->mac = mac;
    a->sn_addr_len = n;
    if (n) std::memcpy(&a->sn_addr, sn_addr, n);
    a->sn_generation = generation;
    a->confirmed.store(confirmed, std::memory_order_relaxed);
    if (index_put(c, c.associations, rv_mac_bytes(mac), rv_mac_key, a, free_association)) return true;
    delete a;
    return false;
}

void relay_view_confirm_association(rv_community& c, const mac_address& mac, int64_t confirmed) {
    auto* a = const_cast<rv_association*>(relay_view_find_association(c, mac));
    if (a) a->confirmed.store(confirmed, std::memory_order_relaxed);
}

bool relay_view_association_usable(const rv_community* federation, const rv_association& a, int64_t now) {
    if (a.sn_generation == 0) return true;
    if (now - a.confirmed.load(std::memory_order_relaxed) >= ASSOCIATION_UNUSED_AFTER) return false;
    wire_sock at;
    sockaddr_to_wire_sock(&a.sn_addr.sa, a.sn_addr_len, at);
    const rv_edge* sn = federation ? relay_view_find_supernode(*federation, at) : nullptr;
    if (!sn || !relay_view_supernode_usable(*sn)) return false;
    return sn->generation == a.sn_generation;
}

void relay_view_remove_association(rv_community& c, const mac_address& mac) {
    index_drop(c, c.associations, rv_mac_bytes(mac), rv_mac_key, free_association);
}

void relay_view_set_load(relay_view_writer& w, uint64_t load) {
    w.load_sum = load;
    if (w.view.load.load(std::memory_order_relaxed) != static_cast<uint32_t>(load))
        w.view.load.store(static_cast<uint32_t>(load), std::memory_order_relaxed);
}

rv_probe_list* relay_view_probe_list_new(uint32_t lanes) {
    const uint32_t groups = (lanes + PROBE_LANES - 1) / PROBE_LANES;
    const std::size_t size =
        sizeof(rv_probe_list) + groups * sizeof(probe_keys) + std::size_t{groups} * PROBE_LANES * sizeof(rv_probe_lane);
    void* block = ::operator new(size, std::nothrow);
    if (!block) return nullptr;
    std::memset(block, 0, size);
    auto* l = new (block) rv_probe_list();
    l->groups = groups;
    return l;
}

void relay_view_publish_probes(relay_view_writer& w, rv_probe_list* list) {
    for (uint32_t i = 0; list && i < list->groups * PROBE_LANES; ++i)
        if (const rv_community* c = list->lanes()[i].comm) c->named_by = list;
    const rv_probe_list* old = w.view.probes.exchange(list, std::memory_order_acq_rel);
    if (old) qsbr_retire(*w.qsbr, const_cast<rv_probe_list*>(old), free_probe_list);
    while (rv_community* c = w.detached) {
        w.detached = c->next_detached;
        qsbr_retire(*w.qsbr, c, free_community);
    }
}

uint64_t relay_view_take_decrypt_hits(rv_community& c) {
    uint64_t sum = 0;
    for (unsigned k = 0; k < c.writer->view.workers; ++k) {
        const uint64_t now = c.slots[k].decrypt_hits.load(std::memory_order_relaxed);
        sum += now - c.slots[k].hits_taken;
        c.slots[k].hits_taken = now;
    }
    return sum;
}
