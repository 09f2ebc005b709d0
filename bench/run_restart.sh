#!/usr/bin/env bash
# run_restart.sh [SUPERNODE]
#
# What a restart, a reload and a crash of the supernode cost the edges,
# measured with edgepairs open loop (a fixed send rate, no window) while the
# server is restarted under it. Every run is bounded in time, traffic stays
# on loopback, and every process started here is stopped by its PID. Raw
# lines go to stdout (one "### CASE round=R how=HOW" line, then the tool's
# key=value line and the script's own counts); the medians with their range
# close the output.
#
# Cases (CASES, default all, in this order, interleaved for ROUNDS rounds):
#   restart  EDGES edges (EDGES/2 pairs) relaying RATE frames/s in all; at
#            RESTART_AT_MS the server is restarted in each way of HOWS
#   scale    the gap of the same restart with the table filled to each of
#            SCALE_EDGES edges: the pairs stream as above, the rest only
#            register (idle edges, many to a socket)
#   reload   a community list of 1000 names, the load in one of them; at
#            RESTART_AT_MS one name is added and the list reloaded (SIGHUP);
#            edges counted in the table before and after (management port)
#   crash    SIGKILL of the server at RESTART_AT_MS, then started again:
#            seconds until 100% of the edges have an ACK again
#
# HOWS, the ways a restart is done (default: every one this build can do):
#   fdstore  under FDSTORE_HOST (default build/bench/fdstore_host), which
#            plays the service manager's descriptor store: SIGUSR1 to it
#            stops the supernode with SIGTERM and starts it again with the
#            stored sockets (it prints "started pid N" at each start); at
#            a crash (SIGKILL of the supernode) the harness ends with it,
#            and a new one is started: nothing kept
#   fdsnap   the same with --snapshot-file as well: sockets kept by the
#            harness, the state by the file (where the supernode has that
#            option)
#   snapshot SIGTERM, then the same command again, with --snapshot-file
#            (where the supernode has that option)
#   plain    SIGTERM, then the same command again: the state is lost
#
# Environment: ROUNDS (3), EDGES (10000), RATE (50000), PAYLOAD (256),
# SECONDS_RUN (30; long enough for every edge to register again after the
# restart), RESTART_AT_MS (4000), REG_INTERVAL_MS (20000, as real edges),
# REG_RETRY_MS (2000), SCALE_EDGES ("100000 1000000"), WORKERS (4),
# SERVER_CPUS (9-12), LOAD_CPUS (0-3), LOAD_THREADS (4), ENCRYPTED (0; 1:
# encrypted headers), EDGEPAIRS (build/bench/edgepairs), CASES, HOWS.
set -u

if [[ ${1:-} == --hook ]]; then HOOK_MODE=1; else HOOK_MODE=0; fi
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
self="$here/$(basename "$0")"

# ---------------------------------------------------------------- servers
# Everything about the server of the current run lives in $RUN (exported,
# so that the hook commands, which run this script again, find it).

# alive PID: whether the process is still there (and not a zombie).
alive() { [[ -n $1 ]] && kill -0 "$1" 2>/dev/null && [[ $(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) != Z ]]; }

# note_pid PID: remembered for the clean-up.
note_pid() { echo "$1" >> "$WORK/pids"; }

# stop_pid PID: SIGTERM, then SIGKILL after 10 s.
stop_pid() {
    local pid=$1 i
    alive "$pid" || return 0
    kill -TERM "$pid" 2>/dev/null
    for ((i = 0; i < 200; i++)); do alive "$pid" || return 0; sleep 0.05; done
    kill -KILL "$pid" 2>/dev/null
}

# wait_gone PID: until it has ended, 15 s at most.
wait_gone() {
    local i
    for ((i = 0; i < 1500; i++)); do alive "$1" || return 0; sleep 0.01; done
    return 1
}

# wait_line FILE TEXT N: until FILE holds TEXT N times, 20 s at most.
wait_line() {
    local i
    for ((i = 0; i < 2000; i++)); do
        (($(grep -c -- "$2" "$1" 2>/dev/null) >= $3)) && return 0
        sleep 0.01
    done
    return 1
}

# sn_command: the supernode's command line of this run, in SN_CMD.
sn_command() {
    SN_CMD=(taskset -c "$SERVER_CPUS" "$SN" -p "127.0.0.1:$PORT" -t "$MGMT" -c "$RUN/communities"
        --max-edges $((MAX_EDGES + 1000)) --max-community-edges $((MAX_EDGES + 1000)) --workers "$WORKERS")
    [[ $HOW == snapshot || $HOW == fdsnap ]] && SN_CMD+=(--snapshot-file "$RUN/snapshot")
}

