#include "plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "html.h"

namespace {

// LEFT holds a grouped label of up to ten characters ("10,000,000").
constexpr int LEFT = 80, RIGHT = 16, TOP = 26, BOTTOM = 24;

struct series {
    const char* css_class;
    const char* title;
    const char* colour;
    // A pointer to the member of rate_point to plot, which lets both panels share the drawing
    // code.
    double rate_point::*value;
};

constexpr series FRAMES{"frames", "Relayed frames per second", "#1f6fb4", &rate_point::frames_per_s};
constexpr series REGISTRATIONS{"registrations", "Registrations per second", "#c0392b",
                               &rate_point::registrations_per_s};

// Formats coordinates, to a tenth of a pixel.
std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

// A value of the scale: 1, 2 or 5 times a power of ten, or half of one.
std::string label(double v) {
    if (v >= 1000) return grouped(std::llround(v));
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// Where the panel's plotting area lies and how values map into it.
struct frame {
    // window_ms and top_value are divisors and must not be 0; draw_panel gets the latter from
    // nice_ceiling, which returns a positive number.
    int x, y, w, h;
    int64_t start_ms, window_ms;
    double top_value;
    double px(int64_t at_ms) const {
        return x + w * static_cast<double>(at_ms - start_ms) / static_cast<double>(window_ms);
    }
    // SVG's y grows downwards, so the value is subtracted: 0 lies at y + h and top_value at y.
    // Clamping keeps the line inside the panel.
    double py(double v) const { return y + h - h * std::clamp(v / top_value, 0.0, 1.0); }
};

void draw_axes(std::ostringstream& o, const frame& f) {
    o << "<rect x=\"" << f.x << "\" y=\"" << f.y << "\" width=\"" << f.w << "\" height=\"" << f.h
      << "\" fill=\"#fbfbfb\" stroke=\"#bbb\"/>\n";
    for (int i = 0; i <= 2; ++i) {  // value lines at 0, half and the top
        const double v = f.top_value * i / 2.0;
        const std::string y = number(f.py(v));
        o << "<line x1=\"" << f.x << "\" x2=\"" << f.x + f.w << "\" y1=\"" << y << "\" y2=\"" << y
          << "\" stroke=\"#e2e2e2\"/>\n"
          << "<text x=\"" << f.x - 6 << "\" y=\"" << y << "\" dy=\"0.35em\" text-anchor=\"end\">" << label(v)
          << "</text>\n";
    }
    const int64_t minutes = f.window_ms / 60000;
    // A window of ten minutes gets labels at -10m, -8m and so on to now; one of five minutes or
    // less gets a label each minute.
    const int64_t step = minutes > 5 ? 2 : 1;
    for (int64_t m = minutes; m >= 0; m -= step) {  // time labels, in minutes before now
        const std::string x = number(f.px(f.start_ms + f.window_ms - m * 60000));
        o << "<text x=\"" << x << "\" y=\"" << f.y + f.h + 16 << "\" text-anchor=\"middle\">"
          << (m == 0 ? std::string("now") : "-" + std::to_string(m) + "m") << "</text>\n";
    }
}

void draw_segment(std::ostringstream& o, const frame& f, const series& s, const std::vector<rate_point>& seg) {
    // A polyline through a single point draws nothing, so a lone sample is shown as a dot.
    if (seg.size() == 1) {
        o << "<circle class=\"" << s.css_class << "\" cx=\"" << number(f.px(seg[0].at_ms)) << "\" cy=\""
          << number(f.py(seg[0].*s.value)) << "\" r=\"2.5\" fill=\"" << s.colour << "\"/>\n";
        return;
    }
    o << "<polyline class=\"" << s.css_class << "\" fill=\"none\" stroke=\"" << s.colour
      << "\" stroke-width=\"2\" points=\"";
    for (std::size_t i = 0; i < seg.size(); ++i)
        o << (i ? " " : "") << number(f.px(seg[i].at_ms)) << ',' << number(f.py(seg[i].*s.value));
    o << "\"/>\n";
}

void draw_panel(std::ostringstream& o, const plot_geometry& g, int y0, const series& s,
                const std::vector<rate_point>& shown, int64_t start_ms) {
    double top = 0;
    for (const auto& p : shown) top = std::max(top, p.*s.value);
    const frame f{LEFT,     y0 + TOP,    g.width - LEFT - RIGHT, g.panel_height - TOP - BOTTOM,
                  start_ms, g.window_ms, nice_ceiling(top)};
    o << "<g class=\"panel " << s.css_class << "\">\n"
      << "<text x=\"" << f.x << "\" y=\"" << y0 + 17 << "\" font-weight=\"bold\" fill=\"" << s.colour << "\">"
      << s.title << "</text>\n";
    if (!shown.empty())
        o << "<text class=\"latest\" x=\"" << f.x + f.w << "\" y=\"" << y0 + 17
          << "\" text-anchor=\"end\" font-weight=\"bold\" fill=\"" << s.colour << "\">latest "
          << rate_text(shown.back().*s.value) << "</text>\n";
    draw_axes(o, f);
    if (shown.empty()) {
        o << "<text x=\"" << f.x + f.w / 2 << "\" y=\"" << f.y + f.h / 2
          << "\" text-anchor=\"middle\" fill=\"#777\">no samples yet</text>\n";
    }
    std::vector<rate_point> seg;
    for (const auto& p : shown) {
        if (p.starts_segment && !seg.empty()) {
            draw_segment(o, f, s, seg);
            seg.clear();
        }
        seg.push_back(p);
    }
    if (!seg.empty()) draw_segment(o, f, s, seg);
    o << "</g>\n";
}

}  // namespace

double nice_ceiling(double v) {
    // Written as !(v > 0) so that NaN is caught too. No samples, or rates that are all 0, thus
    // give an axis up to 1.
    if (!(v > 0) || !std::isfinite(v)) return 1;
    // Rounds up to 1, 2 or 5 times a power of ten: for 37 the power is 10, 10 and 20 are too
    // small, and the result is 50. The tiny tolerance keeps a value such as 50 from jumping to 100
    // through rounding.
    const double power = std::pow(10.0, std::floor(std::log10(v)));
    // v lies in [power, 10 power), up to rounding of the logarithm.
    for (const double m : {0.5, 1.0, 2.0, 5.0})
        if (m * power >= v * (1 - 1e-12)) return m * power;
    return 10 * power;
}

std::string rate_plot_svg(const std::vector<rate_point>& points, int64_t now_ms, const plot_geometry& g) {
    const int64_t start_ms = now_ms - g.window_ms;
    std::vector<rate_point> shown;
    for (const auto& p : points)
        if (p.at_ms >= start_ms && p.at_ms <= now_ms) {
            shown.push_back(p);
            // A segment cut by the window's start begins at its first shown point.
            if (shown.size() == 1) shown.back().starts_segment = true;
        }
    const int height = 2 * g.panel_height;
    std::ostringstream o;
    o << "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"rates\" width=\"100%\" viewBox=\"0 0 " << g.width << ' '
      << height
      << "\" role=\"img\" font-family=\"sans-serif\" font-size=\"12\">\n"
      << "<title>Relayed frames and registrations per second, last " << g.window_ms / 60000 << " minutes</title>\n";
    draw_panel(o, g, 0, FRAMES, shown, start_ms);
    draw_panel(o, g, g.panel_height, REGISTRATIONS, shown, start_ms);
    o << "</svg>\n";
    return o.str();
}
