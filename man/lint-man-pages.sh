#!/bin/sh
# Checks that every man page formats without a complaint from the tools that
# readers' systems format it with: mandoc's linter (warnings and worse count),
# groff with all warnings on, and man(1) itself.
#
# Usage: lint-man-pages.sh MANDOC GROFF MAN PAGE...
# MANDOC, GROFF and MAN are the programs found when the build was configured;
# an empty one is not run. Without mandoc and groff nothing can be checked,
# and the script exits with 77, which the test reports as skipped.
set -u

mandoc=$1 groff=$2 man=$3
shift 3

if [ -z "$mandoc" ] && [ -z "$groff" ]; then
    echo "skipped: neither mandoc nor groff was found when the build was configured" \
         "(Debian packages mandoc, groff-base)"
    exit 77
fi
[ -n "$mandoc" ] || echo "note: mandoc not found; pages are checked with groff only"
[ -n "$groff" ] || echo "note: groff not found; pages are checked with mandoc only"

errors=$(mktemp) || exit 1
trap 'rm -f "$errors"' EXIT
failed=0

fail() {
    echo "FAIL: $1"
    sed 's/^/    /' "$errors"
    failed=1
}

for page in "$@"; do
    if [ -n "$mandoc" ]; then
        # mandoc's exit status is 0 only when nothing of level warning or
        # worse was found.
        if ! "$mandoc" -T lint -W warning "$page" >"$errors" 2>&1; then
            fail "mandoc -T lint -W warning $page"
        fi
    fi
    if [ -n "$groff" ]; then
        # groff exits 0 after warnings, so anything it says is a failure.
        "$groff" -ww -z -mandoc "$page" 2>"$errors"
        status=$?
        if [ "$status" -ne 0 ] || [ -s "$errors" ]; then
            fail "groff -ww -z -mandoc $page (status $status)"
        fi
    fi
    if [ -n "$man" ]; then
        # What a reader sees: man(1) formatting for an 80-column terminal.
        LC_ALL=C.UTF-8 MANWIDTH=80 "$man" -l --warnings "$page" >/dev/null 2>"$errors"
        status=$?
        if [ "$status" -ne 0 ] || [ -s "$errors" ]; then
            fail "man -l --warnings $page (status $status)"
        fi
    fi
done

[ "$failed" -eq 0 ] && echo "no complaints about: $*"
exit "$failed"
