#include "fake_management.h"
#include "snapshot.h"

#include <gtest/gtest.h>

// A supernode older than the traffic command answers it "unknowncmd": the
// snapshot stays up without those families, and a supernode that knows the
// command gives them. Any other failure of the command still fails the poll.
TEST(Snapshot, TrafficRowsAreOptionalOnlyForASupernodeThatDoesNotKnowThem) {
    fake_management fake;
    ASSERT_NE(fake.port, 0);
    mgmt_target target;
    target.port = fake.port;
    target.timeout_seconds = 2.0;

    supernode_snapshot current = take_snapshot(target);
    ASSERT_TRUE(current.up) << current.error;
    EXPECT_FALSE(current.traffic.empty());
    EXPECT_NE(metrics_text(current).find("# TYPE qev_supernode_relayed_frames_total"), std::string::npos);

    fake.knows_traffic = false;
    supernode_snapshot older = take_snapshot(target);
    ASSERT_TRUE(older.up) << older.error;
    EXPECT_TRUE(older.traffic.empty());
    const std::string text = metrics_text(older);
    EXPECT_NE(text.find("qev_supernode_up 1"), std::string::npos);
    EXPECT_EQ(text.find("# TYPE qev_supernode_relayed_frames_total"), std::string::npos);
    EXPECT_NE(text.find("# TYPE qev_supernode_packets_total"), std::string::npos);

    fake.busy = true;
    EXPECT_FALSE(take_snapshot(target).up);
}
