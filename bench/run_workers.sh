#!/usr/bin/env bash
# run_workers.sh [SUPERNODE] [BASELINE_SUPERNODE]
#
# The relay workers' figures, against the reference kit (QEV_SHARED_BENCH,
# default ../shared/bench from the checkout) on a host of 13 CPUs or more:
# the server on CPUs 9.., the load on 0-7. Every run is bounded in time;
# every process started here is stopped by PID. Raw lines go to stdout.
#
#   ratio     the kit's run_ratio.sh, udpfwd --threads N against --workers N,
#             plain and encrypted, N = 1, 2, 4 (ROUNDS interleaved rounds)
#   baseline  --workers 1 against BASELINE_SUPERNODE (a build from before the
#             workers), interleaved, plain
#   threads   per-thread CPU under full load (by thread name, from
#             /proc/PID/task/*/stat) and the resident memory of N = 1, 4, 8
#   latency   p50/p99 at a fixed rate (RATE, default 100000 frames/s) with
#             1 and 4 workers, interleaved
#   register  registration rate of 100k edges with 1 and 4 workers
#   mgmt      relay delivery while a local client reads `edges` of 20k
#             edges 100 times a second, with 1 and 4 workers
#
# PARTS selects (default: all of them, in that order).
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
sn=${1:-$root/build/supernode}
base_sn=${2:-}
kit=${QEV_SHARED_BENCH:-$root/../shared/bench}
[[ -x $sn ]] || { echo "run_workers: no supernode at $sn" >&2; exit 2; }
[[ -d $kit ]] || { echo "run_workers: no kit at $kit (QEV_SHARED_BENCH)" >&2; exit 2; }
(($(nproc) >= 13)) || { echo "run_workers: needs 13 CPUs (4 server, 8 load, 1 spare)" >&2; exit 2; }
parts=${PARTS:-ratio baseline threads latency register mgmt}
rounds=${ROUNDS:-3}
rate=${RATE:-100000}
magic=71E5

work=$(mktemp -d /tmp/qev-workers.XXXXXX)
bin=$work/kit
cp -r "$kit"/. "$bin" && chmod -R u+w "$bin" && make -s -C "$bin" all >/dev/null || exit 2
. "$bin/lib.sh"
trap 'bench_cleanup; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
load=(taskset -c 0-7)
load_opts=(--pairs 32 --payload 1024 --threads 4 --spin-us 3600000000)

server_cpus() { echo "9-$((8 + $1))"; }

# start_sn N [ARGS...]: a supernode with N workers on free ports; sets PORT MGMT PID
start_sn() {
    local n=$1; shift
    read -r PORT MGMT < <("$bin/freeport" 2)
    start_bg "$work/sn.$PORT.log" taskset -c "$(server_cpus "$n")" "$sn" -p "127.0.0.1:$PORT" -t "$MGMT" \
        --workers "$n" "$@"
    PID=$BG_PID
    wait_udp_port "$PORT" 5 || { echo "supernode did not listen:" >&2; tail -5 "$work/sn.$PORT.log" >&2; return 1; }
}

# thread_ticks PID: "tid name ticks" of every thread (utime + stime)
thread_ticks() {
    local t
    for t in /proc/"$1"/task/*; do
        [[ -r $t/stat ]] || continue
        awk -v tid="${t##*/}" -v name="$(cat "$t/comm" 2>/dev/null)" \
            '{sub(/^[^)]*\) /, ""); print tid, name, $12 + $13}' "$t/stat"
    done
}

part_ratio() {
    local n kind
    for n in 1 2 4; do
        for kind in plain encrypted; do
            echo "### ratio workers=$n $kind"
            local extra=()
            [[ $kind == encrypted ]] && extra=(--encrypted --magic $magic)
            ROUNDS=$rounds FWD_MODE=batch FWD_THREADS=$n SN_ARGS="--workers $n" SERVER_CPUS=$(server_cpus "$n") \
                LOAD_CPUS=0-7 timeout 600 "$bin/run_ratio.sh" "$sn" "${load_opts[@]}" "${extra[@]}"
        done
    done
}

