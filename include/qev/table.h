// Insertion-ordered hash table that owns its records.
//
// Every record table of the supernode (communities, edges, remote edges, users)
// is one of these: records are found by the exact bytes of their key in O(1),
// walked in insertion order (or in the order of the last stable sort), and
// released when removed. The key is read from the record itself through KeyOf,
// so it costs no allocation and a lookup can be made from any byte span.
//
// Adding never checks for an existing key; callers look up first. With two
// records of the same key, find returns one of them.
//
// Hooks, when given, hear of every record that enters the walk order (add,
// adopt, and rekey after the change) and of every record about to leave it
// (erase, clear, and rekey before the change), so that indexes kept beside
// the table follow it. stable_sort and move_after reorder without telling.
//
// Walking while removing: the iterator of a record stays valid until that
// record is removed, so take the next iterator before erasing the current one,
// or use erase_if / the pattern `for (auto it = t.begin(); it != t.end();)`
// with `it = t.erase(it)`.
//
// Memory: a record made by add lives in one heap block together with its
// links (24 bytes on a 64-bit host); the key index threads its chains through
// those links and adds a bucket array of 4 to 8 bytes per record while the
// table grows, at most 16 after it has shrunk, and none at all up to two
// records. A record given to adopt keeps its own allocation and
// costs a second block of 32 bytes for the links. Nothing here throws: when
// memory runs out add and adopt return nullptr, and an index that cannot grow
// keeps working with longer chains.
#pragma once

#include <sys/random.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string_view>
#include <cstring>
#include <utility>

#include "qev/hash.h"

// Hooks of a table that keeps nothing beside itself.
struct no_table_hooks {
    template <class T>
    void linked(T&) {}
    template <class T>
    void unlinking(T&) {}
};

// A secret drawn once per process. The tables' buckets depend on it, so
// that nobody who sends us keys (MAC addresses, community names, tunnel
// addresses) can pick them to fall into one bucket and make every lookup
// walk a long chain.
inline uint64_t table_hash_seed() {
    static const uint64_t seed = [] {
        uint64_t s = 0;
        if (getrandom(&s, sizeof s, 0) != static_cast<ssize_t>(sizeof s))
            s = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        return s | 1;
    }();
    return seed;
}

// The bytes mixed with the secret, 8 at a time.
inline std::size_t keyed_hash(const void* data, std::size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint64_t h = table_hash_seed() ^ (static_cast<uint64_t>(len) << 56);
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t v;
        std::memcpy(&v, p + i, sizeof v);
        h = mix64(h ^ v) + table_hash_seed();
    }
    uint64_t tail = 0;
    std::memcpy(&tail, p + i, len - i);
    return static_cast<std::size_t>(mix64(h ^ tail));
}

// Buckets of a chained hash whose chains run through the elements
// themselves: Traits::next(n) and Traits::set_next(n, m) read and write the
// link kept in n, and Traits::hash(n) is the element's hash, which must not
// change while n is held. The array doubles when the chains would average
// more than two elements and halves when they fall to half of one, so a
// table that shrinks gives its memory back and one that hovers at a size
// does not resize back and forth. Up to two elements share a single bucket
// kept inside the object, which is all an empty or nearly empty table costs.
template <class Node, class Traits>
class chain_buckets {
public:
    chain_buckets() = default;
    chain_buckets(const chain_buckets&) = delete;
    chain_buckets& operator=(const chain_buckets&) = delete;
    ~chain_buckets() { reset(); }

    std::size_t size() const { return count_; }
    // The first element of the chain that holds the elements of hash h.
    Node* head(std::size_t h) const { return bits_ == 0 ? one_ : many_[h & mask()]; }

    void insert(Node* n) {
        if (count_ >= (std::size_t{2} << bits_)) resize(bits_ + 1u);
        Node*& slot = slot_of(Traits::hash(*n));
        Traits::set_next(*n, slot);
        slot = n;
        ++count_;
    }
    // Takes n out; false when it is not held.
    bool erase(Node* n) {
        Node*& slot = slot_of(Traits::hash(*n));
        if (slot == n) {
            slot = Traits::next(*n);
        } else {
            Node* p = slot;
            while (p && Traits::next(*p) != n) p = Traits::next(*p);
            if (!p) return false;
            Traits::set_next(*p, Traits::next(*n));
        }
        Traits::set_next(*n, nullptr);
        --count_;
        if (bits_ > 0 && count_ <= (std::size_t{1} << bits_) / 2) resize(bits_ - 1u);
        return true;
    }
    // Forgets every element (they are not touched) and frees the array.
    void reset() {
        if (bits_ > 0) delete[] many_;
        one_ = nullptr;
        bits_ = 0;
        count_ = 0;
    }

private:
    std::size_t mask() const { return (std::size_t{1} << bits_) - 1; }
    Node*& slot_of(std::size_t h) { return bits_ == 0 ? one_ : many_[h & mask()]; }

