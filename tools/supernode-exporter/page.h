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
};

std::string render_page(const supernode_snapshot& s, const page_context& c);
