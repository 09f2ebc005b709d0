#!/usr/bin/env bash
# Relay speed over IPv6 against IPv4: the supernode listens on 127.0.0.1 and
# [::1] (--listen6) and edgepairs drives it over one family at a time, in
# interleaved rounds (v4 v6, then v6 v4, ...), a fresh supernode for every
# run. Prints each run's line, then the median pps of each family with the
# range, and the ratio v6/v4. Runs in a network namespace of its own with
# only loopback up.
#
#   bench/run_v6_ratio.sh [BUILD_DIR] [ROUNDS] [SECONDS] [PAIRS] [SN_CPU] [TOOL_CPUS] [EDGEPAIRS OPTIONS...]
#
# Defaults: build, 5 rounds of 5 s, 4 pairs, the supernode on CPU 4 and the
# tool on CPUs 5-8 (taskset -c); options after the sixth argument go to
# edgepairs (e.g. --encrypted --community NAME, --broadcast, --payload 256).
set -euo pipefail

source "$(dirname "$0")/support/own_netns.sh"

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
ROUNDS=${2:-5}
SECONDS_PER_RUN=${3:-5}
PAIRS=${4:-4}
SN_CPU=${5:-4}
TOOL_CPUS=${6:-5-8}
shift $(( $# < 6 ? $# : 6 ))
EXTRA=("$@")
(( ROUNDS >= 1 && ROUNDS <= 50 )) || { echo "ROUNDS: 1..50" >&2; exit 2; }

if ! ip -6 addr show lo | grep -q 'inet6 ::1/128'; then
    echo "run_v6_ratio: no ::1 on lo in the namespace; nothing to compare" >&2
    exit 1
fi

PORT=22654
MGMT=22645
WORK=$(mktemp -d /tmp/v6ratio.XXXXXX)
SN=""
cleanup() {
    if [[ -n $SN ]]; then
        kill -INT "$SN" 2>/dev/null || true
        sleep 0.3
        kill -KILL "$SN" 2>/dev/null || true
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT

# Encrypted runs name their community in a list, so that it is served with
# encrypted headers from the start.
community=loadtest
for ((i = 0; i < ${#EXTRA[@]}; ++i)); do
    [[ ${EXTRA[i]} == --community && $((i + 1)) -lt ${#EXTRA[@]} ]] && community=${EXTRA[i + 1]}
done
echo "$community" > "$WORK/communities.txt"

# run FAMILY: one run on a fresh supernode; its edgepairs line.
run() {
    local server
    if [[ $1 == v6 ]]; then server="[::1]:$PORT"; else server="127.0.0.1:$PORT"; fi
    # All edges on one address, broadcasts as fast as they go: no bounds on
    # broadcast copies (--broadcast runs would measure those otherwise).
    taskset -c "$SN_CPU" "$BUILD/supernode" -p 127.0.0.1:$PORT --listen6 "[::1]:$PORT" -t $MGMT \
        -c "$WORK/communities.txt" --max-broadcast-copies-per-address 0 --max-broadcast-bytes-per-address 0 \
        --max-broadcast-copies-per-community 0 >"$WORK/sn.log" 2>&1 &
    SN=$!
    local waited=0
    until grep -q "supernode started" "$WORK/sn.log" 2>/dev/null; do
        sleep 0.1
        waited=$((waited + 1))
        if (( waited > 50 )) || ! kill -0 "$SN" 2>/dev/null; then
            echo "run_v6_ratio: the supernode did not start:" >&2
            cat "$WORK/sn.log" >&2
            exit 1
        fi
    done
    local line
    line=$(timeout $((SECONDS_PER_RUN + 30)) taskset -c "$TOOL_CPUS" "$BUILD/bench/edgepairs" --server "$server" \
        --pairs "$PAIRS" --seconds "$SECONDS_PER_RUN" "${EXTRA[@]}" 2>&1 | tail -1) || true
    kill -INT "$SN" 2>/dev/null || true
    wait "$SN" 2>/dev/null || true
    SN=""
    echo "$line"
}

pps_of() { sed -n 's/.* pps=\([0-9]*\) .*/\1/p' <<<"$1" | head -1; }

v4=()
v6=()
for ((r = 1; r <= ROUNDS; ++r)); do
    if (( r % 2 )); then order=(v4 v6); else order=(v6 v4); fi
    for fam in "${order[@]}"; do
        line=$(run "$fam")
        echo "round $r $fam: $line"
        pps=$(pps_of "$line")
        [[ -z $pps ]] && { echo "run_v6_ratio: no pps in that run" >&2; continue; }
        if [[ $fam == v4 ]]; then v4+=("$pps"); else v6+=("$pps"); fi
    done
done

python3 - "${v4[*]:-}" "${v6[*]:-}" <<'PY'
import statistics, sys
v4 = [int(x) for x in sys.argv[1].split()]
v6 = [int(x) for x in sys.argv[2].split()]
if not v4 or not v6:
    sys.exit("run_v6_ratio: a family has no run to count")
m4, m6 = statistics.median(v4), statistics.median(v6)
def spread(v, m):
    return f"{min(v)}-{max(v)}, spread {100 * (max(v) - min(v)) / m:.0f}%"
print(f"v4: median pps {m4:.0f} ({spread(v4, m4)}) over {len(v4)} runs")
print(f"v6: median pps {m6:.0f} ({spread(v6, m6)}) over {len(v6)} runs")
print(f"ratio v6/v4 {m6 / m4:.3f}")
PY
