// The writer's side of the view's sharded index (relay_view.h describes
// it): copying a shard per change, splitting a full one, doubling the
// directory, and freeing a whole index at the end.
#include "qev/relay_view_index.h"

#include <cstring>
#include <new>
#include <type_traits>

namespace {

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
    qsbr_retire(qsbr, const_cast<rv_directory*>(old), rv_free_block);
    return true;
}

bool ensure_directory(rv_index& ix, rv_costs& costs) {
    if (ix.directory.load(std::memory_order_relaxed)) return true;
    rv_directory* dir = directory_new(0);
    rv_shard* s = dir ? shard_new(0, 0) : nullptr;
    if (!s) {
        rv_free_block(dir);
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

// A copy of `from`, its slots copied whole; nullptr without memory.
rv_shard* shard_clone(const rv_shard* from) {
    static_assert(std::is_trivially_copyable_v<rv_shard> && std::is_trivially_copyable_v<rv_slot>);
    const std::size_t size = sizeof(rv_shard) + (std::size_t{from->mask} + 1) * sizeof(rv_slot);
    void* block = ::operator new(size, std::nothrow);
    if (block) std::memcpy(block, from, size);
    return static_cast<rv_shard*>(block);
}

// Takes `record` (of hash h) out of the shard and moves up the entries
// behind it in its probe run whose own place lies at or before the gap,
// so that a lookup still meets every entry before a free slot.
void shard_erase(rv_shard* s, uint64_t h, const void* record) {
    rv_slot* slots = s->slots();
    uint32_t gap = static_cast<uint32_t>(h >> 40) & s->mask;
    while (slots[gap].record != record) gap = (gap + 1) & s->mask;
    for (uint32_t j = (gap + 1) & s->mask; slots[j].record; j = (j + 1) & s->mask) {
        const uint32_t home = static_cast<uint32_t>(slots[j].hash >> 40) & s->mask;
        if (((j - home) & s->mask) >= ((j - gap) & s->mask)) {
            slots[gap] = slots[j];
            gap = j;
        }
    }
    slots[gap] = rv_slot{};
    --s->count;
}

const void* shard_find(const rv_shard* s, uint64_t h, std::string_view key, rv_key_fn key_of) {
    const rv_slot* slots = s->slots();
    for (uint32_t i = static_cast<uint32_t>(h >> 40) & s->mask;; i = (i + 1) & s->mask) {
        if (!slots[i].record) return nullptr;
        if (slots[i].hash == h && key_of(slots[i].record) == key) return slots[i].record;
    }
}

}  // namespace

void rv_free_block(void* p) { ::operator delete(p); }

bool rv_index_set(rv_index& ix, qsbr_domain& qsbr, rv_costs& costs, std::string_view key, rv_key_fn key_of,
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
            rv_free_block(low);
            return false;
        }
        costs.shards_made += 2;
        copy_entries(s, low, bit, 0, found, h, record, costs);
        copy_entries(s, high, bit, bit, found, h, record, costs);
        publish_shard(const_cast<rv_directory*>(dir), h & ~bit, low);
        publish_shard(const_cast<rv_directory*>(dir), h | bit, high);
    } else if (slots_for(count) == s->mask + 1) {
        // As many slots as before: the array is copied whole and changed
        // in one or two places, which costs far less than placing every
        // entry anew.
        rv_shard* fresh = shard_clone(s);
        if (!fresh) return false;
        ++costs.shards_made;
        if (found) shard_erase(fresh, h, found);
        if (record) shard_put(fresh, h, record);
        costs.entries_copied += fresh->count;
        publish_shard(const_cast<rv_directory*>(dir), h, fresh);
    } else {
        rv_shard* fresh = shard_new(s->depth, count);
        if (!fresh) return false;
        ++costs.shards_made;
        copy_entries(s, fresh, 0, 0, found, h, record, costs);
        publish_shard(const_cast<rv_directory*>(dir), h, fresh);
    }
    qsbr_retire(qsbr, const_cast<rv_shard*>(s), rv_free_block);
    ix.size = ix.size - (found ? 1 : 0) + (record ? 1 : 0);
    *old = found;
    return true;
}

void rv_index_free(rv_index& ix, void (*free_record)(void*)) {
    const rv_directory* dir = ix.directory.load(std::memory_order_relaxed);
    if (!dir) return;
    // From the top down: the slots that share a shard meet it before the
    // lowest of them, which frees it.
    for (uint64_t j = low_mask(dir->depth) + 1; j-- > 0;) {
        const rv_shard* s = dir->slots()[j].load(std::memory_order_relaxed);
        if (j != (j & low_mask(s->depth))) continue;
        for (uint32_t i = 0; i <= s->mask; ++i)
            if (s->slots()[i].record) free_record(const_cast<void*>(s->slots()[i].record));
        rv_free_block(const_cast<rv_shard*>(s));
    }
    rv_free_block(const_cast<rv_directory*>(dir));
    ix.directory.store(nullptr, std::memory_order_relaxed);
    ix.size = 0;
}

