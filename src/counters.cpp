// Sums of the counters that each thread keeps of its own.
#include "qev/counters.h"

#include "qev/relay_worker.h"

namespace {

template <class T>
void keep_later(relaxed_counter<T>& total, T part) {
    if (part > total.load()) total = part;
}

}  // namespace

void counters_add(sn_counters& total, const sn_counters& part) {
    total.errors += part.errors.load();
    total.reg_super += part.reg_super.load();
    total.reg_super_naks += part.reg_super_naks.load();
    total.fwd += part.fwd.load();
    total.broadcast += part.broadcast.load();
    keep_later(total.last_fwd, part.last_fwd.load());
    keep_later(total.last_reg_super, part.last_reg_super.load());
    for (std::size_t i = 0; i < DROP_REASON_COUNT; ++i) total.drops[i] += part.drops[i].load();
    for (std::size_t i = 0; i < RELAYED_COUNT; ++i) total.relayed[i] += part.relayed[i].load();
}

sn_counters counters_total(const sn_counters& control, const relay_worker* workers, std::size_t n) {
    sn_counters total = control;
    for (std::size_t i = 0; i < n; ++i) counters_add(total, workers[i].counters);
    return total;
}
