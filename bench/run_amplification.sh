#!/usr/bin/env bash
# The amplification table: for every message type, the datagrams and bytes
# a supernode sends toward a spoofed address per datagram it receives, with
# K spoofed edges at one socket (a), at K ports of one address (b), after
# spoofed joins (c) and for a registration in an on-demand community with F
# federated supernodes (d). Runs the meter (tests/soak/ampmeter_main.cpp)
# against each binary given, RUNS times, interleaved, in a network of its
# own, and prints per binary the medians of the runs with their range.
#
#   bench/run_amplification.sh [SUPERNODE...] [-- ampmeter options...]
#
# Without a binary it measures the release build of this tree. RUNS
# defaults to 3; only the sizes of the ACKs' supernode lists (a random
# window of the federation) differ from run to run.
source "$(dirname "$0")/support/own_netns.sh"
set -euo pipefail
cd "$(dirname "$0")/.."
binaries=()
while [[ $# -gt 0 && "$1" != "--" ]]; do binaries+=("$(realpath "$1")"); shift; done
[[ "${1:-}" == "--" ]] && shift
# BUILD_DIR: a configured tree to use (built there, not configured again);
# by default build-release, a RelWithDebInfo tree made here.
build=${BUILD_DIR:-build-release}
if [[ -z "${BUILD_DIR:-}" ]]; then
  cmake -S . -B build-release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEV_WERROR=ON >/dev/null
fi
cmake --build "$build" -j8 --target ampmeter supernode >/dev/null
[[ ${#binaries[@]} -eq 0 ]] && binaries=("$(realpath "$build")/supernode")
work=$(mktemp -d)
for run in $(seq 1 "${RUNS:-3}"); do
  for i in "${!binaries[@]}"; do
    echo "run $run: ${binaries[$i]}" >&2
    timeout 600 "$build"/tests/soak/ampmeter --supernode "${binaries[$i]}" "$@" > "$work/$i.$run" 2>/dev/null
  done
done
for i in "${!binaries[@]}"; do
  echo "## ${binaries[$i]}: medians of ${RUNS:-3} runs (range where they differ)"
  echo
  python3 - "$work/$i".* <<'PY'
import re, statistics, sys
rows, order = {}, []
for path in sys.argv[1:]:
    for line in open(path):
        if not re.match(r"^\| [abcd] \|", line):
            continue
        c = [x.strip() for x in line.strip().strip("|").split("|")]
        if (c[0], c[1]) not in rows:
            rows[(c[0], c[1])] = []
            order.append((c[0], c[1]))
        rows[(c[0], c[1])].append(c)
def med(v):
    m = statistics.median(v)
    return f"{m:g}" if min(v) == max(v) else f"{m:g} ({min(v):g}-{max(v):g})"
print("| | datagram received | datagrams out per datagram | bytes out per datagram | bytes out per byte in"
      " | largest out | toward the victim, first run (type:datagrams/bytes) |")
print("|---|---|---|---|---|---|---|")
for k in order:
    rs = rows[k]
    cols = [med([float(r[j]) for r in rs]) for j in (3, 4, 5)]
    print(f"| {k[0]} | {k[1]} | {' | '.join(cols)} | {max(int(r[6]) for r in rs)} | {rs[0][7]} |")
PY
  echo
done
echo "the runs' own tables: $work" >&2
