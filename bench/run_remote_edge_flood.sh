#!/usr/bin/env bash
# A member of the federation floods the supernode, in a network of its own:
# with registrations it passes on for a new edge MAC each (KIND register),
# or with PEER_INFOs nobody asked for, each about a new MAC and addressed to
# an honest edge (KIND peer_info). A second, honest member passes on 20
# registrations a second, and an honest edge pair relays 1000 frames a
# second, both for the whole flood. Every 5 s the supernode's count of
# associations is sampled from its management port (`remote_edges`: all
# records, the most one member made, the share) with the refusals and
# drops; then both members' and the pair's results are printed.
#
#   bench/run_remote_edge_flood.sh [KIND] [SECONDS] [MAX_REMOTE_EDGES] [BUILD_DIR]
#
# KIND defaults to register, SECONDS to 60 (at most 600), MAX_REMOTE_EDGES
# to 1000 (pass 1000000 for the default bound), BUILD_DIR to build.
set -euo pipefail

source "$(dirname "$0")/support/own_netns.sh"

ROOT=$(cd "$(dirname "$0")/.." && pwd)
KIND=${1:-register}
SECS=${2:-60}
CAP=${3:-1000}
BUILD=${4:-$ROOT/build}
case $KIND in register | peer_info) ;; *) echo "KIND is register or peer_info" >&2; exit 2 ;; esac
if (( SECS < 1 || SECS > 600 )); then echo "SECONDS: 1 to 600" >&2; exit 2; fi
PORT=22654
MGMT=22645
A_PORT=22700
B_PORT=22701
FLOOD_NAME=remoteflood
source "$(dirname "$0")/support/flood_run.sh"

"$BUILD/supernode" -p 127.0.0.1:$PORT -t $MGMT -F remfed -l 127.0.0.1:$A_PORT -l 127.0.0.1:$B_PORT \
    --max-remote-edges "$CAP" > "$WORK/sn.log" 2>&1 &
SN=$!
PIDS+=("$SN")
sleep 0.5

# Every message names the honest pair's community (a community with no
# edge of its own here is purged within a minute, associations and all);
# the PEER_INFOs name its receiver as the asker.
timeout $((SECS + 30)) "$BUILD/bench/memberflood" --server 127.0.0.1:$PORT --port $A_PORT --federation remfed \
    --community honest --kind "$KIND" --member-id 1 --seconds "$SECS" > "$WORK/a.out" 2>&1 &
A=$!
PIDS+=("$A")
timeout $((SECS + 30)) "$BUILD/bench/memberflood" --server 127.0.0.1:$PORT --port $B_PORT --federation remfed \
    --community honest --kind register --member-id 2 --rate 20 --seconds "$SECS" > "$WORK/b.out" 2>&1 &
B=$!
PIDS+=("$B")
timeout $((SECS + 30)) "$BUILD/bench/edgepairs" --server 127.0.0.1:$PORT --community honest --pairs 1 \
    --rate 1000 --seconds "$SECS" > "$WORK/pair.out" 2>&1 &
PAIR=$!
PIDS+=("$PAIR")

# Samples until the flooding member is done, at most SECONDS + 30 s.
python3 - "$MGMT" "$SN" "$A" $((SECS + 30)) <<'PY'
import json, os, socket, sys, time
mgmt, sn, flooder, limit = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
s.settimeout(2)
tag = 0
def rows(cmd):
    global tag
    tag += 1
    s.sendto(("r %d %s" % (tag, cmd)).encode(), ("127.0.0.1", mgmt))
    out = []
    while True:
        try:
            row = json.loads(s.recv(4096))
        except (socket.timeout, ValueError):
            break
        if row.get("_tag") != str(tag):
            continue
        if row.get("_type") == "end":
            break
        if row.get("_type") == "row":
            out.append(row)
    return out
def rss_kb():
    with open("/proc/%s/status" % sn) as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1])
    return -1
def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except OSError:
        return False
start = time.time()
print("t_s records largest others share senders remote_edge_cap unsolicited_peer_info rss_kb")
while True:
    r = rows("remote_edges")
    d = {x["reason"]: x["count"] for x in rows("drops")}
    if r:
        r = r[0]
        print("%d %d %d %d %d %d %d %d %d" % (time.time() - start, r["records"], r["largest"],
              r["records"] - r["largest"], r["share"], r["senders"], d.get("remote_edge_cap", 0),
              d.get("unsolicited_peer_info", 0), rss_kb()), flush=True)
    if not alive(flooder) or time.time() - start > limit:
        break
    time.sleep(5)
PY
wait "$A" "$B" "$PAIR" || true
echo "flooding member: $(cat "$WORK/a.out")"
echo "honest member:   $(cat "$WORK/b.out")"
echo "honest pair:     $(tr ' ' '\n' < "$WORK/pair.out" | grep -E '^(sent|received|loss_pct|p99_us|bad|reg_acked)=' | tr '\n' ' ')"
echo "refusal warnings logged: $(grep -c 'refused .* associations of remote edges' "$WORK/sn.log" || true)"
