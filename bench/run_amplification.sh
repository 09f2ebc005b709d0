#!/usr/bin/env bash
# The amplification table: for every message type, the datagrams and bytes
# a supernode sends toward a spoofed address per datagram it receives, with
# K spoofed edges at one socket (a), at K ports of one address (b), after
# spoofed joins (c) and for a registration in an on-demand community with F
# federated supernodes (d). Runs the meter (tests/soak/ampmeter_main.cpp)
# against each binary given, RUNS times, interleaved, in a network of its
# own; the tables go to standard output.
#
#   bench/run_amplification.sh [SUPERNODE...] [-- ampmeter options...]
#
# Without a binary it measures the release build of this tree. RUNS
# (default 1) repeats the whole round; only the sizes of the ACKs' lists
# (a random window of the federation) differ from run to run.
source "$(dirname "$0")/support/own_netns.sh"
set -euo pipefail
cd "$(dirname "$0")/.."
binaries=()
while [[ $# -gt 0 && "$1" != "--" ]]; do binaries+=("$(realpath "$1")"); shift; done
[[ "${1:-}" == "--" ]] && shift
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEV_WERROR=ON >/dev/null
cmake --build build-release -j8 --target ampmeter supernode >/dev/null
[[ ${#binaries[@]} -eq 0 ]] && binaries=("$PWD/build-release/supernode")
for run in $(seq 1 "${RUNS:-1}"); do
  for sn in "${binaries[@]}"; do
    echo "## run $run"
    timeout 600 build-release/tests/soak/ampmeter --supernode "$sn" "$@"
    echo
  done
done