    // Spreads the elements over 2^bits buckets. Without memory for the new
    // array the old one stays: the chains get longer, nothing is lost.
    void resize(unsigned bits) {
        Node** fresh = nullptr;
        if (bits > 0) {
            fresh = new (std::nothrow) Node*[std::size_t{1} << bits]();
            if (!fresh) return;
        }
        Node* all = nullptr;  // every element on one list
        const std::size_t old_buckets = std::size_t{1} << bits_;
        for (std::size_t b = 0; b < old_buckets; ++b) {
            for (Node* n = bits_ == 0 ? one_ : many_[b]; n;) {
                Node* next = Traits::next(*n);
                Traits::set_next(*n, all);
                all = n;
                n = next;
            }
        }
        if (bits_ > 0) delete[] many_;
        bits_ = bits;
        if (bits == 0)
            one_ = nullptr;
        else
            many_ = fresh;
        while (all) {
            Node* next = Traits::next(*all);
            Node*& slot = slot_of(Traits::hash(*all));
            Traits::set_next(*all, slot);
            slot = all;
            all = next;
        }
    }

    union {
        Node* one_ = nullptr;  // the only bucket, while bits_ is 0
        Node** many_;          // 2^bits_ buckets otherwise
    };
    uint32_t count_ = 0;
    uint32_t bits_ = 0;
};

template <class T, class KeyOf, class Hooks = no_table_hooks>
class table {
    // The links of a record. A record made by add follows them in the same
    // block; one given to adopt is reached through a pointer that follows
    // them instead, and bit 0 of `chain` says which.
    struct node {
        node* prev = nullptr;
        node* next = nullptr;
        uintptr_t chain = 0;  // the next node of the same key bucket, and the bit; just before the key
    };
    static_assert(alignof(T) <= alignof(node) && sizeof(node) % alignof(T) == 0,
                  "a record must be able to follow its links");
    static constexpr uintptr_t HELD_BY_POINTER = 1;

    static T* value(const node* n) {
        void* after = const_cast<char*>(reinterpret_cast<const char*>(n)) + sizeof(node);
        if (n->chain & HELD_BY_POINTER) return *static_cast<T**>(after);
        return std::launder(static_cast<T*>(after));
    }
    static std::size_t hash_key(std::string_view key) { return keyed_hash(key.data(), key.size()); }
    static node* chain_of(const node* n) { return reinterpret_cast<node*>(n->chain & ~HELD_BY_POINTER); }

    // The key index sees the chain link without the bit.
    struct index_traits {
        static node* next(const node& n) { return chain_of(&n); }
        static void set_next(node& n, node* to) {
            n.chain = reinterpret_cast<uintptr_t>(to) | (n.chain & HELD_BY_POINTER);
        }
        static std::size_t hash(const node& n) { return hash_key(KeyOf{}(*value(&n))); }
    };

public:
    class iterator {
    public:
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using reference = T&;
        using pointer = T*;
        using iterator_category = std::forward_iterator_tag;

        iterator() = default;
        T& operator*() const { return *value(n_); }
        T* operator->() const { return value(n_); }
        iterator& operator++() {
            n_ = n_->next;
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            n_ = n_->next;
            return old;
        }
        bool operator==(const iterator& o) const { return n_ == o.n_; }

    private:
        friend class table;
        explicit iterator(node* n) : n_(n) {}
        node* n_ = nullptr;
    };

    table() = default;
    table(const table&) = delete;
    table& operator=(const table&) = delete;
    ~table() { clear(); }

    iterator begin() const { return iterator(head_); }
    iterator end() const { return iterator(nullptr); }
    std::size_t size() const { return index_.size(); }
    bool empty() const { return head_ == nullptr; }

    // Looks a record up by the exact bytes of its key.
    T* find(std::string_view key) const {
        for (node* n = index_.head(hash_key(key)); n; n = chain_of(n))
            if (KeyOf{}(*value(n)) == key) return value(n);
        return nullptr;
    }
    T* find(const void* key, std::size_t len) const {
        return find(std::string_view(static_cast<const char*>(key), len));
    }

    // Creates a zero-filled record, lets `init` fill it (the key included)
    // and appends it to the walk order; nullptr when memory ran out.
    template <class Init>
    T* add(Init&& init) {
        void* block = ::operator new(sizeof(node) + sizeof(T), std::nothrow);
        if (!block) return nullptr;
        node* n = new (block) node();
        T* record = new (static_cast<char*>(block) + sizeof(node)) T();
        init(*record);
        enter(n);
        return record;
    }
    T* add() {
        return add([](T&) {});
    }
    // Appends a record made elsewhere; the table owns it from now on. When
    // memory for its links runs out the caller keeps it and gets nullptr.
    T* adopt(std::unique_ptr<T>&& record) {
        if (!record) return nullptr;
        void* block = ::operator new(sizeof(node) + sizeof(T*), std::nothrow);
        if (!block) return nullptr;
        node* n = new (block) node();
        n->chain = HELD_BY_POINTER;
        new (static_cast<char*>(block) + sizeof(node)) T*(record.release());
        enter(n);
        return value(n);
    }

