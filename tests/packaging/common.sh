# Shared by the packaging tests: sourced with the build directory as $1 and
# the source directory as $2. Gives a scratch directory $SCRATCH (removed on
# exit), fail(), skip() and install_to DESTDIR PREFIX.
set -euo pipefail

BUILD=$(cd "$1" && pwd)
SOURCE=$(cd "$2" && pwd)
SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/qev-packaging.XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
skip() { echo "SKIP: $*"; exit 77; }
finish() {
    if [ "$failures" -ne 0 ]; then echo "$failures check(s) failed" >&2; exit 1; fi
    echo "all checks passed"
}

# Installs the build as "cmake --install" does for a user.
install_to() {
    DESTDIR="$1" cmake --install "$BUILD" --prefix "$2" >"$SCRATCH/install.log" 2>&1 ||
        { cat "$SCRATCH/install.log" >&2; echo "cmake --install --prefix $2 failed" >&2; exit 1; }
}

# The mode of a file in octal, e.g. 640.
mode_of() { stat -c %a "$1"; }

# Whether the program's help lists --check-config.
has_check_config() { "$1" --help 2>&1 | grep -q -- '--check-config'; }

# Replaces the placeholder secrets of an installed configuration, in place,
# as its administrator does before the service may start.
set_secrets() {
    sed -i -e 's|^-F ChangeThisName$|-F TestFederation|' \
        -e 's|^--management-password=ChangeThisPassword$|--management-password=test-password|' "$1"
    ! grep -q ChangeThis "$1" || { echo "set_secrets: a placeholder of $1 is left" >&2; exit 1; }
}
