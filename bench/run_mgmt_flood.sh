#!/usr/bin/env bash
# Relay delivery while a local client asks for every edge of 20,000, a
# hundred times a second. Per run: a fresh supernode, 20,000 edges
# registered by the shared load generator (--register-only), an honest
# relay load of 4 pairs at 10,000 frames/s for 8 s, and from 1 s on the
# flood of `r N edges` (one every 10 ms) with a probe `r pK timestamps`
# every 100 ms from another socket. After the relay load, still amid the
# flood, `w 1:1:qev stop` goes out; the run notes whether it was answered
# and how long the supernode took to exit (given up after 10 s).
# Runs in a network namespace of its own with only loopback up; every loop
# is bounded in count and time.
#
#   bench/run_mgmt_flood.sh [ROUNDS]
#
# SUPERNODES: the binaries to compare, interleaved run by run (default
# build/supernode); each round ends with a run of the last of them without
# the flood (",alone"), for reference. EDGELOAD: the shared load generator (built into a copy
# when its folder is read-only). Prints one line per run and the medians
# with their ranges per binary.
set -euo pipefail

source "$(dirname "$0")/support/own_netns.sh"

ROOT=$(cd "$(dirname "$0")/.." && pwd)
ROUNDS=${1:-3}
read -r -a BINARIES <<<"${SUPERNODES:-$ROOT/build/supernode}"
EDGELOAD=${EDGELOAD:-}
SHARED=${QEV_SHARED_BENCH:-$ROOT/../shared/bench}
FLOOD_NAME=mgmtflood
source "$(dirname "$0")/support/flood_run.sh"
EDGELOAD=$(flood_edgeload)
PORT=23654
MGMT=23645

# The flooding client and the probe; prints key=value.
cat >"$WORK/flood.py" <<'PY'
import os, select, socket, sys, time
mgmt, sn_pid, flood_s, stop_at, flooding = (int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]),
                                             float(sys.argv[4]), sys.argv[5] == "1")
addr = ("127.0.0.1", mgmt)
flood = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
flood.setblocking(False)
probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
probe.setblocking(False)
start = time.monotonic()
asked = rows = busy = ends = 0
probes = {}
latencies = []
probe_busy = 0
stop_sent = stop_answered = exit_at = None
i = k = 0
while True:
    now = time.monotonic() - start
    if now > flood_s + 10:
        break
    if exit_at is None and stop_sent is not None:
        try:
            os.kill(sn_pid, 0)
            with open("/proc/%d/stat" % sn_pid) as f:
                if f.read().split(") ", 1)[1][0] == "Z":
                    raise ProcessLookupError
        except (ProcessLookupError, FileNotFoundError):
            exit_at = now
            break
    if flooding and now >= i * 0.010 and now < flood_s and i < 100000:
        flood.sendto(b"r %d edges" % i, addr)
        asked += 1
        i += 1
    if now >= k * 0.100 and stop_sent is None and k < 10000:
        probes["p%d" % k] = time.monotonic()
        probe.sendto(b"r p%d timestamps" % k, addr)
        k += 1
    if stop_sent is None and now >= stop_at:
        probe.sendto(b"w stop:1:qev stop", addr)
        stop_sent = now
    ready, _, _ = select.select([flood, probe], [], [], 0.001)
    for s in ready:
        for _ in range(2000):
            try:
                d = s.recv(4096)
            except BlockingIOError:
                break
            if s is flood:
                if b'"_type":"row"' in d: rows += 1
                elif b'"error":"busy"' in d: busy += 1
                elif b'"_type":"end"' in d: ends += 1
                continue
            tag = d.split(b'"', 4)[3].decode() if d.startswith(b'{"_tag":"') else ""
            if tag == "stop" and b"keep_running" in d:
                stop_answered = time.monotonic() - start
            elif tag in probes:
                latencies.append(time.monotonic() - probes.pop(tag))
                if b'"error":"busy"' in d: probe_busy += 1
