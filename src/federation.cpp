// The federation's place among the communities and its list of supernodes.
#include "qev/federation.h"

#include "qev/log.h"

void add_federation_to_communities(sn_context& ctx) {
    if (!ctx.federation || !ctx.pending_federation) return;
    ctx.communities.adopt(std::move(ctx.pending_federation));
    qlog(LOG_INFO, "added federation '%s' to the list of communities [total: %u]",
         ctx.federation->name(), static_cast<unsigned>(ctx.communities.size()));
}
