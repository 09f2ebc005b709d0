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
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// Hooks of a table that keeps nothing beside itself.
struct no_table_hooks {
    template <class T>
    void linked(T&) {}
    template <class T>
    void unlinking(T&) {}
};

template <class T, class KeyOf, class Hooks = no_table_hooks>
class table {
    struct node {
        std::unique_ptr<T> value;
        node* prev = nullptr;
        node* next = nullptr;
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
        T& operator*() const { return *n_->value; }
        T* operator->() const { return n_->value.get(); }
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
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    // Looks a record up by the exact bytes of its key.
    T* find(std::string_view key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : it->second->value.get();
    }
    T* find(const void* key, std::size_t len) const {
        return find(std::string_view(static_cast<const char*>(key), len));
    }

    // Creates a zero-filled record, lets `init` fill it (the key included)
    // and appends it to the walk order.
    template <class Init>
    T* add(Init&& init) {
        auto record = std::make_unique<T>();
        init(*record);
        return adopt(std::move(record));
    }
    // Appends a record made elsewhere; the table owns it from now on.
    T* adopt(std::unique_ptr<T> record) {
        auto* n = new node();
        n->value = std::move(record);
        link_back(n);
        index_.emplace(KeyOf{}(*n->value), n);
        ++count_;
        hooks_.linked(*n->value);
        return n->value.get();
    }
    T* add() {
        return add([](T&) {});
    }

    // Removes the record and releases it with everything it owns.
    void erase(T* record) {
        node* n = node_of(record);
        if (!n) return;
        hooks_.unlinking(*n->value);
        unindex(n);
        unlink(n);
        --count_;
        delete n;
    }
    // Removes the record at `it`; returns the iterator of the next record.
    iterator erase(iterator it) {
        node* next = it.n_->next;
        erase(it.n_->value.get());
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
        hooks_.unlinking(*n->value);
        unindex(n);
        unlink(n);
        change(*n->value);
        link_back(n);
        index_.emplace(KeyOf{}(*n->value), n);
        hooks_.linked(*n->value);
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

    // Stable sort of the walk order; `less(a, b)` says a comes before b.
    template <class Less>
    void stable_sort(Less&& less) {
        if (count_ < 2) return;
        std::vector<node*> v;
        v.reserve(count_);
        for (node* n = head_; n; n = n->next) v.push_back(n);
        std::stable_sort(v.begin(), v.end(),
                         [&](const node* a, const node* b) { return less(*a->value, *b->value); });
        head_ = tail_ = nullptr;
        for (node* n : v) link_back(n);
    }

    void clear() {
        node* n = head_;
        while (n) {
            node* next = n->next;
            hooks_.unlinking(*n->value);
            delete n;
            n = next;
        }
        head_ = tail_ = nullptr;
        index_.clear();
        count_ = 0;
    }

private:
    node* node_of(T* record) const {
        if (!record) return nullptr;
        auto [lo, hi] = index_.equal_range(KeyOf{}(*record));
        for (auto it = lo; it != hi; ++it)
            if (it->second->value.get() == record) return it->second;
        return nullptr;
    }
    void unindex(node* n) {
        auto [lo, hi] = index_.equal_range(KeyOf{}(*n->value));
        for (auto it = lo; it != hi; ++it) {
            if (it->second == n) {
                index_.erase(it);
                return;
            }
        }
    }
    void link_back(node* n) { link_after(n, tail_); }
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
    std::size_t count_ = 0;
    std::unordered_multimap<std::string_view, node*> index_;
    Hooks hooks_{};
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
