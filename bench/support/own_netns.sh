# Sourced by the load scripts, first thing: runs the calling script again in
# a network namespace of its own (as root, or with the user mapped to root),
# with only loopback up, so that nothing the supernode is made to send can
# leave the machine.
if [[ "${QEV_IN_OWN_NETNS:-}" != 1 ]]; then
    export QEV_IN_OWN_NETNS=1
    if [[ $(id -u) == 0 ]]; then exec unshare --net -- "$0" "$@"; fi
    exec unshare --net --map-root-user -- "$0" "$@"
fi
ip link set lo up
