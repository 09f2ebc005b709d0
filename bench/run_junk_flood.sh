#!/usr/bin/env bash
# A supernode with 1000 communities with encrypted headers relays an
# encrypted edge pair at 10k frames/s while a flood of undecryptable
# datagrams from 1000 source addresses hits it. Prints the pair's delivery
# and the supernode's drop counters. Runs in a network namespace of its own
# with only loopback up.
#
#   bench/run_junk_flood.sh [BUILD_DIR] [EDGELOAD]
#
# BUILD_DIR defaults to build; EDGELOAD to the shared load generator (built
# into a copy when its folder is read-only).
set -euo pipefail

source "$(dirname "$0")/support/own_netns.sh"

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
EDGELOAD=${2:-}
SHARED=${QEV_SHARED_BENCH:-$ROOT/../shared/bench}
FLOOD_NAME=junkflood
source "$(dirname "$0")/support/flood_run.sh"
EDGELOAD=$(flood_edgeload)
MAGIC=$(sed -n 's/.*HEADER_MAGIC = 0x\([0-9A-Fa-f]*\);.*/\1/p' "$ROOT/include/qev/header_encryption.h")
PORT=21654
MGMT=21645

# 999 other communities first: the pair's is the last one tried.
for i in $(seq 1 999); do echo "flood-$i"; done > "$WORK/communities.txt"
echo bench >> "$WORK/communities.txt"

drops() {
    python3 - "$MGMT" <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1.0)
s.sendto(b"r 1 drops\n", ("127.0.0.1", int(sys.argv[1])))
rows = []
try:
    while True:
        rows.append(s.recv(4096).decode(errors="replace").strip())
except OSError:
    pass
print("\n".join(r for r in rows if r))
PY
}

# run NAME FLOOD(0/1)
run() {
    "$BUILD/supernode" -p 127.0.0.1:$PORT -t $MGMT -c "$WORK/communities.txt" \
        >"$WORK/sn.log" 2>&1 &
    local sn=$!
    PIDS+=("$sn")
    sleep 1
    timeout 30 "$EDGELOAD" --server 127.0.0.1:$PORT --encrypted --magic "$MAGIC" \
        --rate 10000 --pairs 1 --payload 256 --seconds 6 --server-pid "$sn" \
        >"$WORK/edgeload.out" 2>&1 &
    local el=$!
    PIDS+=("$el")
    local fl=""
    if [[ $2 == 1 ]]; then
        sleep 1.5  # the pair registers first
        timeout 20 "$BUILD/bench/junkflood" --server 127.0.0.1:$PORT --sources 1000 \
            --count 20000000 --seconds 5 >"$WORK/flood.out" 2>&1 &
        fl=$!
        PIDS+=("$fl")
    fi
    wait "$el" || true
    [[ -n $fl ]] && { wait "$fl" || true; }
    echo "== $1"
    [[ -n $fl ]] && echo "flood: $(cat "$WORK/flood.out")"
    local line
    line=$(tail -1 "$WORK/edgeload.out")
    echo "pair: $line"
    echo "drops:"
    drops | sed 's/^/  /'
    kill -INT "$sn" 2>/dev/null || true
    wait "$sn" 2>/dev/null || true
}

run "pair alone" 0
run "pair under flood" 1
