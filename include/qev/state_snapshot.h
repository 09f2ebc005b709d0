// A snapshot of what the edges and the federated supernodes would notice
// losing across a restart: the supernode's identity (MAC, token), the key
// time, the start time and the stamp generator, the external addresses it
// learned, every community with its header mode, sub-network and the
// digests of its users, every edge in table order, the associations of
// remote edges and the federation's records. Not the key schedules and
// secrets that follow from the configuration: those are derived again.
//
// Written at an orderly stop, once the relay workers have stopped (the
// replay cells they move live in the relay view); read at the next start
// into the fresh state that options and community list made, and merged
// only when it is whole: the configuration wins wherever they differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qev/sn_context.h"

// A sealed memfd holding the snapshot (no write, shrink or grow, sealed),
// or -1.
int snapshot_to_memfd(const sn_context& ctx);
// Writes the snapshot to path: a temporary file of mode 0600 beside it,
// fsync, rename over path, fsync of the directory. false (logged) on any
// failure; no temporary file is left behind.
bool snapshot_write_file(const sn_context& ctx, const std::string& path);
// Restores from an fd (a memfd or an opened file) at `now`: refuses the
// whole snapshot with one warning "snapshot refused: <reason>; starting
// empty" at any fault, else merges it and logs "restored N communities, N
// edges, N supernodes from snapshot in N ms". For start-up: after the
// community list is loaded and the main sockets are bound, before the
// resolver thread starts and before any socket is read.
bool snapshot_restore_fd(sn_context& ctx, int fd, int64_t now);

// --snapshot-file at start-up: restores from the file when there is one
// and removes it whatever the outcome, so that a later crash cannot bring
// back the stamps it holds. false when nothing was restored.
bool snapshot_restore_file(sn_context& ctx, const std::string& path, int64_t now);

// The snapshot's bytes as written at `now` (the time its age is measured
// from), appended to out.
void snapshot_encode(const sn_context& ctx, int64_t now, std::vector<uint8_t>& out);
// The same as snapshot_restore_fd, from bytes in memory.
bool snapshot_restore(sn_context& ctx, const uint8_t* data, std::size_t len, int64_t now);
