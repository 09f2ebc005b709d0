# Sourced by the flood scripts after own_netns.sh: a work folder, the PIDs
# of what the script starts (stopped and the folder removed on exit), and
# the shared kit's load generator. Set SHARED before sourcing.
WORK=$(mktemp -d "/tmp/${FLOOD_NAME:-flood}.XXXXXX")
PIDS=()
flood_cleanup() {
    local p
    for p in "${PIDS[@]}"; do kill -INT "$p" 2>/dev/null || true; done
    sleep 0.5
    for p in "${PIDS[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap flood_cleanup EXIT

# The path of the kit's edgeload: EDGELOAD when set, the kit's own build
# when it has one, else a build of a copy in WORK.
flood_edgeload() {
    if [[ -n ${EDGELOAD:-} ]]; then echo "$EDGELOAD"; return; fi
    [[ -d $SHARED ]] || { echo "no load generator kit at $SHARED: set QEV_SHARED_BENCH or EDGELOAD" >&2; exit 2; }
    if [[ -x $SHARED/edgeload && -w $SHARED ]]; then echo "$SHARED/edgeload"; return; fi
    cp -r "$SHARED"/. "$WORK/edgeload-src" && chmod -R u+w "$WORK/edgeload-src"
    timeout 120 make -s -C "$WORK/edgeload-src" edgeload >/dev/null
    echo "$WORK/edgeload-src/edgeload"
}