latencies.sort()
p99 = latencies[int(len(latencies) * 0.99) - 1] * 1000 if latencies else -1
print("asked=%d rows=%d busy=%d replies_ended=%d probes=%d probes_answered=%d probes_busy=%d probe_p99_ms=%.1f "
      "probe_max_ms=%.1f stop_answer_ms=%s exit_ms=%s" % (
          asked, rows, busy, ends, k, len(latencies), probe_busy, p99,
          latencies[-1] * 1000 if latencies else -1,
          "%.0f" % ((stop_answered - stop_sent) * 1000) if stop_answered else "none",
          "%.0f" % ((exit_at - stop_sent) * 1000) if exit_at else "none"))
PY

# run BINARY FLOOD(0/1): one line of key=value; without the flood only the
# probe and the stop, for reference.
run() {
    local bin=$1 flooding=$2
    "$bin" -p 127.0.0.1:$PORT -t $MGMT >"$WORK/sn.log" 2>&1 &
    local sn=$!
    PIDS+=("$sn")
    sleep 0.5
    timeout 30 "$EDGELOAD" --server 127.0.0.1:$PORT --community many --register-only --edges 20000 \
        --seconds 1 >"$WORK/reg.out" 2>&1 || true
    timeout 30 "$EDGELOAD" --server 127.0.0.1:$PORT --community pairs --pairs 4 --payload 512 \
        --rate 10000 --seconds 8 --server-pid "$sn" >"$WORK/relay.out" 2>&1 &
    local el=$!
    PIDS+=("$el")
    sleep 1
    timeout 40 python3 "$WORK/flood.py" $MGMT "$sn" 9.5 8.5 "$flooding" >"$WORK/flood.out" 2>&1 &
    local fl=$!
    PIDS+=("$fl")
    wait "$el" || true
    wait "$fl" || true
    local relay reg
    relay=$(tail -1 "$WORK/relay.out")
    reg=$(tr ' ' '\n' <"$WORK/reg.out" | grep -E '^(edges|acked)=' | tr '\n' ' ')
    echo "bin=$bin$([[ $flooding == 1 ]] || echo ",alone") $reg$(tr ' ' '\n' <<<"$relay" |
        grep -E '^(sent|received|loss_pct|p99_us|srv_cpu_pct)=' | tr '\n' ' ')$(cat "$WORK/flood.out")"
    kill -KILL "$sn" 2>/dev/null || true
    wait "$sn" 2>/dev/null || true
}

for ((r = 1; r <= ROUNDS; r++)); do
    for bin in "${BINARIES[@]}"; do run "$bin" 1 | tee -a "$WORK/all.txt"; done
    run "${BINARIES[-1]}" 0 | tee -a "$WORK/all.txt"
done

# Medians (and ranges) per binary of delivery, probe latency and stop times.
python3 - "$WORK/all.txt" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    kv = dict(p.split("=", 1) for p in line.split() if "=" in p)
    runs.setdefault(kv["bin"], []).append(kv)
def num(v):
    try: return float(v)
    except ValueError: return float("nan")
for b, rs in runs.items():
    out = []
    for key, f in (("delivered_pct", lambda r: 100 * num(r["received"]) / max(1, num(r["sent"]))),
                   ("p99_us", lambda r: num(r["p99_us"])), ("probe_p99_ms", lambda r: num(r["probe_p99_ms"])),
                   ("probes_answered_pct", lambda r: 100 * num(r["probes_answered"]) / max(1, num(r["probes"]))),
                   ("stop_answer_ms", lambda r: num(r["stop_answer_ms"])), ("exit_ms", lambda r: num(r["exit_ms"]))):
        v = [x for x in (f(r) for r in rs) if x == x]  # a stop never answered counts apart
        if len(v) < len(rs):
            out.append("%s_missing=%d" % (key, len(rs) - len(v)))
        if v:
            out.append("%s=%.2f[%.2f..%.2f]" % (key, statistics.median(v), min(v), max(v)))
    print("median bin=%s runs=%d %s" % (b, len(rs), " ".join(out)))
PY
