// A relay worker's notes of interest to the control thread (interest_notes.h).
#include "qev/interest_notes.h"

#include <cstring>

#include "qev/table.h"

bool interest_note_post(interest_notes& n, const std::array<char, 20>& community, const mac_address& edge,
                        const mac_address& sn, int64_t now) {
    uint8_t key_bytes[20 + 6 + 6];
    std::memcpy(key_bytes, community.data(), 20);
    std::memcpy(key_bytes + 20, edge.data(), 6);
    std::memcpy(key_bytes + 26, sn.data(), 6);
    // 0 marks an empty slot of the memo.
    const uint64_t key = keyed_hash(key_bytes, sizeof key_bytes) | 1u;
    interest_notes::remembered& m = n.memo[key % INTEREST_NOTE_MEMO];
    if (m.key == key && now >= m.at && now - m.at < INTEREST_NOTE_AGAIN) return false;

    const uint32_t head = n.head.load(std::memory_order_relaxed);
    if (head - n.tail.load(std::memory_order_acquire) >= INTEREST_NOTE_RING) {
        ++n.dropped;
        return false;
    }
    n.ring[head % INTEREST_NOTE_RING] = {community, edge, sn};
    n.head.store(head + 1, std::memory_order_release);
    m.key = key;
    m.at = now;
    return true;
}
