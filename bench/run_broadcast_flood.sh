#!/usr/bin/env bash
# Broadcast amplification and the cost of a broadcast flood, two supernode
# builds side by side (A and B, e.g. main and a change), each run on a fresh
# supernode, the builds interleaved (A B, then B A, ...). Runs in a network
# namespace of its own with only loopback up, and needs root there (the
# spoofed registrations go out through a raw socket).
#
#   bench/run_broadcast_flood.sh amplification SUPERNODE_A SUPERNODE_B [ROUNDS]
#       K spoofed edges (2,000 and 20,000) at one socket of a victim and at
#       K ports of its address; per broadcast received: datagrams and bytes
#       the supernode sends toward the victim; and with 2,000 at ports, 100
#       broadcasts of 1,000 bytes a second for 5 s: bytes a second toward it.
#   bench/run_broadcast_flood.sh load SUPERNODE_A SUPERNODE_B [ROUNDS] [PLACEMENT...]
#       100,000 spoofed edges in one community (at one socket, at ports of
#       one address, at addresses of their own), 50 broadcasts a second for
#       20 s; meanwhile an honest pair of another community registers and
#       relays 2,000 frames a second for 10 s. The pair's delivery, p99 and
#       registration, and the supernode's CPU share during the pair's run.
#
# BUILD (default build) holds bench/bcastflood; EDGELOAD defaults to the
# shared load generator (QEV_SHARED_BENCH, default ../shared/bench beside
# the checkout), built into a copy.
set -euo pipefail

