// A receiver's count of one flow: lost frames are exact whatever order and
// repetition the relay delivers in, within the memory of the flow, and what
// lies beyond it is set apart rather than counted as received.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "flows.h"

namespace {

struct flow_case {
    const char* what;
    std::vector<uint64_t> arrivals;
    uint64_t sent;
    uint64_t lost;
    uint64_t late;
    uint64_t duplicates;
    uint64_t stale;
};

}  // namespace

TEST(FlowCount, CountsLostLateAndDuplicateFramesExactly) {
    std::vector<uint64_t> far_behind;
    for (uint64_t s = 0; s <= 100; ++s) far_behind.push_back(s);
    far_behind.push_back(30);  // 70 behind the highest: more than the flow remembers
    const flow_case cases[] = {
        {"in order", {0, 1, 2, 3}, 4, 0, 0, 0, 0},
        {"a hole", {0, 1, 3, 4}, 5, 1, 0, 0, 0},
        {"the first ones missing", {2, 3}, 4, 2, 0, 0, 0},
        {"the last ones missing", {0, 1}, 4, 2, 0, 0, 0},
        {"nothing arrived", {}, 3, 3, 0, 0, 0},
        {"a hole filled late", {0, 2, 1, 3}, 4, 0, 1, 0, 0},
        {"the first frame late", {1, 2, 0}, 3, 0, 1, 0, 0},
        {"a frame twice", {0, 1, 1, 2}, 3, 0, 0, 1, 0},
        {"a late frame twice", {0, 2, 1, 1}, 3, 0, 1, 1, 0},
        {"the highest twice after a jump", {0, 70, 70}, 71, 69, 0, 1, 0},
        {"63 behind is remembered", {0, 64, 1}, 65, 62, 1, 0, 0},
        {"a jump past the memory forgets what was behind", {0, 200, 0}, 201, 199, 0, 0, 1},
        {"too far behind to tell", far_behind, 101, 0, 0, 0, 1},
    };
    for (const flow_case& c : cases) {
        SCOPED_TRACE(c.what);
        flow_count f;
        uint64_t late = 0;
        uint64_t duplicates = 0;
        uint64_t stale = 0;
        for (uint64_t seq : c.arrivals) {
            switch (flow_take(f, seq)) {
                case seq_verdict::late: ++late; break;
                case seq_verdict::duplicate: ++duplicates; break;
                case seq_verdict::stale: ++stale; break;
                case seq_verdict::in_order: break;
            }
        }
        EXPECT_EQ(flow_lost(f, c.sent), c.lost);
        EXPECT_EQ(late, c.late);
        EXPECT_EQ(duplicates, c.duplicates);
        EXPECT_EQ(stale, c.stale);
    }
}
