// A relay worker's own state: everything the packet path writes lives here,
// one per worker thread, so that no two workers share a written cache line
// and none takes a lock. What the worker reads of the tables it reads
// through the relay view (relay_view.h); it never sees the context.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qev/wire_types.h"

struct relay_view;
struct qsbr_domain;
struct qsbr_reader;
struct control_queue;
