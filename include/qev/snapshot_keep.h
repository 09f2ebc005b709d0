// Where the snapshot of an orderly stop goes and where the next start finds
// it: the service manager's store (a sealed memfd beside the sockets) when
// the supernode runs under one, and the --snapshot-file when one is set.
// Each copy is taken out of its place as soon as it is read, so that a
// later crash never brings back its stamps.
#pragma once

#include <cstdint>

#include "qev/sn_context.h"

// The store's name of the snapshot.
constexpr const char* SNAPSHOT_STORE_NAME = "snapshot";

// At an orderly stop, once the relay workers have stopped: true when the
// state was kept somewhere (the per-record teardown may then be skipped).
bool snapshot_keep(const sn_context& ctx);
// At start, once the main sockets are bound and before anything reads them:
// restores from the store's copy if one was handed over, else from the
// file; both are removed either way. What else the store handed over and
// nobody took is closed and dropped from the store. false when nothing was
// restored.
bool snapshot_take_back(sn_context& ctx, int64_t now);
