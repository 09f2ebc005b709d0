// The supernode's counters as the management port shows them: the control
// thread's own and every relay worker's together.
#pragma once

#include "qev/counters.h"
#include "qev/sn_context.h"

// Adds `part` to `sum`: counts add up, the two times take the later one.
void counters_add(sn_counters& sum, const sn_counters& part);
// ctx.counters plus those of every worker running (ctx.threads.pool).
sn_counters counters_total(const sn_context& ctx);
