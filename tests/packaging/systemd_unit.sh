#!/bin/bash
# The installed unit passes systemd-analyze verify (every key known, every
# program present, man pages found once they are installed) and its exposure
# rates 2.0 or lower.
source "$(dirname "$0")/common.sh"
command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed"

root=$SCRATCH/root
install_to "$root" /usr
unit=$root/lib/systemd/system/qev-supernode.service

# verify looks for the programs on this machine: a copy of the unit that runs
# the program of the scratch installation, under the same name.
mkdir "$SCRATCH/unit"
sed "s|/usr/sbin/supernode|$root/usr/sbin/supernode|g" "$unit" >"$SCRATCH/unit/qev-supernode.service"

man=no
if [ -d "$root/usr/share/man/man8" ] && command -v man >/dev/null; then
    man=yes
    export MANPATH=$root/usr/share/man
fi
if ! out=$(systemd-analyze verify --man=$man "$SCRATCH/unit/qev-supernode.service" 2>&1) || [ -n "$out" ]; then
    fail "systemd-analyze verify (--man=$man) complained: $out"
fi

# The exposure of the unit as installed, out of 10.
security=$(systemd-analyze security --offline=yes --no-pager "$unit" 2>&1) || true
level=$(sed -nE 's/.*Overall exposure level for qev-supernode\.service: ([0-9.]+).*/\1/p' <<<"$security")
if [ -z "$level" ]; then
    fail "no exposure level in: $security"
elif ! awk -v l="$level" 'BEGIN { exit !(l <= 2.0) }'; then
    grep '✗' <<<"$security" >&2 || true
    fail "exposure level $level is above 2.0"
else
    echo "exposure level $level"
fi

finish
