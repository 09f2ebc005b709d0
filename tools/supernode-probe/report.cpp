/*
 * Turns settled ping results into what the user sees: lines printed as the run goes and a closing
 * summary, or a single JSON object, plus the exit status. Both forms take their counts and
 * round-trip figures from summarize(), so they agree for the same results. The results are only
 * read; the one thing remembered between calls is told_supernode, which ping() sets after printing
 * the supernode's details.
 */
#include "report.h"

#include <algorithm>
#include <cstdio>

#include "qev/log.h"

namespace {

// The text is built in a local buffer, so it is copied into a std::string before that buffer goes
// away.
std::string mac_string(const mac_address& mac) {
    mac_text_buf buf;
    return mac_to_text(buf, mac);
}

std::string sock_string(const wire_sock& sock) {
    sock_text_buf buf;
    const char* t = sock_to_text(buf, &sock);
    return t ? t : "";
}

const char* fate_text(ping_fate f) {
    switch (f) {
    case ping_fate::answered: return "answered";
    case ping_fate::timed_out: return "timeout";
    case ping_fate::refused: return "port unreachable";
    case ping_fate::unsendable: return "not sent";
    case ping_fate::bad_answer: return "not a PONG";
    }
    // There is no default case above, so compilers that check enum switches can point out a
    // ping_fate without a text.
    return "?";
}

std::string header_kind(const ping_channel& ch) {
    return ch.encrypted ? "encrypted" : "plain";
}

nlohmann::json pong_json(const pong_info& p) {
    return {{"mac", mac_string(p.mac)},     {"version", p.version}, {"uptime", p.uptime},
            {"uptime_text", uptime_text(p.uptime)}, {"load", p.load}, {"seen_as", sock_string(p.seen_as)}};
}

}  // namespace

// Works from whole units and drops the leftover seconds: 93784 gives 1 day, 26 % 24 = 2 hours and
// 1563 % 60 = 3 minutes, so "1d 2h 3m".
std::string uptime_text(uint32_t seconds) {
    if (seconds < 60) return std::to_string(seconds) + "s";
    const uint32_t days = seconds / 86400;
    const uint32_t hours = seconds / 3600 % 24;
    const uint32_t minutes = seconds / 60 % 60;
    std::string t;
    if (days) t += std::to_string(days) + "d ";
    // Once days are shown, a zero hour is kept, so 86400 reads "1d 0h 0m".
    if (days || hours) t += std::to_string(hours) + "h ";
    return t + std::to_string(minutes) + "m";
}

rtt_summary summarize(const std::vector<ping_result>& results) {
    rtt_summary s;
    s.sent = results.size();
    std::vector<double> rtts;
    for (const ping_result& r : results)
        if (r.fate == ping_fate::answered) rtts.push_back(r.rtt_ms);
    s.answered = rtts.size();
    // With no answers the times stay 0 and front() is not called on an empty vector. Callers check
    // answered before showing the times.
    if (rtts.empty()) return s;
    std::sort(rtts.begin(), rtts.end());
    const std::size_t n = rtts.size();
    s.min_ms = rtts.front();
    s.max_ms = rtts.back();
    // An even count has no middle element, so the two around the middle are averaged: 1, 2, 4, 10
    // gives (2 + 4) / 2 = 3.
    s.median_ms = n % 2 ? rtts[n / 2] : (rtts[n / 2 - 1] + rtts[n / 2]) / 2;
    return s;
}

// One bad answer outranks everything else, even when all other pings were answered. An empty list
// has 0 sent and 0 answered, and so counts as all answered.
int exit_status(const std::vector<ping_result>& results) {
    if (std::any_of(results.begin(), results.end(), [](const ping_result& r) { return r.fate == ping_fate::bad_answer; }))
        return PROBE_BAD_USAGE_OR_ANSWER;
    const rtt_summary s = summarize(results);
    if (s.answered == s.sent) return PROBE_ALL_ANSWERED;
    return s.answered == 0 ? PROBE_NONE_ANSWERED : PROBE_SOME_LOST;
}

void text_report::header(const probe_settings& s) const {
    std::printf("PING %s: community \"%s\", %s header\n", target.c_str(), s.channel.name().c_str(),
                header_kind(s.channel).c_str());
    // Standard output is usually block buffered when it goes to a pipe or file; flushing lets a
    // reader there see each line as it happens.
    std::fflush(stdout);
}

void text_report::ping(const ping_result& r) {
    if (r.fate == ping_fate::answered) {
        std::printf("answer from %s: seq=%d time=%.3f ms\n", target.c_str(), r.seq, r.rtt_ms);
        // The flag is set only once details are printed, so an answer without a pong leaves them
        // for a later one.
        if (!told_supernode && r.pong) {
            std::printf("supernode %s, version \"%s\", uptime %s, load %u\n", mac_string(r.pong->mac).c_str(),
                        r.pong->version.c_str(), uptime_text(r.pong->uptime).c_str(), r.pong->load);
            told_supernode = true;
        }
    } else if (r.fate == ping_fate::bad_answer) {
        std::printf("bad answer from %s: seq=%d %s\n", target.c_str(), r.seq, r.detail.c_str());
    } else {
        std::printf("no answer: seq=%d (%s%s%s)\n", r.seq, fate_text(r.fate), r.detail.empty() ? "" : ": ",
                    r.detail.c_str());
    }
    std::fflush(stdout);
}

void text_report::summary(const std::vector<ping_result>& results) const {
    const rtt_summary s = summarize(results);
    // Both counts come from the same vector and answered is a subset of sent, so the unsigned
    // subtraction cannot wrap.
    std::printf("--- %s: %zu sent, %zu answered, %zu lost", target.c_str(), s.sent, s.answered, s.sent - s.answered);
    if (s.answered)
        std::printf(", rtt min/median/max = %.3f/%.3f/%.3f ms", s.min_ms, s.median_ms, s.max_ms);
    std::printf("\n");
    std::fflush(stdout);
}

nlohmann::json json_report(const std::string& target, const probe_settings& s,
                           const std::vector<ping_result>& results) {
    nlohmann::json pings = nlohmann::json::array();
    // Stays null unless some result carries a pong; the first one found fills it, and later ones
    // are ignored.
    nlohmann::json supernode = nullptr;
    for (const ping_result& r : results) {
        nlohmann::json p = {{"seq", r.seq}, {"result", fate_text(r.fate)}};
        if (r.fate == ping_fate::answered) p["rtt_ms"] = r.rtt_ms;
        if (!r.detail.empty()) p["detail"] = r.detail;
        if (r.pong && supernode.is_null()) supernode = pong_json(*r.pong);
        pings.push_back(std::move(p));
    }
    const rtt_summary sum = summarize(results);
    nlohmann::json rtt = nullptr;
    // Null rather than zeros when nothing was answered, so a reader cannot mistake the defaults
    // for measured times.
    if (sum.answered) rtt = {{"min", sum.min_ms}, {"median", sum.median_ms}, {"max", sum.max_ms}};
    return {{"target", target},
            {"community", s.channel.name()},
            {"header", header_kind(s.channel)},
            {"sent", sum.sent},
            {"answered", sum.answered},
            {"lost", sum.sent - sum.answered},
            {"rtt_ms", rtt},
            {"supernode", supernode},
            {"pings", pings},
            {"status", exit_status(results)}};
}