# start_server: the server of this run, in the way HOW; waits until it has
# started. Sets $RUN/server.pid (the supernode) and, under the harness,
# $RUN/harness.pid.
start_server() {
    local n=$(($(cat "$RUN/starts" 2>/dev/null || echo 0) + 1))
    echo "$n" > "$RUN/starts"
    sn_command
    # setsid, taskset and the programs exec one another: $! is the process.
    if [[ $HOW == fd* ]]; then
        if [[ ! -s $RUN/harness.pid ]]; then
            # The harness takes the supernode's binary as its command; the
            # CPUs it is pinned to pass on to its child.
            setsid taskset -c "$SERVER_CPUS" "$FDSTORE_HOST" -- "${SN_CMD[@]:3}" >> "$RUN/harness.log" 2>&1 < /dev/null &
            echo $! > "$RUN/harness.pid"
            note_pid $!
        fi
        wait_line "$RUN/harness.log" "started pid" "$n" || return 1
        grep -o 'started pid [0-9]*' "$RUN/harness.log" | tail -1 | awk '{print $3}' > "$RUN/server.pid"
        note_pid "$(cat "$RUN/server.pid")"
        # Whether the harness passes the supernode's output on or not: the
        # new process answers on the management port once it runs.
        mgmt_ready
        return
    fi
    setsid "${SN_CMD[@]}" > "$RUN/sn.$n.log" 2>&1 < /dev/null &
    echo $! > "$RUN/server.pid"
    note_pid $!
    wait_line "$RUN/sn.$n.log" "supernode started" 1 && [[ $(readlink "/proc/$!/exe") == "$(readlink -f "$SN")" ]]
}

# The hook commands: edgepairs runs them at RESTART_AT_MS.
hook_restart() {
    local old t0 t1
    old=$(cat "$RUN/server.pid")
    t0=$(date +%s%N)
    if [[ $HOW == fd* ]]; then kill -USR1 "$(cat "$RUN/harness.pid")"; else kill -TERM "$old"; fi
    wait_gone "$old"
    t1=$(date +%s%N)
    # The time the old process took to stop, and the snapshot it left (the
    # harness starts the next at once, which may have taken it already).
    echo "stop_ms=$(((t1 - t0) / 1000000))" >> "$RUN/counts"
    [[ -f $RUN/snapshot ]] && echo "snapshot_bytes=$(stat -c %s "$RUN/snapshot" 2>/dev/null)" >> "$RUN/counts"
    start_server
}

hook_crash() {
    local old
    old=$(cat "$RUN/server.pid")
    kill -KILL "$old"
    wait_gone "$old"
    # The harness ends with its child, and the store with it: a new one
    # starts with nothing stored.
    if [[ $HOW == fd* ]]; then
        wait_gone "$(cat "$RUN/harness.pid")"
        : > "$RUN/harness.pid"
    fi
    start_server
}

hook_reload() {
    echo "edges_before=$(mgmt_edges)" >> "$RUN/counts"
    echo "added-$RANDOM" >> "$RUN/communities"
    kill -HUP "$(cat "$RUN/server.pid")"
    sleep 0.5
    echo "edges_after=$(mgmt_edges)" >> "$RUN/counts"
}

# mgmt_ready: until the management port answers, 20 s at most.
mgmt_ready() {
    timeout 25 python3 - "$MGMT" <<'PY'
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(0.1)
end = time.monotonic() + 20
while time.monotonic() < end:
    s.sendto(b"r 1 info", ("127.0.0.1", int(sys.argv[1])))
    try:
        if s.recv(65536):
            sys.exit(0)
    except OSError:
        time.sleep(0.05)
sys.exit(1)
PY
}

# mgmt_edges: how many edges of COMMUNITY the server's table holds (the
# management port's `edges`, one row a datagram), -1 without an answer.
mgmt_edges() {
    timeout 20 python3 - "$MGMT" "$COMMUNITY" <<'PY'
import json, socket, sys, time
port, name = int(sys.argv[1]), sys.argv[2]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
s.settimeout(2.0)
s.sendto(b"r 7 edges", ("127.0.0.1", port))
count, done, end = 0, False, time.monotonic() + 15
while not done and time.monotonic() < end:
    try:
        data = s.recv(65536)
    except socket.timeout:
        break
    for line in data.decode(errors="replace").splitlines():
        try:
            row = json.loads(line)
        except ValueError:
            continue
        if row.get("_type") == "end":
            done = True
        elif row.get("_type") == "row" and row.get("community") == name:
            count += 1
print(count if done else -1)
PY
}

