#!/bin/bash
# The package's postinst where systemd runs: it enables the unit, and starts
# (or, on upgrade, restarts) the service only once the administrator has
# replaced the placeholder secrets of the shipped configuration; until then
# it stops one that an earlier version started on them and says what to do.
# It prints no secret and never writes the configuration, a conffile.
#
# The postinst runs in a mount namespace of its own, with the installation
# laid over /etc, /usr and /run (where systemd/system says that systemd
# runs), and with stand-ins for systemctl and the deb-systemd tools that
# record their calls.
source "$(dirname "$0")/common.sh"
[ "$(id -u)" = 0 ] || skip "a mount namespace needs root"
command -v unshare >/dev/null || skip "unshare is not installed"

postinst=$SOURCE/packaging/debian/postinst
install_to "$SCRATCH/root" /usr

# What the overlays add: the configuration, the program, systemd's mark.
layer=$SCRATCH/layer
mkdir -p "$layer/etc/upper" "$layer/usr/upper/sbin" "$layer/run/upper/systemd/system"
cp -a "$SCRATCH/root/etc/qev" "$layer/etc/upper/qev"
cp -a "$SCRATCH/root/usr/sbin/supernode" "$layer/usr/upper/sbin/supernode"
conf=$layer/etc/upper/qev/supernode.conf

mkdir "$SCRATCH/bin"
for tool in deb-systemd-helper deb-systemd-invoke systemctl; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$SCRATCH/calls" >"$SCRATCH/bin/$tool"
    chmod +x "$SCRATCH/bin/$tool"
done
# The kernel settings are the machine's: systemd-sysctl and sysctl are
# stand-ins too, laid over the real ones, the first failing as it does
# where the setting cannot be written (a container).
mkdir -p "$layer/usr/upper/lib/systemd"
printf '#!/bin/sh\necho "systemd-sysctl $*" >>"%s"\necho "permission denied" >&2\nexit 1\n' "$SCRATCH/calls" \
    >"$layer/usr/upper/lib/systemd/systemd-sysctl"
printf '#!/bin/sh\necho "sysctl $*" >>"%s"\n' "$SCRATCH/calls" >"$layer/usr/upper/sbin/sysctl"
chmod +x "$layer/usr/upper/lib/systemd/systemd-sysctl" "$layer/usr/upper/sbin/sysctl"

# Runs the postinst with the given arguments; its output goes to
# $SCRATCH/out, the stand-ins' calls to $SCRATCH/calls.
run_postinst() {
    : >"$SCRATCH/calls"
    local status=0
    PATH="$SCRATCH/bin:$PATH" unshare --mount --propagation private bash -s -- "$layer" "$postinst" "$@" \
        >"$SCRATCH/out" 2>&1 <<'INSIDE' || status=$?
layer=$1 postinst=$2
shift 2
for dir in etc usr run; do
    mkdir -p "$layer/$dir/work"
    mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$layer/$dir/upper,workdir=$layer/$dir/work" "/$dir" ||
        exit 99
done
exec sh "$postinst" "$@"
INSIDE
    [ "$status" != 99 ] || skip "no overlay mounts here: $(cat "$SCRATCH/out")"
    [ "$status" = 0 ] || fail "postinst $* ended with $status: $(cat "$SCRATCH/out")"
}
called() { grep -qxF "$1 qev-supernode.service" "$SCRATCH/calls"; }
calls() { tr '\n' ';' <"$SCRATCH/calls"; }

# The shipped configuration: enabled, not started, and told why.
shipped=$(md5sum <"$conf")
run_postinst configure
called "deb-systemd-helper enable" || fail "a first installation does not enable the unit: $(calls)"
! called "deb-systemd-invoke start" || fail "the service starts on the placeholders: $(calls)"
grep -qF "the service is enabled but not started: /etc/qev/supernode.conf still" "$SCRATCH/out" ||
    fail "the postinst does not say why the service is not started: $(cat "$SCRATCH/out")"
! grep -q "ChangeThis" "$SCRATCH/out" || fail "the postinst prints a secret: $(cat "$SCRATCH/out")"
[ "$(md5sum <"$conf")" = "$shipped" ] || fail "the postinst changed the configuration"

# An upgrade from a version that ran on the placeholders stops it.
run_postinst configure 3.0-1
called "deb-systemd-invoke stop" || fail "an upgrade leaves a service on the placeholders running: $(calls)"
! called "deb-systemd-invoke restart" || fail "an upgrade restarts a service on the placeholders: $(calls)"

# Once the administrator has set the secrets: started, restarted, silent.
set_secrets "$conf"
own=$(md5sum <"$conf")
run_postinst configure
called "deb-systemd-invoke start" || fail "the service does not start with its secrets set: $(calls)"
[ ! -s "$SCRATCH/out" ] || fail "the postinst prints: $(cat "$SCRATCH/out")"
run_postinst configure 3.0-1
called "deb-systemd-invoke restart" || fail "an upgrade does not restart the service: $(calls)"
grep -qxF "systemd-sysctl 60-qev-supernode.conf" "$SCRATCH/calls" ||
    fail "the postinst does not apply the sysctl file: $(calls)"
! called "deb-systemd-invoke stop" || fail "an upgrade stops a configured service: $(calls)"
[ "$(md5sum <"$conf")" = "$own" ] || fail "the postinst changed the administrator's configuration"

finish
