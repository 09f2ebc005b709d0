// Why a datagram of the main port was dropped. Each reason has its own
// counter, so that an operator can tell a misconfigured edge (unknown
// community, rejected stamps) from an attack (no matching keys, unknown
// supernode, caps reached, junk shed).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Every drop reason, one line each, in the order the management port lists
// them: the enum below, its count and the names the management port shows
// (the reason's own name, "short_datagram", ...) all come from this list.
#define QEV_DROP_REASONS(X)                                                                        \
    X(short_datagram)         /* too short for a common header */                                  \
    X(plain_header_refused)   /* plain header to a community that uses encrypted ones */           \
    X(no_matching_keys)       /* seemingly encrypted, and no community's keys fit */               \
    X(bad_common_header)      /* wrong version */                                                  \
    X(static_key_refused)     /* static key where a community with users needs its dynamic one */  \
    X(unknown_supernode)      /* flagged as from a supernode we are not federated with */          \
    X(expired_ttl)                                                                                 \
    X(unknown_type)                                                                                \
    X(unknown_community)                                                                           \
    X(wrong_community)        /* a type not meant for this kind of community */                    \
    X(wrong_sender)           /* a type only federated supernodes may send */                      \
    X(rejected_stamp)         /* replayed, or out of the clock's frame */                          \
    X(unallowed_community)    /* a registration for a community that may not be created */         \
    X(user_proof_failed)      /* a user's registration without the right trailer */                \
    X(from_self)              /* our own registration come back */                                 \
    X(too_large)              /* too large to relay with the sender's address added */             \
    X(own_address)            /* a supernode record for one of our own addresses */                \
    X(unusable_address)       /* a supernode entry naming no unicast destination we can send to */ \
    X(cap_reached)            /* a table is full */                                                \
    X(remote_edge_cap)        /* an association beyond --max-remote-edges or its sender's share */ \
    X(unsolicited_peer_info)  /* a PEER_INFO that answers no query pending here */                 \
    X(junk_shed)              /* unknown senders' share of a busy loop used up */                  \
    X(broadcast_limited)      /* a broadcast copy over its address's bounds (one a copy) */        \
    X(broadcast_shed)         /* edges not reached, the community's share used up (one an edge) */ \
    X(wrong_cookie)           /* a REGISTER_SUPER_ACK answering no REGISTER_SUPER of ours */       \
    X(stale_cookie)           /* one answering the REGISTER_SUPER a forced refresh replaced */     \
    X(control_queue_full)     /* a worker's queue to the control thread was full */                \
    /* a new reason: one line above this one */

enum class drop_reason : uint8_t {
#define QEV_DROP_REASON_ENUMERATOR(reason) reason,
    QEV_DROP_REASONS(QEV_DROP_REASON_ENUMERATOR)
#undef QEV_DROP_REASON_ENUMERATOR
};

#define QEV_DROP_REASON_ONE(reason) +1
constexpr std::size_t DROP_REASON_COUNT = 0 QEV_DROP_REASONS(QEV_DROP_REASON_ONE);
#undef QEV_DROP_REASON_ONE
static_assert(DROP_REASON_COUNT <= 256, "drop_reason is one byte");

// The reason as the management port names it ("short_datagram", ...).
const char* drop_reason_name(drop_reason reason);
