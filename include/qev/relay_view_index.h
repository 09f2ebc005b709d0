// The writer's side of the relay view's sharded index (relay_view.h has the
// readers' lookup and walk). One thread, the view's writer, calls these.
#pragma once

#include <string_view>

#include "qev/qsbr.h"
#include "qev/relay_view.h"

// Replaces the entry of `key` by `record` (nullptr: removes it), copying its
// one shard (two on a split, and the directory's pointers when it doubles),
// retiring what it replaced through `qsbr`. Sets *old to the record it took
// out, which the caller retires. false without memory: nothing changed.
bool rv_index_set(rv_index& ix, qsbr_domain& qsbr, rv_costs& costs, std::string_view key, rv_key_fn key_of,
                  const void* record, const void** old);
// Frees the index and every record in it (with free_record), at once: no
// reader may look at it any more.
void rv_index_free(rv_index& ix, void (*free_record)(void*));
// Frees a block of the index (a shard, a directory) or any block made with
// ::operator new.
void rv_free_block(void* p);
