// The exporter's status page: one HTML document without script, built from
// one snapshot and the plot of the sampled rates. Every value taken from the
// supernode (community names, descriptions, addresses) is escaped.
#pragma once

#include <string>

#include "snapshot.h"

struct page_context {
    std::string target;       // the management port asked, "host:port"
    int refresh_seconds = 5;  // the page reloads itself this often
    std::string plot_svg;     // rate_plot_svg(), put in as it is
    // The host the title names the supernode by (shown_host()); the title
    // adds the main port that the snapshot's info gives.
    std::string host;
    // Set when the snapshot shown is an earlier one because the latest poll
    // failed: how it failed (the failed snapshot's error), whether the
    // supernode said it was busy, and how old a snapshot may be shown.
    std::string latest_failure;
    bool latest_busy = false;
    int stale_after_seconds = 0;
};

std::string render_page(const supernode_snapshot& s, const page_context& c);

// "host:main_port" (an IPv6 host in brackets) from the snapshot's info, or
// the host alone when the snapshot is down or has no port.
std::string page_address(const std::string& host, const supernode_snapshot& s);
