#!/usr/bin/env bash
# A spoofed REGISTER_SUPER flood against a fresh supernode, in a network of
# its own: every registration names a new edge and a new community, from
# many source addresses. Samples the supernode's resident memory while the
# flood runs, then checks that an honest edge pair still registers and
# relays, and prints the supernode's drop counters.
#
#   bench/run_reg_flood.sh [SECONDS] [extra supernode options...]
#
# BUILD (default build/) holds the supernode and bench/load tools; EDGELOAD
# (default: built from ../shared/bench into a temporary folder) is the
# honest load generator.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_FLOOD=${1:-60}
shift || true
BUILD=${BUILD:-build}
if [ -z "${QEV_IN_PRIVATE_NET:-}" ]; then
  if [ -z "${EDGELOAD:-}" ]; then
    kit=$(mktemp -d)
    cp -r ../shared/bench/. "$kit/" && chmod -R u+w "$kit"
    make -s -C "$kit" edgeload >/dev/null
    EDGELOAD="$kit/edgeload"
  fi
  export EDGELOAD BUILD
  exec unshare --net env QEV_IN_PRIVATE_NET=1 bash "$0" "$SECONDS_FLOOD" "$@"
fi

ip link set lo up
work=$(mktemp -d)
port=17654
mgmt=15645
printf 'honest\nf[0-9a-f]*\n' > "$work/communities.list"
"$BUILD/supernode" -p 127.0.0.1:$port -t $mgmt -c "$work/communities.list" "$@" > "$work/sn.log" 2>&1 &
sn=$!
trap 'kill -INT $sn 2>/dev/null || true; sleep 1; kill -KILL $sn 2>/dev/null || true' EXIT
sleep 1

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$sn/status"; }
echo "rss_kb_start=$(rss_kb)"
"$BUILD/bench/regflood" --server 127.0.0.1:$port --seconds "$SECONDS_FLOOD" --sources 256 > "$work/flood.out" &
flood=$!
peak=0
while kill -0 $flood 2>/dev/null; do
  r=$(rss_kb); [ "$r" -gt "$peak" ] && peak=$r
  sleep 2
done
wait $flood || true
cat "$work/flood.out"
echo "rss_kb_peak=$peak rss_kb_end=$(rss_kb)"

# An honest pair in the fixed community, after the flood has filled the tables.
timeout 30 "$EDGELOAD" --server 127.0.0.1:$port --community honest --pairs 1 --seconds 3 \
  --rate 2000 --server-pid $sn | tr ' ' '\n' | grep -E '^(sent|received|loss_pct|reg_acked)=' | tr '\n' ' '
echo
# The supernode's own view: drops by reason and how many communities it holds.
python3 - "$mgmt" <<'PY'
import json, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
s.settimeout(2)
def rows(cmd):
    s.sendto(cmd.encode(), ("127.0.0.1", int(sys.argv[1])))
    out = []
    while True:
        try:
            row = json.loads(s.recv(4096))
        except (socket.timeout, ValueError):
            break
        if row.get("_type") == "end":
            break
        if row.get("_type") == "row":
            out.append(row)
    return out
drops = {r["reason"]: r["count"] for r in rows("r 1 drops") if r["count"]}
print("drops=" + json.dumps(drops, separators=(",", ":")))
print("communities_listed=%d (rows read back; some may be lost on a busy socket)" % len(rows("r 2 communities")))
PY
