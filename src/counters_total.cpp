// One sum over the counters of the control thread and of every worker.
#include "qev/counters_total.h"

#include "qev/worker_loop.h"

void counters_add(sn_counters& sum, const sn_counters& part) {
    sum.errors += part.errors;
    sum.reg_super += part.reg_super;
    sum.reg_super_naks += part.reg_super_naks;
    sum.fwd += part.fwd;
    sum.broadcast += part.broadcast;
    if (part.last_fwd > sum.last_fwd) sum.last_fwd = part.last_fwd;
    if (part.last_reg_super > sum.last_reg_super) sum.last_reg_super = part.last_reg_super;
    for (std::size_t i = 0; i < sum.drops.size(); ++i) sum.drops[i] += part.drops[i];
    for (std::size_t i = 0; i < sum.relayed.size(); ++i) sum.relayed[i] += part.relayed[i];
}

sn_counters counters_total(const sn_context& ctx) {
    sn_counters total = ctx.counters;
    if (const worker_pool* pool = ctx.threads.pool)
        for (std::size_t k = 0; k < pool->count; ++k) counters_add(total, worker_pool_worker(*pool, k).counters);
    return total;
}
