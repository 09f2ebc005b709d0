#!/bin/bash
# The installed program, started as the unit starts it (the installed
# configuration with its secrets set, and the community list, bound to any
# address), uses only system calls that the unit's SystemCallFilter= admits
# and only the address families of its RestrictAddressFamilies=. It stops in
# order on SIGTERM and the example files draw no warning.
source "$(dirname "$0")/common.sh"
[ "${3:-plain}" = plain ] || skip "a sanitizer build makes system calls that the packaged program does not"
command -v strace >/dev/null || skip "strace is not installed"
command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed"

root=$SCRATCH/root
install_to "$root" /usr
unit=$root/lib/systemd/system/qev-supernode.service
bin=$root/usr/sbin/supernode

# The system calls that a list of SystemCallFilter= words stands for.
expand_filter() {
    systemd-analyze syscall-filter --no-pager "$@" |
        awk '/^ *#/ || /^@/ || NF == 0 { next } { print $1 }' |
        while read -r word; do
            if [[ $word == @* ]]; then expand_filter "$word"; else echo "$word"; fi
        done | sort -u
}

# The unit's filter: the allowed sets minus the denied ones, in order.
allowed=$SCRATCH/allowed
: >"$allowed"
while read -r value; do
    if [[ $value == ~* ]]; then
        # shellcheck disable=SC2086
        expand_filter ${value#\~} >"$SCRATCH/denied"
        comm -23 "$allowed" "$SCRATCH/denied" >"$SCRATCH/next" && mv "$SCRATCH/next" "$allowed"
    else
        # shellcheck disable=SC2086
        expand_filter $value | sort -u - "$allowed" -o "$allowed"
    fi
done < <(sed -n 's/^SystemCallFilter=//p' "$unit")
[ -s "$allowed" ] || { echo "the unit admits no system call" >&2; exit 1; }
families=$(sed -n 's/^RestrictAddressFamilies=//p' "$unit")

# Free ports are tried a bounded number of times; the main port is bound to
# any address as in the service, the management port to 127.0.0.1. Nothing
# is sent to the supernode.
started=
for attempt in 1 2 3 4 5; do
    main=$((20000 + RANDOM % 20000))
    mgmt=$((main + 1))
    sed -e "s|^-c .*|-c $root/etc/qev/community.list|" -e "s|^-p .*|-p $main|" -e "s|^-t .*|-t $mgmt|" \
        "$root/etc/qev/supernode.conf" >"$SCRATCH/run.conf"
    set_secrets "$SCRATCH/run.conf"
    rm -f "$SCRATCH/trace" "$SCRATCH/log"
    strace -f -qq -o "$SCRATCH/trace" "$bin" "$SCRATCH/run.conf" >"$SCRATCH/log" 2>&1 &
    tracer=$!
    for _ in $(seq 100); do
        grep -q "supernode started" "$SCRATCH/log" 2>/dev/null && break
        kill -0 "$tracer" 2>/dev/null || break
        sleep 0.1
    done
    if grep -q "supernode started" "$SCRATCH/log"; then started=yes; break; fi
    wait "$tracer" || true
    grep -q "Bind error" "$SCRATCH/log" || break
done
if [ -z "$started" ]; then
    cat "$SCRATCH/log" >&2
    kill "$tracer" 2>/dev/null || true
    echo "the supernode did not start" >&2
    exit 1
fi

# The traced program's PID is the one of the first line of the trace.
pid=$(awk 'NR == 1 { print $1 }' "$SCRATCH/trace")
kill -TERM "$pid"
status=
for _ in $(seq 100); do
    kill -0 "$tracer" 2>/dev/null || { wait "$tracer" && status=0 || status=$?; break; }
    sleep 0.1
done
if [ -z "$status" ]; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$tracer" || true
    fail "the supernode did not stop within 10 s of SIGTERM"
elif [ "$status" != 0 ]; then
    fail "the supernode exited with $status after SIGTERM"
fi

if grep -E "WARNING|ERROR" "$SCRATCH/log" >&2; then
    fail "the installed configuration or community list draws warnings"
fi

# System calls after the program's own execve (the tracer's exec comes first).
sed -nE 's/^[0-9]+ +([a-z_0-9]+)\(.*/\1/p; s/^[0-9]+ +<\.\.\. ([a-z_0-9]+) resumed>.*/\1/p' "$SCRATCH/trace" |
    sort -u >"$SCRATCH/used"
outside=$(comm -23 "$SCRATCH/used" "$allowed" | tr '\n' ' ')
[ -z "$outside" ] || fail "system calls that the unit's SystemCallFilter= refuses: $outside"

for family in $(grep -oE 'socket\(AF_[A-Z0-9]+' "$SCRATCH/trace" | sed 's/socket(//' | sort -u); do
    grep -qw -- "$family" <<<"$families" || fail "socket family $family is not in RestrictAddressFamilies=$families"
done

finish
