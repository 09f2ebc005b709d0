#include "view_check.h"

#include <sstream>

#include "log_capture.h"
#include "qev/relay_view_check.h"
#include "qev/relay_view_feed.h"

void view_follow_edge(peer_table& edges, peer_entry& e) { relay_view_peer_moved(edges, e, e.sockaddr); }
void view_follow_supernodes(sn_context& ctx) { relay_view_resync_supernodes(ctx); }
void view_follow_community(community_entry& c) { relay_view_community_changed(c); }

::testing::AssertionResult view_matches_tables(sn_context& ctx) {
    relay_view_pass(ctx);
    log_capture lines(LOG_DEBUG);
    const int mismatches = relay_view_mismatches(ctx);
    if (mismatches == 0) return ::testing::AssertionSuccess();
    std::istringstream text(lines.text());
    std::string found;
    for (std::string line; std::getline(text, line);)
        if (line.find("relay view differs") != std::string::npos) found += "\n  " + line;
    return ::testing::AssertionFailure() << mismatches << " mismatches between the relay view and the tables:"
                                         << found;
}