source "$(dirname "$0")/support/own_netns.sh"

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
MODE=${1:?"amplification or load"}
SN_A=${2:?"supernode A"}
SN_B=${3:?"supernode B"}
ROUNDS=${4:-3}
shift $(( $# < 4 ? $# : 4 ))
PLACEMENTS=("$@")
(( ROUNDS >= 1 && ROUNDS <= 20 )) || { echo "ROUNDS: 1..20" >&2; exit 2; }
SHARED=${QEV_SHARED_BENCH:-$ROOT/../shared/bench}
FLOOD_NAME=bcastflood
source "$(dirname "$0")/support/flood_run.sh"
PORT=23654
MGMT=23645
SN=""
cleanup() {
    if [[ -n $SN ]]; then
        kill -INT "$SN" 2>/dev/null || true
        sleep 0.5
        kill -KILL "$SN" 2>/dev/null || true
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT  # its own: one supernode at a time, in SN

start_sn() {
    "$1" -p 127.0.0.1:$PORT -t $MGMT >"$WORK/sn.log" 2>&1 &
    SN=$!
    local waited=0
    until grep -q "supernode started" "$WORK/sn.log" 2>/dev/null; do
        sleep 0.1
        waited=$((waited + 1))
        (( waited < 50 )) && kill -0 "$SN" 2>/dev/null || { cat "$WORK/sn.log" >&2; exit 1; }
    done
}
stop_sn() {
    kill -INT "$SN" 2>/dev/null || true
    timeout 10 tail --pid="$SN" -f /dev/null 2>/dev/null || kill -KILL "$SN" 2>/dev/null || true
    SN=""
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$SN/stat"; }
value() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $2" | head -1; }

# The medians and ranges of one key over the lines of one label.
summarise() {
    python3 - "$WORK/results" <<'PY'
import collections, statistics, sys
rows = collections.OrderedDict()
for line in open(sys.argv[1]):
    label, _, rest = line.rstrip("\n").partition("|")
    kv = dict(w.split("=", 1) for w in rest.split() if "=" in w)
    rows.setdefault(label, []).append(kv)
for label, runs in rows.items():
    out = []
    for key in runs[0]:
        try:
            vals = [float(r[key]) for r in runs if key in r]
        except ValueError:
            continue
        out.append("%s=%g (%g-%g)" % (key, statistics.median(vals), min(vals), max(vals)))
    print("%-40s n=%d %s" % (label, len(runs), " ".join(out)))
PY
}

amplification_run() {  # BUILD_LABEL SUPERNODE K PLACEMENT
    start_sn "$2"
    local line
    line=$(timeout 120 "$BUILD/bench/bcastflood" --server 127.0.0.1:$PORT --edges "$3" --placement "$4" \
        --broadcasts 5 --gap-ms 300 2>/dev/null | tail -1)
    stop_sn
    echo "$1 K=$3 $4: $line"
    echo "$1 K=$3 $4|out_datagrams=$(value out_datagrams "$line") byte_ratio=$(value byte_ratio "$line") acked=$(value acked "$line")" >>"$WORK/results"
}

# K=2000 at ports of one address, 100 broadcasts of 1,000 payload bytes a
# second for 5 s: what the byte bound leaves toward the victim per second.
byte_rate_run() {  # BUILD_LABEL SUPERNODE
    start_sn "$2"
    local line
    line=$(timeout 120 "$BUILD/bench/bcastflood" --server 127.0.0.1:$PORT --edges 2000 --placement ports \
        --payload 1000 --rate 100 --seconds 5 2>/dev/null | tail -1)
    stop_sn
    echo "$1 byte rate: $line"
    local sent out
    sent=$(value broadcasts_sent "$line"); out=$(value out_bytes "$line")
    echo "$1 K=2000 ports 100/s x 1000 B|out_bytes_per_s=$(python3 -c "print(round(${out:-0} / 5))") out_bytes_per_bcast=$(python3 -c "print(round(${out:-0} / max(1, ${sent:-0})))")" >>"$WORK/results"
}

load_run() {  # BUILD_LABEL SUPERNODE PLACEMENT EDGELOAD
    start_sn "$2"
    timeout 180 "$BUILD/bench/bcastflood" --server 127.0.0.1:$PORT --edges 100000 --placement "$3" \
        --community attacked --rate 50 --seconds 20 >"$WORK/flood.out" 2>"$WORK/flood.err" &
    local fl=$!
    local waited=0
    until grep -q "registered, broadcasting" "$WORK/flood.err" 2>/dev/null; do
        sleep 0.2
        waited=$((waited + 1))
        (( waited < 300 )) && kill -0 "$fl" 2>/dev/null || break
    done
    sleep 1
    local t0 c0 t1 c1 line
    t0=$(date +%s.%N); c0=$(cpu_ticks)
    line=$(timeout 40 "$4" --server 127.0.0.1:$PORT --community honest --pairs 1 --rate 2000 --seconds 10 \
        2>&1 | tail -1) || true
    t1=$(date +%s.%N); c1=$(cpu_ticks)
    wait "$fl" || true
    stop_sn
    local cpu
    cpu=$(python3 -c "print(round(100 * ($c1 - $c0) / $(getconf CLK_TCK) / ($t1 - $t0), 1))")
    local sent received
    sent=$(value sent "$line"); received=$(value received "$line")
    local delivery
    delivery=$(python3 -c "print(round(100 * ${received:-0} / max(1, ${sent:-0}), 2))")
    echo "$1 $3: pair $line | flood $(cat "$WORK/flood.out") | cpu=$cpu"
    echo "$1 $3|delivery_pct=$delivery p99_us=$(value p99_us "$line") reg_acked=$(value reg_acked "$line" | cut -d/ -f1) sn_cpu_pct=$cpu out_datagrams=$(value out_datagrams "$(cat "$WORK/flood.out")")" >>"$WORK/results"
}

: >"$WORK/results"
case $MODE in
amplification)
    for ((r = 1; r <= ROUNDS; ++r)); do
        if (( r % 2 )); then order=(A B); else order=(B A); fi
        for k in 2000 20000; do
            for p in socket ports; do
                for b in "${order[@]}"; do
                    if [[ $b == A ]]; then amplification_run A "$SN_A" $k $p; else amplification_run B "$SN_B" $k $p; fi
                done
            done
        done
        for b in "${order[@]}"; do
            if [[ $b == A ]]; then byte_rate_run A "$SN_A"; else byte_rate_run B "$SN_B"; fi
        done
    done
    ;;
load)
    el=$(flood_edgeload)
    (( ${#PLACEMENTS[@]} )) || PLACEMENTS=(socket ports addresses)
    for ((r = 1; r <= ROUNDS; ++r)); do
        if (( r % 2 )); then order=(A B); else order=(B A); fi
        for p in "${PLACEMENTS[@]}"; do
            for b in "${order[@]}"; do
                if [[ $b == A ]]; then load_run A "$SN_A" "$p" "$el"; else load_run B "$SN_B" "$p" "$el"; fi
            done
        done
    done
    ;;
*) echo "mode: amplification or load" >&2; exit 2 ;;
esac
echo "== medians (range) over $ROUNDS rounds"
summarise
