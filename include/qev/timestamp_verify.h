// Replay check of a stamp against the last one accepted from its sender.
// Apart from timestamp.h because it needs the record types, and the records
// themselves hold time stamps.
#pragma once

#include "qev/sn_context.h"
#include "qev/timestamp.h"
#include "qev/wire_types.h"

// Verifies `stamp` against the sender's last accepted stamp: that of `sn`
// when a federated supernode's record is given, otherwise that of the edge
// with `sender_mac` in `edges`; with neither, only the clock frame is
// checked. Returns 1 or 0 as time_stamp_verify_and_update.
int verify_sender_time_stamp(const peer_table* edges, peer_entry* sn, const mac_address& sender_mac,
                             time_stamp stamp, int allow_jitter);