# mgmt_drops: the server's own count of what it dropped, by reason
# (sn_drop_REASON=N, the ones above 0), since it started.
mgmt_drops() {
    timeout 10 python3 - "$MGMT" <<'PY'
import json, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2.0)
s.sendto(b"r 9 drops", ("127.0.0.1", int(sys.argv[1])))
out = []
try:
    while True:
        row = json.loads(s.recv(65536).decode(errors="replace").splitlines()[0])
        if row.get("_type") == "end":
            break
        if row.get("_type") == "row" and row.get("count", 0) > 0:
            out.append("sn_drop_%s=%d" % (row["reason"], row["count"]))
except (OSError, ValueError, IndexError):
    pass
print(" ".join(out))
PY
}

if ((HOOK_MODE)); then
    "hook_$2"
    exit
fi

# ---------------------------------------------------------------- settings
SN=${1:-$root/build/supernode}
EDGEPAIRS=${EDGEPAIRS:-$root/build/bench/edgepairs}
FDSTORE_HOST=${FDSTORE_HOST:-$root/build/bench/fdstore_host}
ROUNDS=${ROUNDS:-3}
EDGES=${EDGES:-10000}
RATE=${RATE:-50000}
PAYLOAD=${PAYLOAD:-256}
SECONDS_RUN=${SECONDS_RUN:-30}
RESTART_AT_MS=${RESTART_AT_MS:-4000}
REG_INTERVAL_MS=${REG_INTERVAL_MS:-20000}
REG_RETRY_MS=${REG_RETRY_MS:-2000}
SCALE_EDGES=${SCALE_EDGES:-100000 1000000}
WORKERS=${WORKERS:-4}
SERVER_CPUS=${SERVER_CPUS:-9-12}
LOAD_CPUS=${LOAD_CPUS:-0-3}
LOAD_THREADS=${LOAD_THREADS:-4}
ENCRYPTED=${ENCRYPTED:-0}
CASES=${CASES:-restart scale reload crash}
[[ -x $SN ]] || { echo "run_restart: no supernode at $SN" >&2; exit 2; }
[[ -x $EDGEPAIRS ]] || { echo "run_restart: no edgepairs at $EDGEPAIRS (-DQEV_BUILD_BENCH=ON)" >&2; exit 2; }
((ROUNDS >= 1 && ROUNDS <= 20 && SECONDS_RUN >= 5 && SECONDS_RUN <= 300)) ||
    { echo "run_restart: ROUNDS 1..20, SECONDS_RUN 5..300" >&2; exit 2; }
if [[ -z ${HOWS:-} ]]; then
    HOWS=""
    snapshots=0
    "$SN" --help 2>/dev/null | grep -q -- '--snapshot-file' && snapshots=1
    [[ -x $FDSTORE_HOST ]] && HOWS+="fdstore "
    [[ -x $FDSTORE_HOST ]] && ((snapshots)) && HOWS+="fdsnap "
    ((snapshots)) && HOWS+="snapshot "
    HOWS+="plain"
fi
export SN FDSTORE_HOST SERVER_CPUS WORKERS

