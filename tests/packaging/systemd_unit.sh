#!/bin/bash
# The installed units (the supernode's and, where it is built, the
# exporter's) pass systemd-analyze verify (every key known, every program
# present, man pages found once they are installed) and their exposure rates
# 2.0 or lower.
source "$(dirname "$0")/common.sh"
command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed"

root=$SCRATCH/root
install_to "$root" /usr
units=$root/lib/systemd/system

man=no
if [ -d "$root/usr/share/man/man8" ] && command -v man >/dev/null; then
    man=yes
    export MANPATH=$root/usr/share/man
fi

# verify looks for the programs on this machine: a copy of the unit that runs
# the programs of the scratch installation, under the same name.
mkdir "$SCRATCH/unit"
check_unit() {
    local name=$1
    sed -e "s|/usr/sbin/supernode|$root/usr/sbin/supernode|g" \
        -e "s|/usr/bin/supernode-exporter|$root/usr/bin/supernode-exporter|g" \
        "$units/$name" >"$SCRATCH/unit/$name"
    local out
    if ! out=$(systemd-analyze verify --man=$man "$SCRATCH/unit/$name" 2>&1) || [ -n "$out" ]; then
        fail "$name: systemd-analyze verify (--man=$man) complained: $out"
    fi

    # The exposure of the unit as installed, out of 10.
    local security level
    security=$(systemd-analyze security --offline=yes --no-pager "$units/$name" 2>&1) || true
    level=$(sed -nE "s/.*Overall exposure level for ${name//./\\.}: ([0-9.]+).*/\1/p" <<<"$security")
    if [ -z "$level" ]; then
        fail "$name: no exposure level in: $security"
    elif ! awk -v l="$level" 'BEGIN { exit !(l <= 2.0) }'; then
        grep '✗' <<<"$security" >&2 || true
        fail "$name: exposure level $level is above 2.0"
    else
        echo "$name: exposure level $level"
    fi
}

check_unit qev-supernode.service
if [ -f "$units/qev-supernode-exporter.service" ]; then
    check_unit qev-supernode-exporter.service
elif [ -x "$BUILD/supernode-exporter" ]; then
    fail "supernode-exporter is built but its unit was not installed"
fi

finish
