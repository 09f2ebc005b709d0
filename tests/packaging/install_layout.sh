#!/bin/bash
# cmake --install puts every file where GNUInstallDirs says for the prefix
# given at install time, with the modes the service relies on, and the
# installed configuration names the installed community list.
source "$(dirname "$0")/common.sh"

# Files of one installation: DESTDIR, program, configuration directory, unit
# directory, documentation directory, man page directory.
check_layout() {
    local root=$1 sbin=$2 etc=$3 units=$4 doc=$5 man=$6
    local bin=$root$sbin/supernode conf=$root$etc/supernode.conf list=$root$etc/community.list
    local unit=$root$units/qev-supernode.service

    [ -x "$bin" ] && file -b "$bin" | grep -q ELF || fail "$bin: no ELF program"
    [ "$(mode_of "$bin")" = 755 ] || fail "$bin: mode $(mode_of "$bin"), not 755"
    [ -f "$conf" ] && [ "$(mode_of "$conf")" = 640 ] || fail "$conf: missing or not mode 640"
    [ -f "$list" ] && [ "$(mode_of "$list")" = 644 ] || fail "$list: missing or not mode 644"
    [ -f "$unit" ] && [ "$(mode_of "$unit")" = 644 ] || fail "$unit: missing or not mode 644"
    for f in copyright changelog.Debian.gz; do
        [ -f "$root$doc/$f" ] || fail "$root$doc/$f missing"
    done
    gzip -t "$root$doc/changelog.Debian.gz" || fail "changelog.Debian.gz is no gzip file"

    # The sysctl file that raises net.core.rmem_max for the main sockets'
    # receive buffers, below the prefix's lib/sysctl.d.
    local sysctl=$root${sbin%/sbin}/lib/sysctl.d/60-qev-supernode.conf
    [ -f "$sysctl" ] && [ "$(mode_of "$sysctl")" = 644 ] || fail "$sysctl: missing or not mode 644"
    grep -qx 'net.core.rmem_max = 67108864' "$sysctl" || fail "$sysctl does not raise net.core.rmem_max to 64 MiB"
    [ -f "$root$doc/README.Debian" ] || fail "$root$doc/README.Debian missing"
    [ -f "$root$doc/examples/qev-supernode-xdp.conf" ] || fail "$root$doc/examples/qev-supernode-xdp.conf missing"

    # The configuration names the list by its installed path, once.
    local named
    named=$(grep -E '^-c[ =]' "$conf" | sed -E 's/^-c[ =]+//') || true
    [ "$named" = "$etc/community.list" ] || fail "$conf names the list '$named', not $etc/community.list"
    grep -qE '^-F[ =]+[^ ]' "$conf" || fail "$conf sets no federation name"

    # The unit starts the installed program on the installed configuration.
    grep -qx "ExecStart=$sbin/supernode \${CREDENTIALS_DIRECTORY}/supernode.conf" "$unit" ||
        fail "$unit: ExecStart is not $sbin/supernode on the credential"
    grep -qx "LoadCredential=supernode.conf:$etc/supernode.conf" "$unit" ||
        fail "$unit: LoadCredential does not name $etc/supernode.conf"
    local programs
    programs=$(sed -nE 's/^Exec[A-Za-z]*=[-@:+!]*([^ ]*).*/\1/p' "$unit" | grep '/supernode$' | sort -u)
    [ "$programs" = "$sbin/supernode" ] || fail "$unit: Exec lines run '$programs', not $sbin/supernode"

    # The operator tools, where the build made them, in bin/ beside sbin/.
    local tool
    for tool in supernode-ctl supernode-exporter supernode-probe; do
        [ -x "$BUILD/$tool" ] || continue
        [ -x "$root${sbin%/sbin}/bin/$tool" ] || fail "$tool not installed in ${sbin%/sbin}/bin"
        [ "$(mode_of "$root${sbin%/sbin}/bin/$tool")" = 755 ] || fail "$tool: not mode 755"
    done

    # Man pages, once they are in the source tree.
    local page section
    for page in $(cd "$SOURCE/man" && ls *.[158]); do
        [ -f "$SOURCE/man/$page" ] || continue
        section=${page##*.}
        [ -f "$root$man/man$section/$page" ] || [ -f "$root$man/man$section/$page.gz" ] ||
            fail "man page $page not installed in $man/man$section"
    done

    # Nothing lands outside the expected directories.
    local stray
    stray=$(cd "$root" && find . -type f | sed 's|^\.||' |
            grep -vE "^($sbin|${sbin%/sbin}/bin|$etc|$units|$doc|$man/man[158]|${sbin%/sbin}/share/lintian/overrides|${sbin%/sbin}/lib/sysctl.d)/" || true)
    [ -z "$stray" ] || fail "unexpected files installed: $stray"
}

# The Debian layout: prefix /usr, configuration in /etc.
usr=$SCRATCH/usr-root
install_to "$usr" /usr
check_layout "$usr" /usr/sbin /etc/qev /lib/systemd/system /usr/share/doc/qev-supernode /usr/share/man

# Another prefix: everything follows it (/opt/NAME keeps its configuration in
# /etc/opt/NAME, as GNUInstallDirs has it).
opt=$SCRATCH/opt-root
install_to "$opt" /opt/qev
check_layout "$opt" /opt/qev/sbin /etc/opt/qev/qev /opt/qev/lib/systemd/system /opt/qev/share/doc/qev-supernode /opt/qev/share/man
[ ! -e "$opt/usr" ] && [ ! -e "$opt/etc/qev" ] || fail "the /opt/qev installation wrote below /usr or /etc/qev"

# The installed example fails the program's own configuration check on its
# two published secrets, and on nothing else: with them set, it passes.
bin=$usr/usr/sbin/supernode
if has_check_config "$bin"; then
    sed "s|^-c .*|-c $usr/etc/qev/community.list|" "$usr/etc/qev/supernode.conf" >"$SCRATCH/check.conf"
    status=0
    out=$(timeout 20 "$bin" "$SCRATCH/check.conf" --check-config 2>&1) || status=$?
    [ "$status" = 78 ] || fail "the installed example, placeholders and all, ends the check with $status, not 78: $out"
    for what in "federation name (-F)" "management password (--management-password)"; do
        grep -qF "ERROR: the $what is still the placeholder of the shipped configuration" <<<"$out" ||
            fail "the check does not refuse the placeholder $what: $out"
    done
    grep -qF "configuration check failed: 2 problems above" <<<"$out" || fail "the placeholders are not its only problems: $out"
    ! grep -q "ChangeThisPassword" <<<"$out" || fail "the check shows the password: $out"

    set_secrets "$SCRATCH/check.conf"
    if out=$(timeout 20 "$bin" "$SCRATCH/check.conf" --check-config 2>&1); then
        grep -q "configuration OK" <<<"$out" || fail "--check-config did not say 'configuration OK': $out"
        ! grep -q "WARNING" <<<"$out" || fail "the installed example draws warnings: $out"
    else
        fail "the installed example with its secrets set fails --check-config: $out"
    fi
else
    echo "note: supernode has no --check-config yet; the example is checked by packaging.service_sandbox"
fi

finish