WORK=$(mktemp -d /tmp/qev-restart.XXXXXX)
export WORK
: > "$WORK/pids"
cleanup() {
    local p
    while read -r p; do stop_pid "$p"; done < "$WORK/pids"
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# ---------------------------------------------------------------- one run
# run_case CASE HOW ROUND [IDLE]: a fresh server, the load with its hook,
# the server stopped; prints the lines.
run_case() {
    local case=$1 how=$2 round=$3 idle=${4:-0}
    RUN=$WORK/run.$case.$how.$round.$idle
    mkdir -p "$RUN"
    HOW=$how PORT=$(free_port) MGMT=$(free_port) COMMUNITY=bench MAX_EDGES=$((EDGES + idle))
    export RUN HOW PORT MGMT COMMUNITY MAX_EDGES
    echo "$COMMUNITY" > "$RUN/communities"
    if [[ $case == reload ]]; then
        local i
        for ((i = 1; i < 1000; i++)); do printf 'listed-%04d\n' "$i"; done >> "$RUN/communities"
    fi
    echo "### $case round=$round how=$how idle_edges=$idle load: $(cut -d' ' -f1-3 /proc/loadavg)"
    if ! start_server; then
        echo "server did not start"; tail -5 "$RUN"/*.log; return
    fi
    local hook=() extra=()
    case $case in
        restart | scale) hook=(--restart-at-ms "$RESTART_AT_MS" --restart-cmd "bash $(printf %q "$self") --hook restart") ;;
        reload) hook=(--reload-at-ms "$RESTART_AT_MS" --reload-cmd "bash $(printf %q "$self") --hook reload") ;;
        crash) hook=(--crash-at-ms "$RESTART_AT_MS" --crash-cmd "bash $(printf %q "$self") --hook crash") ;;
    esac
    ((ENCRYPTED)) && extra+=(--encrypted)
    ((idle > 0)) && extra+=(--idle-edges "$idle" --idle-sockets 1024)
    timeout $((SECONDS_RUN + 300)) taskset -c "$LOAD_CPUS" "$EDGEPAIRS" --server "127.0.0.1:$PORT" \
        --community "$COMMUNITY" --pairs $((EDGES / 2)) --payload "$PAYLOAD" --rate "$RATE" --open-loop \
        --seconds "$SECONDS_RUN" --threads "$LOAD_THREADS" --reg-interval-ms "$REG_INTERVAL_MS" \
        --reg-retry-ms "$REG_RETRY_MS" "${hook[@]}" "${extra[@]}" 2> "$RUN/tool.err"
    local status=$?
    echo "tool_exit=$status $(paste -sd' ' "$RUN/counts" 2>/dev/null) starts=$(cat "$RUN/starts") $(mgmt_drops)" \
        "$(grep -ho 'from snapshot in [0-9]* ms' "$RUN"/*.log 2>/dev/null | tail -1 | awk '{print "restore_ms=" $4}')"
    grep -h "restored\|snapshot refused\|adopt\|rcvbuf\|receive buffer" "$RUN"/*.log 2>/dev/null | head -5 |
        sed 's/^/server: /'
    stop_pid "$(cat "$RUN/server.pid")"
    [[ -s $RUN/harness.pid ]] && stop_pid "$(cat "$RUN/harness.pid")"
    rm -f "$RUN/snapshot"
}

# summarise: per case, way and table size, the median of each figure over
# the rounds with its range.
summarise() {
    awk '
    /^### / { group = $2 " " $4 " " $5; sub("how=", "", group); groups[group] = 1; next }
    group != "" && /=/ {
        for (i = 1; i <= NF; i++) {
            n = index($i, "="); if (!n) continue
            k = substr($i, 1, n - 1); v = substr($i, n + 1)
            if (k !~ wanted || v !~ /^-?[0-9.]+$/) continue
            cnt[group, k]++; val[group, k, cnt[group, k]] = v + 0; keys[k] = 1
        }
    }
    END {
        for (g in groups)
            for (k in keys) {
                m = cnt[g, k]; if (!m) continue
                for (i = 1; i <= m; i++) a[i] = val[g, k, i]
                for (i = 2; i <= m; i++) { x = a[i]; for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]; a[j + 1] = x }
                med = m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
                printf "%s %s %.10g [%.10g..%.10g] n=%d\n", g, k, med, a[1], a[m], m
            }
    }' wanted='^(sent|lost|refused|server_drops|edge_drops|naks|address_changes|mac_changes|re_register|gap_ms|flow_gap_p50_ms|flow_gap_max_ms|restart_ms|restart_rereg_p50_ms|restart_rereg_all_ms|crash_rereg_p50_ms|crash_rereg_all_ms|edges_before|edges_after|server_rxq_max_kb|reg_ms|stop_ms|snapshot_bytes|restore_ms|received|sn_drop_[a-z_0-9]+)$' | sort
}

all_runs() {
echo "# run_restart $(date -u '+%F %H:%M') UTC, $(nproc) CPUs, $(uname -r); supernode $SN"
echo "# hows: $HOWS; edges $EDGES, rate $RATE, payload $PAYLOAD, seconds $SECONDS_RUN, restart at $RESTART_AT_MS ms," \
    "registration every $REG_INTERVAL_MS ms (retry $REG_RETRY_MS), workers $WORKERS, server CPUs $SERVER_CPUS," \
    "load CPUs $LOAD_CPUS ($LOAD_THREADS threads), encrypted $ENCRYPTED; rmem_max $(cat /proc/sys/net/core/rmem_max)"
last_how=${HOWS%"${HOWS##*[! ]}"}
last_how=${last_how##* }
for ((r = 1; r <= ROUNDS; r++)); do
    for c in $CASES; do
        for h in $HOWS; do
            case $c in
                scale) for n in $SCALE_EDGES; do run_case scale "$h" "$r" $((n - EDGES)); done ;;
                # A reload restarts nothing: once a round, under the last way.
                reload) [[ $h == "$last_how" ]] && run_case reload "$h" "$r" ;;
                *) run_case "$c" "$h" "$r" ;;
            esac
        done
    done
done
}

all_runs | tee "$WORK/raw"
echo "# medians [min-max] over $ROUNDS rounds (ms unless named otherwise)"
summarise < "$WORK/raw"
