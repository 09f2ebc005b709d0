# Sourced by scripts/chaos and scripts/fedscale: supernodes, each in a
# network namespace of its own, on one bridge in a further namespace, and
# what the scripts ask their management ports. Nothing here touches the
# host's own interfaces or routes.
#
# The sourcing script sets, before it calls anything here:
#   P      prefix of every namespace it makes (unique per run, e.g. x$$)
#   K      number of supernodes
#   BUILD  build folder (chaos-edge answers the management queries)
#   PORT   main port, MGMT management port of every supernode
# and the test network is 10.77.0.0/24: supernode i at 10.77.0.(10+i).
BR=$P-br

ns() { echo "$P-sn$1"; }
addr() { echo "10.77.0.$((10 + $1))"; }

# The bridge's namespace and the bridge itself.
net_bridge_up() {
    ip netns add "$BR" || return 1
    ip -n "$BR" link set lo up
    ip -n "$BR" link add br0 type bridge
    ip -n "$BR" link set br0 up
}
# A namespace on the bridge: namespace, port name on the bridge, address.
attach() {
    ip netns add "$1" || exit 1
    ip -n "$BR" link add "$2" type veth peer name eth0 netns "$1"
    ip -n "$BR" link set "$2" master br0 up
    ip -n "$1" link set lo up
    ip -n "$1" addr add "$3/24" dev eth0
    ip -n "$1" link set eth0 up
}
# Static neighbours between every two of the namespaces given as NS=ADDR:
# ARP behind a lossy, delayed or busy link would add failures of its own to
# the ones measured.
static_neighbours() {
    local a b nsa nsb ipb mac
    for a in "$@"; do
        nsa=${a%%=*}
        for b in "$@"; do
            [[ $a == "$b" ]] && continue
            nsb=${b%%=*} ipb=${b#*=}
            mac=$(ip -n "$nsb" -o link show eth0 | grep -o 'link/ether [0-9a-f:]*' | cut -d' ' -f2)
            ip -n "$nsa" neigh replace "$ipb" lladdr "$mac" dev eth0 nud permanent
        done
    done
}
# Removes the supernodes' namespaces, then the given ones and the bridge's.
net_teardown() {
    local n
    for n in $(seq 1 "$K"); do ip netns del "$(ns "$n")" 2>/dev/null; done
    for n in "$@"; do ip netns del "$n" 2>/dev/null; done
    ip netns del "$BR" 2>/dev/null
}

# The JSON rows of a management command of supernode $1 (bounded: 3 s).
mgmt_rows() {
    ip netns exec "$(ns "$1")" timeout 3 "$BUILD/chaos-edge" --mgmt "$MGMT" "r 1 $2" 2>/dev/null
}
# "ADDR LAST_SEEN" for every federated supernode sn $1 lists.
fed_rows() {
    mgmt_rows "$1" edges | grep '"community":"-/-"' |
        sed -E 's/.*"sockaddr":"([^"]*)".*"last_seen":([0-9]+).*/\1 \2/'
}
# True when sn $1 lists sn $2 heard at or after time $3 (whole seconds).
lists_since() {
    fed_rows "$1" | awk -v a="$(addr "$2"):$PORT" -v t="$3" '$1 == a && $2 >= t { f = 1 } END { exit !f }'
}
lists_any() { fed_rows "$1" | awk -v a="$(addr "$2"):$PORT" '$1 == a { f = 1 } END { exit !f }'; }
# Every supernode lists every other one heard in the last 35 s: re-registering
# after 20 s of silence, checked every 10 s, lets a record age up to 30 s.
mesh_ready() {
    local t i j rows
    t=$(($(date +%s) - 35))
    for i in $(seq 1 "$K"); do
        rows=$(fed_rows "$i")
        for j in $(seq 1 "$K"); do
            [[ $i == "$j" ]] && continue
            awk -v a="$(addr "$j"):$PORT" -v t="$t" '$1 == a && $2 >= t { f = 1 } END { exit !f }' \
                <<<"$rows" || return 1
        done
    done
}
dump_lists() {
    local i
    for i in $(seq 1 "$K"); do echo "  sn$i at $(date +%s) lists: $(fed_rows "$i" | tr '\n' ';')"; done
}
# Waits up to $1 s for mesh_ready; on a time-out prints every list (and
# appends it to file $2 when given).
wait_mesh() {
    local s
    for ((s = 0; s < $1 * 2; s++)); do mesh_ready && return 0; sleep 0.5; done
    dump_lists | tee -a "${2:-/dev/null}"
    return 1
}
