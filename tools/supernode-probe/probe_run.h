// The PINGs of one run: each from a socket of its own, so that an answer is
// matched to its PING by the socket it arrives on (the socket is connected
// to the target, so datagrams from anywhere else never reach it), and each
// from a source MAC of its own. A socket is closed once its PING is
// answered or has timed out: a late answer finds no one listening. A PONG
// names the address its PING came from; one that names the socket of
// another PING of the run answers that other PING and is passed over (an
// address that is none of ours is taken as the PING's own, seen through
// address translation).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ping_codec.h"
#include "target.h"

struct probe_settings {
    target_address target;
    ping_channel channel;
    int count = 3;
    std::chrono::microseconds interval{1'000'000};
    std::chrono::microseconds timeout{2'000'000};
};

enum class ping_fate { answered, timed_out, refused, unsendable, bad_answer };

struct ping_result {
    int seq = 0;            // from 1
    ping_fate fate = ping_fate::timed_out;
    double rtt_ms = 0;      // answered only
    std::string detail{};   // why, when not answered
    mac_address src_mac{};
    wire_sock local{};      // the PING's socket
    std::optional<pong_info> pong{};
};

// Told of each PING's fate as it is settled.
using ping_observer = std::function<void(const ping_result&)>;

// Sends settings.count PINGs, settings.interval apart, each waited for
// settings.timeout; returns them in order of sequence.
std::vector<ping_result> run_probe(const probe_settings& settings, const ping_observer& observe);
