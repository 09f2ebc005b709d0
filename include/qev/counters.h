// The counters of the datagram path: what the management port's `packetstats`,
// `traffic` and `drops` show and the metrics export.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qev/drops.h"

// What a datagram that the relay sent in full was, one counter each. The
// `fwd` and `broadcast` of sn_counters mix them (a broadcast copy, a
// registration passed on and a frame for an unknown edge all count as
// broadcast), so that no sum over them means anything. Frames to edges
// registered here, unicast or a broadcast copy each; an edge's REGISTER to
// its peer here; and what goes to federated supernodes, by why it goes
// there (once per supernode sent to).
enum class relayed : uint8_t {
    frame_unicast,
    frame_broadcast,
    peer_registration,
    to_supernode_registration,  // an edge's REGISTER_SUPER
    to_supernode_query,         // a QUERY_PEER about an edge not known here
    to_supernode_unknown,       // a frame or REGISTER for a destination not known here
    to_supernode_broadcast,     // the federation's copy of a broadcast frame
    to_supernode_remote_edge,   // a frame or REGISTER for an edge behind that supernode
    none,                       // not one of them: counted nowhere
};
constexpr std::size_t RELAYED_COUNT = static_cast<std::size_t>(relayed::none);

// One counter of one thread's copy of sn_counters: that thread alone writes
// it, any thread may read it while it runs. A change is a relaxed load and
// store (no read-modify-write: there is only one writer), a read a relaxed
// load, so it costs what a plain integer costs on this hardware and a
// reader on another thread sees some recent value, never a torn one.
template <class T>
class relaxed_counter {
public:
    constexpr relaxed_counter() = default;
    constexpr relaxed_counter(T v) : value_(v) {}  // NOLINT: reads as the integer it counts
    relaxed_counter(const relaxed_counter& other) : value_(other.load()) {}
    relaxed_counter& operator=(const relaxed_counter& other) {
        store(other.load());
        return *this;
    }
    relaxed_counter& operator=(T v) {
        store(v);
        return *this;
    }
    operator T() const { return load(); }  // NOLINT: reads as the integer it counts
    T load() const { return value_.load(std::memory_order_relaxed); }
    void store(T v) { value_.store(v, std::memory_order_relaxed); }
    relaxed_counter& operator++() {
        store(static_cast<T>(load() + 1));
        return *this;
    }
    T operator++(int) {
        const T v = load();
        store(static_cast<T>(v + 1));
        return v;
    }
    relaxed_counter& operator+=(T n) {
        store(static_cast<T>(load() + n));
        return *this;
    }

private:
    std::atomic<T> value_{0};
};
static_assert(sizeof(relaxed_counter<uint64_t>) == sizeof(uint64_t) && std::atomic<uint64_t>::is_always_lock_free);

using drop_counters = std::array<relaxed_counter<uint64_t>, DROP_REASON_COUNT>;
using relayed_counters = std::array<relaxed_counter<uint64_t>, RELAYED_COUNT>;

// The counters of one thread that handles datagrams: the control thread's
// (in the context) and each relay worker's. What the management port shows
// is their sum (counters_add), the two times their maximum.
struct sn_counters {
    relaxed_counter<uint32_t> errors = 0;
    relaxed_counter<uint32_t> reg_super = 0;
    relaxed_counter<uint32_t> reg_super_naks = 0;
    relaxed_counter<uint32_t> fwd = 0;
    relaxed_counter<uint32_t> broadcast = 0;
    relaxed_counter<int64_t> last_fwd = 0;
    relaxed_counter<int64_t> last_reg_super = 0;
    drop_counters drops{};
    relayed_counters relayed{};
};

// Adds `part` (read while its thread may run) into `total`: the counts
// summed, the two times the later one.
void counters_add(sn_counters& total, const sn_counters& part);
