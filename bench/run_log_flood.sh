#!/usr/bin/env bash
# Log bytes per spoofed datagram: a supernode at its default verbosity is
# flooded for SECONDS at RATE datagrams/s with one kind of datagram that
# costs a log line each, from 16 source ports; what its log grows by (from
# the flood's start until 3 s after its end, when a management request
# makes the loop write any pending count) is divided by the datagrams
# sent. Runs are interleaved: for each run, each kind, each binary.
# Prints one line per run and kind and binary, then the medians with their
# spread. Runs in a network namespace of its own with only loopback up.
#
#   bench/run_log_flood.sh BINARY[,BINARY...] [SECONDS] [RATE] [RUNS]
#
# Kinds: ttl0_ping (a QUERY_PEER for no one with no hop left),
# unknown_type (a plain header of type 0), register_group (a REGISTER to
# ff:ff:ff:ff:ff:ff in a known community), no_address (a REGISTER_SUPER that
# wants an address in a community whose sub-network is used up; 1000 MACs
# in turn).
set -euo pipefail

source "$(dirname "$0")/support/own_netns.sh"

IFS=, read -r -a BINARIES <<<"${1:?binary list}"
SECONDS_EACH=${2:-60}
RATE=${3:-20000}
RUNS=${4:-3}
KINDS=(ttl0_ping unknown_type register_group no_address)
PORT=22654
MGMT=22645
WORK=$(mktemp -d /tmp/logflood.XXXXXX)
SN=""
cleanup() {
    if [[ -n $SN ]]; then kill -TERM "$SN" 2>/dev/null || true; wait "$SN" 2>/dev/null || true; fi
    rm -rf "$WORK"
}
trap cleanup EXIT
echo bench > "$WORK/communities.txt"

cat > "$WORK/flood.py" <<'PY'
import socket, struct, sys, time
kind, port, seconds, rate = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])

def header(ttl, msg_type, community):
    return struct.pack("!BBH", 3, ttl, msg_type) + community.encode().ljust(20, b"\0")[:20]

def datagram(i):
    if kind == "ttl0_ping":
        return header(0, 11, "anyname") + bytes(14)
    if kind == "unknown_type":
        return header(2, 0, "anyname")
    mac = b"\x02\x00" + struct.pack("!I", i % 1000)
    if kind == "register_group":
        return header(2, 1, "bench") + struct.pack("!I", i) + mac + b"\xff" * 6 + bytes(4 + 1 + 16)
    if kind == "no_address":
        return (header(2, 5, "bench") + struct.pack("!I", i) + mac + struct.pack("!IB", 0, 0) + b"edge".ljust(16, b"\0")
                + struct.pack("!HH", 0, 0) + struct.pack("!I", 0))
    raise SystemExit("unknown kind " + kind)

socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(16)]
if kind == "no_address":
    # Two edges take the sub-network's two addresses first.
    for host in (1, 2):
        socks[0].sendto(header(2, 5, "bench") + struct.pack("!I", host) + b"\x02\x01\x00\x00\x00" + bytes([host])
                        + struct.pack("!IB", 0x0A000000 | host, 30) + b"holder".ljust(16, b"\0")
                        + struct.pack("!HH", 0, 0) + struct.pack("!I", 0), ("127.0.0.1", port))
    time.sleep(0.2)
for s in socks:
    s.setblocking(False)
count = int(seconds * rate)
start = time.monotonic()
sent = 0
for i in range(count):
    if i % 100 == 0:
        ahead = start + i / rate - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)
        if time.monotonic() - start > seconds + 10:
            break
    try:
        socks[i % 16].sendto(datagram(i), ("127.0.0.1", port))
        sent += 1
    except BlockingIOError:
        pass
    # The answers some kinds draw are read and thrown away.
    if i % 1000 == 0:
        for s in socks:
            try:
                while True:
                    s.recv(2048)
            except BlockingIOError:
                pass
print(sent)
PY

cat > "$WORK/poke.py" <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1.0)
s.sendto(b"r 1 drops\n", ("127.0.0.1", int(sys.argv[1])))
try:
    while True:
        s.recv(4096)
except OSError:
    pass
PY

log_size() { stat -c %s "$WORK/sn.log"; }

# one BINARY KIND: prints "bytes sent"
one() {
    "$1" -p 127.0.0.1:$PORT -t $MGMT -c "$WORK/communities.txt" -a 10.0.0.0-10.0.0.0/30 \
        >"$WORK/sn.log" 2>&1 &
    SN=$!
    for _ in $(seq 50); do grep -q "supernode started" "$WORK/sn.log" && break; sleep 0.1; done
    local before sent after
    before=$(log_size)
    sent=$(timeout $((SECONDS_EACH + 30)) python3 "$WORK/flood.py" "$2" $PORT "$SECONDS_EACH" "$RATE")
    sleep 3
    python3 "$WORK/poke.py" $MGMT
    sleep 0.5
    after=$(log_size)
    cp "$WORK/sn.log" "$WORK/last-$2.log" 2>/dev/null || true
    kill -TERM "$SN"
    wait "$SN" 2>/dev/null || true
    SN=""
    echo "$((after - before)) $sent"
}

: > "$WORK/results"
for run in $(seq "$RUNS"); do
    for kind in "${KINDS[@]}"; do
        for b in "${!BINARIES[@]}"; do
            read -r bytes sent < <(one "${BINARIES[$b]}" "$kind")
            per=$(awk -v b="$bytes" -v s="$sent" 'BEGIN { printf "%.4f", s ? b / s : 0 }')
            echo "run $run $kind binary $b: $bytes log bytes for $sent datagrams = $per B/datagram"
            echo "$kind $b $per $bytes" >> "$WORK/results"
        done
    done
done

echo "medians (min..max) over $RUNS runs, $SECONDS_EACH s at $RATE datagrams/s:"
for kind in "${KINDS[@]}"; do
    for b in "${!BINARIES[@]}"; do
        awk -v k="$kind" -v b="$b" '$1 == k && $2 == b { print $3, $4 }' "$WORK/results" | sort -g | awk -v k="$kind" -v b="$b" '
            { per[NR] = $1; bytes[NR] = $2 }
            END {
                h = int((NR + 1) / 2)
                m = (NR % 2) ? per[h] : (per[h] + per[h + 1]) / 2
                mb = (NR % 2) ? bytes[h] : (bytes[h] + bytes[h + 1]) / 2
                printf "  %-15s binary %d: %.4f B/datagram (%.4f..%.4f), %d log bytes\n", k, b, m, per[1], per[NR], mb
            }'
    done
done
