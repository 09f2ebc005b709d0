#!/bin/bash
# cpack builds qev-supernode_<version>_<arch>.deb from this build: the files
# are where Debian wants them with their modes, the configuration files are
# conffiles, the dependencies come from dpkg-shlibdeps, the program is
# stripped, the maintainer scripts are sound shell, and lintian reports no
# error.
source "$(dirname "$0")/common.sh"
for tool in cpack dpkg-deb dpkg-shlibdeps lintian; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done

if ! (cd "$SCRATCH" && cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$SCRATCH/out") >"$SCRATCH/cpack.log" 2>&1; then
    cat "$SCRATCH/cpack.log" >&2
    echo "cpack failed" >&2
    exit 1
fi
debs=("$SCRATCH"/out/qev-supernode_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { ls -l "$SCRATCH/out" >&2; echo "no single qev-supernode .deb" >&2; exit 1; }
deb=${debs[0]}
echo "built $(basename "$deb")"

# Contents: path, mode and owner of each file that matters.
dpkg-deb -c "$deb" | awk '{ sub(/^\./, "", $6); print $1, $2, $6 }' >"$SCRATCH/contents"
while read -r mode owner path; do
    grep -qxF -- "$mode $owner $path" "$SCRATCH/contents" || fail "the package lacks $mode $owner $path"
done <<'LIST'
-rwxr-xr-x root/root /usr/sbin/supernode
-rw-r----- root/root /etc/qev/supernode.conf
-rw-r--r-- root/root /etc/qev/community.list
-rw-r--r-- root/root /lib/systemd/system/qev-supernode.service
-rw-r--r-- root/root /usr/share/doc/qev-supernode/copyright
-rw-r--r-- root/root /usr/share/doc/qev-supernode/changelog.Debian.gz
LIST
for page in supernode.8 supernode.conf.5 supernode-communities.5; do
    [ -f "$SOURCE/man/$page" ] || continue
    grep -qE " /usr/share/man/man${page##*.}/$page(\.gz)?$" "$SCRATCH/contents" || fail "the package lacks the man page $page"
done
! grep -E ' /usr/local/| /usr/etc/' "$SCRATCH/contents" || fail "the package has files below /usr/local or /usr/etc"
! grep -vE '^d' "$SCRATCH/contents" | grep -v ' root/root ' || fail "the package has files not owned by root"

# Control data.
dpkg-deb -f "$deb" Package Version Section Priority Depends >"$SCRATCH/control"
grep -qx "Package: qev-supernode" "$SCRATCH/control" || fail "package name: $(cat "$SCRATCH/control")"
grep -qx "Section: net" "$SCRATCH/control" || fail "section is not net"
grep -qx "Priority: optional" "$SCRATCH/control" || fail "priority is not optional"
grep -qE '^Depends:.*\blibc6 \(>= [0-9.]+\)' "$SCRATCH/control" || fail "no versioned dependency on libc6: $(cat "$SCRATCH/control")"
info=$(dpkg-deb -I "$deb")
grep -qE ' conffiles *$' <<<"$info" || fail "dpkg-deb -I shows no conffiles"
for conffile in /etc/qev/supernode.conf /etc/qev/community.list; do
    dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx "$conffile" || fail "$conffile is no conffile"
done
for script in postinst prerm postrm; do
    grep -qE "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$script " <<<"$info" || fail "$script missing or not executable"
done

# The unpacked package: a stripped program, maintainer scripts that parse,
# a changelog whose version is the package's.
mkdir "$SCRATCH/x" "$SCRATCH/x/DEBIAN"
dpkg-deb -x "$deb" "$SCRATCH/x"
dpkg-deb -e "$deb" "$SCRATCH/x/DEBIAN"
file -b "$SCRATCH/x/usr/sbin/supernode" | grep -q ', stripped' || fail "the program is not stripped"
for script in postinst prerm postrm; do
    sh -n "$SCRATCH/x/DEBIAN/$script" || fail "$script does not parse"
    grep -q "qev-supernode.service" "$SCRATCH/x/DEBIAN/$script" || fail "$script does not handle qev-supernode.service"
done
version=$(dpkg-deb -f "$deb" Version)
zcat "$SCRATCH/x/usr/share/doc/qev-supernode/changelog.Debian.gz" | head -1 | grep -qF "qev-supernode ($version)" ||
    fail "changelog.Debian.gz does not start with version $version"

# lintian: no error; warnings and the rest are shown.
lintian --tag-display-limit 0 "$deb" >"$SCRATCH/lintian" 2>&1 || true
cat "$SCRATCH/lintian"
! grep -E '^E: ' "$SCRATCH/lintian" >/dev/null || fail "lintian reports errors"

finish
