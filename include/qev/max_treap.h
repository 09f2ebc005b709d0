// Ordered set of records that also knows, for every prefix of its order, the
// largest of a 32-bit value carried by the records in it.
//
// The links live in the records themselves (a `treap_links` member that
// Traits::links returns), so entering a record allocates nothing. Traits also
// gives the strict order, `less(a, b)`, which must be total over the records
// held, and `value(r)`. Priorities come from a hash of an insertion counter,
// so the depth is logarithmic in expectation whatever the order of inserts.
#pragma once

#include <cstdint>

template <class T>
struct treap_links {
    T* left = nullptr;
    T* right = nullptr;
    uint32_t priority = 0;
    uint32_t max = 0;      // largest value in the subtree
    uint8_t linked = 0;    // 1 while the record is held
};

template <class T, class Traits>
class max_treap {
public:
    bool contains(const T& r) const { return links(r).linked != 0; }
    bool empty() const { return root_ == nullptr; }

    void insert(T* r) {
        treap_links<T>& l = links(*r);
        l.left = l.right = nullptr;
        l.priority = next_priority();
        l.linked = 1;
        refresh(r);
        T* lo = nullptr;
        T* hi = nullptr;
        split(root_, *r, lo, hi);
        root_ = merge(merge(lo, r), hi);
    }
    void erase(T* r) {
        if (!contains(*r)) return;
        T** slot = &root_;
        while (*slot && *slot != r) slot = Traits::less(*r, **slot) ? &links(**slot).left : &links(**slot).right;
        if (!*slot) return;
        *slot = merge(links(*r).left, links(*r).right);
        links(*r) = treap_links<T>{};
        // The maxima on the path down to the record may have come from it.
        fix(root_, *r);
    }

    // The greatest record for which in_prefix holds, where in_prefix holds
    // for an initial segment of the order; nullptr when there is none.
    template <class InPrefix>
    T* last_of_prefix(InPrefix&& in_prefix) const {
        T* best = nullptr;
        for (T* t = root_; t;) {
            if (in_prefix(*t)) {
                best = t;
                t = links(*t).right;
            } else {
                t = links(*t).left;
            }
        }
        return best;
    }
    // The largest value among the records of that initial segment; false
    // when it is empty.
    template <class InPrefix>
    bool prefix_max(InPrefix&& in_prefix, uint32_t& out) const {
        bool any = false;
        uint32_t m = 0;
        for (T* t = root_; t;) {
            if (in_prefix(*t)) {
                const uint32_t here = max_with_left(*t);
                m = any && m > here ? m : here;
                any = true;
                t = links(*t).right;
            } else {
                t = links(*t).left;
            }
        }
        out = m;
        return any;
    }
    T* last() const {
        T* t = root_;
        while (t && links(*t).right) t = links(*t).right;
        return t;
    }
    void reset() { root_ = nullptr; }

private:
    static treap_links<T>& links(const T& r) { return Traits::links(const_cast<T&>(r)); }
    uint32_t next_priority() {
        uint64_t z = (counter_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<uint32_t>(z ^ (z >> 31)) | 1u;
    }
    static uint32_t max_with_left(const T& t) {
        uint32_t m = Traits::value(t);
        if (T* l = links(t).left; l && links(*l).max > m) m = links(*l).max;
        return m;
    }
    static void refresh(T* t) {
        uint32_t m = max_with_left(*t);
        if (T* r = links(*t).right; r && links(*r).max > m) m = links(*r).max;
        links(*t).max = m;
    }
    // lo: the records before `key`; hi: `key` and those after it.
    static void split(T* t, const T& key, T*& lo, T*& hi) {
        if (!t) {
            lo = hi = nullptr;
            return;
        }
        if (Traits::less(*t, key)) {
            split(links(*t).right, key, links(*t).right, hi);
            lo = t;
        } else {
            split(links(*t).left, key, lo, links(*t).left);
            hi = t;
        }
        refresh(t);
    }
    static T* merge(T* a, T* b) {
        if (!a) return b;
        if (!b) return a;
        if (links(*a).priority > links(*b).priority) {
            links(*a).right = merge(links(*a).right, b);
            refresh(a);
            return a;
        }
        links(*b).left = merge(a, links(*b).left);
        refresh(b);
        return b;
    }
    // Recomputes the maxima on the path from t towards `key`, bottom up.
    static void fix(T* t, const T& key) {
        if (!t) return;
        fix(Traits::less(key, *t) ? links(*t).left : links(*t).right, key);
        refresh(t);
    }

    T* root_ = nullptr;
    uint64_t counter_ = 0;
};
