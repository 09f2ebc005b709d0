// The status page's plot: relayed frames per second and registrations per
// second over the last minutes, as inline SVG (no script, no external file).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rates.h"

// In the units of the SVG's viewBox: the browser scales the whole plot to
// the width it is given (all of it, width 100%), keeping its proportions.
struct plot_geometry {
    int width = 760;             // of the whole plot
    int panel_height = 160;      // of each of the two panels, labels included
    int64_t window_ms = 600000;  // the span shown, ending at now
};

// One <svg> element of two panels, frames above, registrations below, each
// scaled to its own largest value in the window and headed by its latest
// value (class "latest"). Points older than the window are left out; a
// segment (see rate_point) is a polyline of its own, a lone point a dot.
// With no point in the window, each panel says so.
std::string rate_plot_svg(const std::vector<rate_point>& points, int64_t now_ms, const plot_geometry& g = {});

// The smallest of 1, 2, 5 times a power of ten that is >= v (1 for v <= 0):
// the top of a panel's scale.
double nice_ceiling(double v);