    // Removes the record and releases it with everything it owns.
    void erase(T* record) {
        node* n = node_of(record);
        if (!n) return;
        hooks_.unlinking(*record);
        index_.erase(n);
        unlink(n);
        release(n);
    }
    // Removes the record at `it`; returns the iterator of the next record.
    iterator erase(iterator it) {
        node* next = it.n_->next;
        erase(value(it.n_));
        return iterator(next);
    }
    // Removes every record for which pred holds; returns how many.
    template <class Pred>
    std::size_t erase_if(Pred&& pred) {
        std::size_t removed = 0;
        for (auto it = begin(); it != end();) {
            if (pred(*it)) {
                it = erase(it);
                ++removed;
            } else {
                ++it;
            }
        }
        return removed;
    }

    // Changes the key of a record: it leaves the table, `change` edits it and
    // it is inserted again at the end of the walk order.
    template <class Change>
    void rekey(T* record, Change&& change) {
        node* n = node_of(record);
        if (!n) return;
        hooks_.unlinking(*record);
        index_.erase(n);
        unlink(n);
        change(*record);
        link_after(n, tail_);
        index_.insert(n);
        hooks_.linked(*record);
    }

    // Moves a record in the walk order to just after `pos` (to the front
    // when pos is nullptr); its key and everything else stay.
    void move_after(T* record, T* pos) {
        node* n = node_of(record);
        node* p = node_of(pos);
        if (!n || n == p || (pos && !p)) return;
        unlink(n);
        link_after(n, p);
    }
    // The iterator of a record of this table (end() for any other).
    iterator iterator_to(T* record) const { return iterator(node_of(record)); }

    Hooks& hooks() { return hooks_; }
    const Hooks& hooks() const { return hooks_; }

    // Stable sort of the walk order; `less(a, b)` says a comes before b. A
    // merge sort of the list itself: it needs no memory, and an order that is
    // not strict weak (the community order compares wrapping counters) gives
    // some order instead of undefined behaviour.
    template <class Less>
    void stable_sort(Less&& less) {
        if (!head_ || !head_->next) return;
        node* list = head_;
        for (std::size_t width = 1;; width *= 2) {
            node* out_head = nullptr;
            node** out = &out_head;
            std::size_t merges = 0;
            while (list) {
                ++merges;
                node* a = list;
                node* b = split_after(a, width);
                list = split_after(b, width);
                while (a || b) {
                    node** take = !b || (a && !less(*value(b), *value(a))) ? &a : &b;
                    *out = *take;
                    out = &(*take)->next;
                    *take = (*take)->next;
                }
            }
            *out = nullptr;
            list = out_head;
            if (merges <= 1) break;
        }
        head_ = list;
        node* prev = nullptr;
        for (node* n = head_; n; n = n->next) {
            n->prev = prev;
            prev = n;
        }
        tail_ = prev;
    }

    void clear() {
        node* n = head_;
        while (n) {
            node* next = n->next;
            hooks_.unlinking(*value(n));
            release(n);
            n = next;
        }
        head_ = tail_ = nullptr;
        index_.reset();
    }

private:
    void enter(node* n) {
        link_after(n, tail_);
        index_.insert(n);
        hooks_.linked(*value(n));
    }
    static void release(node* n) {
        if (n->chain & HELD_BY_POINTER)
            delete value(n);
        else
            value(n)->~T();
        ::operator delete(static_cast<void*>(n));
    }
    node* node_of(T* record) const {
        if (!record) return nullptr;
        for (node* n = index_.head(hash_key(KeyOf{}(*record))); n; n = chain_of(n))
            if (value(n) == record) return n;
        return nullptr;
    }
    // Cuts the list after its first `count` nodes; returns the rest.
    static node* split_after(node* n, std::size_t count) {
        for (std::size_t i = 1; n && i < count; ++i) n = n->next;
        if (!n) return nullptr;
        node* rest = n->next;
        n->next = nullptr;
        return rest;
    }
    // Links n in after p, or at the front when p is nullptr.
    void link_after(node* n, node* p) {
        node* next = p ? p->next : head_;
        n->prev = p;
        n->next = next;
        if (p)
            p->next = n;
        else
            head_ = n;
        if (next)
            next->prev = n;
        else
            tail_ = n;
    }
    void unlink(node* n) {
        if (n->prev)
            n->prev->next = n->next;
        else
            head_ = n->next;
        if (n->next)
            n->next->prev = n->prev;
        else
            tail_ = n->prev;
        n->prev = n->next = nullptr;
    }

    node* head_ = nullptr;
    node* tail_ = nullptr;
    chain_buckets<node, index_traits> index_;
    [[no_unique_address]] Hooks hooks_{};
};

// Key of a fixed-size byte field of a record.
template <auto Member>
struct bytes_key {
    template <class T>
    std::string_view operator()(const T& r) const {
        const auto& f = r.*Member;
        return std::string_view(reinterpret_cast<const char*>(f.data()), f.size());
    }
};
