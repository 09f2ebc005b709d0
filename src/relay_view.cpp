#include "qev/relay_view.h"

#include <cstring>
#include <new>

#include "qev/wire.h"

namespace {

void free_block(void* p) { ::operator delete(p); }

uint32_t slots_for(uint32_t count) {
    uint32_t slots = 4;
    while (slots * 3 < count * 4 || slots == count) slots *= 2;  // a load of 3/4 at most, one slot always free
    return slots;
}

// A fresh shard for `count` entries, all slots free; nullptr without memory.
rv_shard* shard_new(uint32_t depth, uint32_t count) {
    const uint32_t slots = slots_for(count);
    void* block = ::operator new(sizeof(rv_shard) + slots * sizeof(rv_slot), std::nothrow);
    if (!block) return nullptr;
    auto* s = new (block) rv_shard();
    s->depth = depth;
    s->mask = slots - 1;
    for (uint32_t i = 0; i < slots; ++i) new (&s->slots()[i]) rv_slot();
    return s;
}

void shard_put(rv_shard* s, uint64_t h, const void* record) {
    rv_slot* slots = s->slots();
    uint32_t i = static_cast<uint32_t>(h >> 40) & s->mask;
    while (slots[i].record) i = (i + 1) & s->mask;
    slots[i] = rv_slot{h, record};
    ++s->count;
}

rv_directory* directory_new(uint32_t depth) {
    const std::size_t n = std::size_t{1} << depth;
    void* block = ::operator new(sizeof(rv_directory) + n * sizeof(std::atomic<const rv_shard*>), std::nothrow);
    if (!block) return nullptr;
    auto* d = new (block) rv_directory();
    d->depth = depth;
    for (std::size_t i = 0; i < n; ++i) new (&d->slots()[i]) std::atomic<const rv_shard*>(nullptr);
    return d;
}

uint64_t low_mask(uint32_t bits) { return (uint64_t{1} << bits) - 1; }

// Points every directory slot that belongs to the hash range of `s` (the
// slots whose low s->depth bits are those of h) at s.
void publish_shard(rv_directory* dir, uint64_t h, const rv_shard* s) {
    const uint64_t base = h & low_mask(s->depth);
    const uint64_t step = uint64_t{1} << s->depth;
    for (uint64_t j = base; j <= low_mask(dir->depth); j += step) {
        dir->slots()[j].store(s, std::memory_order_release);
    }
}

// A directory twice the size whose slots point where the old ones did.
bool double_directory(rv_index& ix, qsbr_domain& qsbr, rv_costs& costs) {
    const rv_directory* old = ix.directory.load(std::memory_order_relaxed);
    rv_directory* fresh = directory_new(old->depth + 1);
    if (!fresh) return false;
    const uint64_t n = uint64_t{1} << old->depth;
    for (uint64_t j = 0; j < n; ++j) {
        const rv_shard* s = old->slots()[j].load(std::memory_order_relaxed);
        fresh->slots()[j].store(s, std::memory_order_relaxed);
        fresh->slots()[j + n].store(s, std::memory_order_relaxed);
    }
    costs.directory_copied += 2 * n;
    ix.directory.store(fresh, std::memory_order_release);
    qsbr_retire(qsbr, const_cast<rv_directory*>(old), free_block);
    return true;
}

bool ensure_directory(rv_index& ix, rv_costs& costs) {
    if (ix.directory.load(std::memory_order_relaxed)) return true;
    rv_directory* dir = directory_new(0);
    rv_shard* s = dir ? shard_new(0, 0) : nullptr;
    if (!s) {
        free_block(dir);
        return false;
    }
    ++costs.shards_made;
    dir->slots()[0].store(s, std::memory_order_relaxed);
    ix.directory.store(dir, std::memory_order_release);
    return true;
}

// Copies the entries of `from` whose hash has `bit` (when `bit` is not 0,
// else all) as `want`, leaving out `skip` and adding `add` where it belongs.
void copy_entries(const rv_shard* from, rv_shard* to, uint64_t bit, uint64_t want, const void* skip,
                  uint64_t add_hash, const void* add, rv_costs& costs) {
    const rv_slot* slots = from->slots();
    for (uint32_t i = 0; i <= from->mask; ++i) {
        if (!slots[i].record || slots[i].record == skip) continue;
        if (bit && (slots[i].hash & bit) != want) continue;
        shard_put(to, slots[i].hash, slots[i].record);
        ++costs.entries_copied;
    }
    if (add && (!bit || (add_hash & bit) == want)) {
        shard_put(to, add_hash, add);
        ++costs.entries_copied;
    }
}

const void* shard_find(const rv_shard* s, uint64_t h, std::string_view key, rv_key_fn key_of) {
    const rv_slot* slots = s->slots();
    for (uint32_t i = static_cast<uint32_t>(h >> 40) & s->mask;; i = (i + 1) & s->mask) {
        if (!slots[i].record) return nullptr;
        if (slots[i].hash == h && key_of(slots[i].record) == key) return slots[i].record;
    }
}

// Replaces the entry of `key` by `record` (nullptr: removes it), copying
// its one shard (two on a split). Sets *old to the record it took out,
// which the caller retires. false without memory: nothing changed.
bool index_set(rv_index& ix, qsbr_domain& qsbr, rv_costs& costs, std::string_view key, rv_key_fn key_of,
               const void* record, const void** old) {
    *old = nullptr;
    if (!record && !ix.directory.load(std::memory_order_relaxed)) return true;
    if (!ensure_directory(ix, costs)) return false;
    const uint64_t h = rv_hash(key);
    const rv_directory* dir = ix.directory.load(std::memory_order_relaxed);
    const rv_shard* s = dir->slots()[h & low_mask(dir->depth)].load(std::memory_order_relaxed);
    const void* found = shard_find(s, h, key, key_of);
    if (!found && !record) return true;
    const uint32_t count = s->count - (found ? 1 : 0) + (record ? 1 : 0);

    if (count > RV_SHARD_MAX && s->depth < RV_DEPTH_MAX) {
        if (s->depth == dir->depth && !double_directory(ix, qsbr, costs)) return false;
        dir = ix.directory.load(std::memory_order_relaxed);
        const uint64_t bit = uint64_t{1} << s->depth;
        rv_shard* low = shard_new(s->depth + 1, count);
        rv_shard* high = low ? shard_new(s->depth + 1, count) : nullptr;
        if (!high) {
            free_block(low);
            return false;
        }
        costs.shards_made += 2;
        copy_entries(s, low, bit, 0, found, h, record, costs);
        copy_entries(s, high, bit, bit, found, h, record, costs);
        publish_shard(const_cast<rv_directory*>(dir), h & ~bit, low);
        publish_shard(const_cast<rv_directory*>(dir), h | bit, high);
    } else {
        rv_shard* fresh = shard_new(s->depth, count);
        if (!fresh) return false;
        ++costs.shards_made;
        copy_entries(s, fresh, 0, 0, found, h, record, costs);
        publish_shard(const_cast<rv_directory*>(dir), h, fresh);
    }
    qsbr_retire(qsbr, const_cast<rv_shard*>(s), free_block);
    ix.size = ix.size - (found ? 1 : 0) + (record ? 1 : 0);
    *old = found;
    return true;
}

// Frees the index and every record in it, at once.
void index_free(rv_index& ix, void (*free_record)(void*)) {
    const rv_directory* dir = ix.directory.load(std::memory_order_relaxed);
    if (!dir) return;
    // From the top down: the slots that share a shard meet it before the
    // lowest of them, which frees it.
    for (uint64_t j = low_mask(dir->depth) + 1; j-- > 0;) {
        const rv_shard* s = dir->slots()[j].load(std::memory_order_relaxed);
        if (j != (j & low_mask(s->depth))) continue;
        for (uint32_t i = 0; i <= s->mask; ++i)
            if (s->slots()[i].record) free_record(const_cast<void*>(s->slots()[i].record));
        free_block(const_cast<rv_shard*>(s));
    }
    free_block(const_cast<rv_directory*>(dir));
    ix.directory.store(nullptr, std::memory_order_relaxed);
    ix.size = 0;
}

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
    index_free(c->edges, free_edge);
    index_free(c->associations, free_association);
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
    if (!index_set(ix, *c.writer->qsbr, c.writer->costs, key, key_of, record, &old)) {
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
    index_free(w.view.communities, free_community);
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
    if (!index_set(w.view.communities, *w.qsbr, w.costs, name, rv_community_key, c, &old)) {
        ++w.costs.out_of_memory;
        free_community(c);
        return nullptr;
    }
    add_load(w, 1);
    return c;
}

void relay_view_remove_community(relay_view_writer& w, rv_community* c) {
    const void* old = nullptr;
    if (!index_set(w.view.communities, *w.qsbr, w.costs, rv_community_key(c), rv_community_key, nullptr, &old) ||
        !old)
        return;
    auto* gone = static_cast<rv_community*>(const_cast<void*>(old));
    add_load(w, -static_cast<int64_t>((gone->edges.size + 1) * edge_load(*gone)));
    w.view.removal_generation.fetch_add(1, std::memory_order_release);
    // The published probe list may still name it: it waits for the next.
    gone->next_detached = w.detached;
    w.detached = gone;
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
                             const wire_sock& announced, int fd, time_stamp replay, const void* table_record) {
    auto* e = new (std::nothrow) rv_edge();
    if (!e) {
        ++c.writer->costs.out_of_memory;
        return nullptr;
    }
    destination_fill(&e->first, sock, announced, fd);
    e->mac = mac;
    e->replay = replay;
    e->table_record = table_record;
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
    if (!e || (table_record && e->table_record != table_record)) return;
    index_drop(c, c.edges, key, edge_key(c), free_edge);
    add_load(*c.writer, -static_cast<int64_t>(edge_load(c)));
}

bool relay_view_move_edge(rv_community& c, const mac_address& mac, const wire_sock& sock,
                          const wire_sock& announced, int fd) {
    if (c.is_federation) return false;
    rv_edge* e = relay_view_edge(c, mac);
    if (!e) return false;
    const rv_destination* old = e->destination.load(std::memory_order_relaxed);
    if (std::memcmp(&old->sock, &sock, sizeof sock) == 0 &&
        std::memcmp(&old->announced, &announced, sizeof announced) == 0 && old->fd == fd)
        return true;
    rv_destination* d = destination_new(sock, announced, fd);
    if (!d) {
        ++c.writer->costs.out_of_memory;
        return false;
    }
    e->destination.store(d, std::memory_order_release);
    retire_destination(*c.writer->qsbr, *e, old);
    return true;
}

bool relay_view_move_supernode(rv_community& federation, const void* table_record, const wire_sock& from,
                               const wire_sock& to, int fd) {
    rv_edge* was = relay_view_peer(federation, mac_address{}, from, table_record);
    if (!was) return false;
    const rv_destination* old = was->destination.load(std::memory_order_relaxed);
    if (edge_key_bytes(federation, was->mac, from, table_record) == edge_key_bytes(federation, was->mac, to, table_record)) {
        if (old->fd == fd && std::memcmp(&old->sock, &to, sizeof to) == 0) return true;
        rv_destination* d = destination_new(to, old->announced, fd);
        if (!d) {
            ++federation.writer->costs.out_of_memory;
            return false;
        }
        was->destination.store(d, std::memory_order_release);
        retire_destination(*federation.writer->qsbr, *was, old);
        return true;
    }
    rv_edge* moved = relay_view_add_edge(federation, was->mac, to, old->announced, fd, was->replay.load(),
                                         was->table_record);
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
                                socklen_t sn_addr_len) {
    // Only as much as its family has, as sendto takes it.
    socklen_t n = 0;
    if (sn_addr_len >= sizeof(sockaddr_in) && sn_addr->sa_family == AF_INET) n = sizeof(sockaddr_in);
    if (sn_addr_len >= sizeof(sockaddr_in6) && sn_addr->sa_family == AF_INET6) n = sizeof(sockaddr_in6);
    auto* a = new (std::nothrow) rv_association();
    if (!a) return false;
    a->mac = mac;
    a->sn_addr_len = n;
    if (n) std::memcpy(&a->sn_addr, sn_addr, n);
    if (index_put(c, c.associations, rv_mac_bytes(mac), rv_mac_key, a, free_association)) return true;
    delete a;
    return false;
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