part_baseline() {
    [[ -x $base_sn ]] || { echo "### baseline: no BASELINE_SUPERNODE given, skipped"; return; }
    local r which bin_sn args
    for ((r = 1; r <= rounds; r++)); do
        for which in before workers1; do
            if [[ $which == before ]]; then bin_sn=$base_sn args=""; else bin_sn=$sn args="--workers 1"; fi
            echo "### baseline round=$r $which"
            ROUNDS=1 FWD_MODE=batch FWD_THREADS=1 SN_ARGS="$args" SERVER_CPUS=9 LOAD_CPUS=0-7 \
                timeout 300 "$bin/run_ratio.sh" "$bin_sn" "${load_opts[@]}" | tail -1
        done
    done
}

part_threads() {
    local n
    for n in 1 4 8; do
        ((8 + n < $(nproc))) || continue
        start_sn "$n" || continue
        local before after line
        "${load[@]}" "$bin/edgeload" --server "127.0.0.1:$PORT" --pairs 32 --payload 1024 --seconds 1 >/dev/null
        echo "### threads workers=$n rss_kb_registered=$(awk '/VmRSS/ {print $2}' /proc/$PID/status)"
        before=$(thread_ticks "$PID")
        line=$(timeout 60 "${load[@]}" "$bin/edgeload" --server "127.0.0.1:$PORT" "${load_opts[@]}" --seconds 5 \
            --server-pid "$PID")
        after=$(thread_ticks "$PID")
        echo "$line"
        join <(sort <<<"$before") <(sort <<<"$after") |
            awk -v hz="$(getconf CLK_TCK)" '{printf "thread=%s tid=%s cpu_pct=%.0f\n", $2, $1, 100 * ($5 - $3) / hz / 5}'
        stop_pid "$PID"
    done
}

part_latency() {
    local r n
    for ((r = 1; r <= rounds; r++)); do
        for n in 1 4; do
            start_sn "$n" || continue
            echo "### latency round=$r workers=$n rate=$rate"
            timeout 60 "${load[@]}" "$bin/edgeload" --server "127.0.0.1:$PORT" "${load_opts[@]}" --seconds 5 \
                --rate "$rate" --server-pid "$PID"
            stop_pid "$PID"
        done
    done
}

part_register() {
    local r n
    for ((r = 1; r <= rounds; r++)); do
        for n in 1 4; do
            start_sn "$n" || continue
            echo "### register round=$r workers=$n"
            timeout 60 "${load[@]}" "$bin/edgeload" --server "127.0.0.1:$PORT" --register-only --edges 100000 \
                --seconds 5 --server-pid "$PID"
            stop_pid "$PID"
        done
    done
}

# 100 requests a second of `edges` on the management port for SECONDS;
# prints how many got a full reply.
mgmt_reader() {
    python3 - "$1" "$2" <<'EOF'
import socket, sys, time
port, secs = int(sys.argv[1]), float(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(0.005)
end = time.monotonic() + secs
tag, done = 0, 0
while time.monotonic() < end and tag < 100 * secs + 100:
    tag += 1
    s.sendto(b"r %d edges" % tag, ("127.0.0.1", port))
    until = time.monotonic() + 0.01
    while time.monotonic() < until:
        try:
            data = s.recv(65536)
        except socket.timeout:
            continue
        if b'"_type":"end"' in data:
            done += 1
print("mgmt_requests=%d mgmt_complete=%d" % (tag, done))
EOF
}

part_mgmt() {
    local r n
    for ((r = 1; r <= rounds; r++)); do
        for n in 1 4; do
            start_sn "$n" || continue
            timeout 60 "${load[@]}" "$bin/edgeload" --server "127.0.0.1:$PORT" --register-only --edges 20000 \
                --seconds 2 >/dev/null
            echo "### mgmt round=$r workers=$n"
            mgmt_reader "$MGMT" 7 &
            local reader=$!
            sleep 1
            timeout 60 "${load[@]}" "$bin/edgeload" --server "127.0.0.1:$PORT" "${load_opts[@]}" --seconds 5 \
                --server-pid "$PID"
            wait "$reader"
            stop_pid "$PID"
        done
    done
}

echo "# run_workers $(date -u '+%F %H:%M') UTC, $(nproc) CPUs, $(uname -r); supernode $sn"
for p in $parts; do "part_$p"; done
