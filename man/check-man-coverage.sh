#!/bin/sh
# Checks that the man pages describe everything an operator can name: every
# option of the option tables, every management command and every drop
# reason. Each list is read from the source that defines it, so an option,
# command or reason added there without its paragraph here fails this test.
#
# Usage: check-man-coverage.sh SOURCE-DIR MAN-DIR
set -u

src=$1 man=$2
page8=$man/supernode.8
page5=$man/supernode.conf.5
failed=0

# The sources are searched as a whole, so that a table may move from one
# file to another.
sources="$src/src/*.cpp $src/include/qev/*.h"

# Prints the names that a table of the sources holds, one a line: the
# strings matching a pattern within a sed range. Fails when there are none,
# since then the sources have changed shape and the check would pass on
# nothing.
extract() {
    what=$1 range=$2 pattern=$3
    # shellcheck disable=SC2086
    names=$(sed -n "$range" $sources | grep -oE "$pattern" | sed -E 's/.*"([^"]+)"$/\1/; s/^ *X\(([a-z0-9_]+)\)$/\1/')
    if [ -z "$names" ]; then
        echo "FAIL: no $what found in the sources; update $0 to their layout" >&2
        exit 1
    fi
    echo "$names"
}

# Whether a list item of the page names the item: '.It' followed, before
# the end of the line, by the given macro and name as a whole word.
has_item() {
    grep -qE "^\.It( .*)? $2 $3( |$)" "$1"
}

missing() {
    echo "FAIL: $1 does not describe $2"
    failed=1
}

short=$(extract "short options" '/OPTION_SHORT_STRING = "/p' 'OPTION_SHORT_STRING = "[^"]+"') || exit 1
short=$(printf '%s' "$short" | tr -d ':' | fold -w1)
long=$(extract "long options" '/long_options\[\] = {/,/^};/p' '^ *\{"[a-z0-9-]+"') || exit 1
settings=$(extract "long-only settings" '/SETTING_OPTIONS\[\] = {/,/^};/p' '^ *\{"[a-z0-9-]+"') || exit 1
long="$long
$settings"
commands=$(extract "management commands" '/sn_mgmt_commands\[\] = {/,/^};/p' '^ *\{[^,]+, "[a-z_]+"') || exit 1
reasons=$(extract "drop reasons" '/^#define QEV_DROP_REASONS(X)/,/^$/p' '^ *X\([a-z0-9_]+\)') || exit 1

for o in $short; do
    has_item "$page8" Fl "$o" || missing supernode.8 "option -$o"
    # -h prints a help text and ends: it has no place in a file.
    [ "$o" = h ] || has_item "$page5" Fl "$o" || missing supernode.conf.5 "option -$o"
done
for o in $long; do
    has_item "$page8" Fl "-$o" || missing supernode.8 "option --$o"
    case $o in
        help | check-config) ;;  # command-line only
        *) has_item "$page5" Fl "-$o" || missing supernode.conf.5 "option --$o" ;;
    esac
done
for c in $commands; do
    has_item "$page8" Cm "$c" || missing supernode.8 "management command $c"
done
for r in $reasons; do
    has_item "$page8" Li "$r" || missing supernode.8 "drop reason $r"
done

[ "$failed" -eq 0 ] && echo "every option, management command and drop reason is described"
exit "$failed"
