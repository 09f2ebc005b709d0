// The relay view checked against the tables after an operation that
// changed them: EXPECT_VIEW_MATCHES(ctx) fails with every mismatch found.
#pragma once

#include <gtest/gtest.h>

#include "qev/sn_context.h"

// Ends the loop pass first (the probe list is rebuilt there), as the
// control loop would before any worker could rely on it.
::testing::AssertionResult view_matches_tables(sn_context& ctx);

#define EXPECT_VIEW_MATCHES(ctx) EXPECT_TRUE(view_matches_tables(ctx))

// For a test that sets up records after they entered their tables, which
// no writer of the program does without telling the view: tells it, as
// those writers do. An edge's address, socket or announced address:
void view_follow_edge(peer_table& edges, peer_entry& e);
// Supernodes' addresses, in-use state and last_seen:
void view_follow_supernodes(sn_context& ctx);
// A community's users, header mode or keys:
void view_follow_community(community_entry& c);
