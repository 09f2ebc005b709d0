#include "qev/service.h"

#include <gtest/gtest.h>

#include "communities.h"
#include "qev/federation.h"
#include "qev/sn_context.h"

// The status line counts what the operator thinks of: communities without
// the federation, edges of all of them, supernodes of the federation, and
// the relay workers.
TEST(ServiceStatus, CountsCommunitiesEdgesFederatedSupernodesAndWorkers) {
    static sn_context ctx;
    make_ready_context(ctx);
    EXPECT_EQ(service_status_line(ctx), "communities 0, edges 0, federated supernodes 0, relay workers 1");
    add_community(ctx, "alpha");
    add_community(ctx, "beta");
    ctx.threads.workers = 12;
    EXPECT_EQ(service_status_line(ctx), "communities 2, edges 0, federated supernodes 0, relay workers 12");
    sn_context_term(ctx);
}

TEST(ServiceWait, OnlyAWatchdogShortensTheWait) {
    service_notifier n;
    EXPECT_EQ(service_wait_ms(n, 10000), 10000);
    n.watchdog_interval_us = 2'000'000;
    n.next_watchdog_us = INT64_MAX / 2;  // far ahead
    EXPECT_EQ(service_wait_ms(n, 10000), 10000);
    n.next_watchdog_us = 0;  // overdue
    EXPECT_EQ(service_wait_ms(n, 10000), 0);
}
