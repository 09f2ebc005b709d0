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
