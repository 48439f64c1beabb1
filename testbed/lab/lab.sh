#!/usr/bin/env bash
# The namespace lab: a small internet on one machine, built from network namespaces, veth pairs,
# a bridge and nftables. Used by the end-to-end tests, scripts/demo and bench/tunnel.
#
#   rv1 198.51.100.10          rv2 203.0.113.10
#         \                       /
#          +------- wan ---------+            (router; optional random loss)
#         /                       \
#   cnat 192.0.2.2            gnat 192.0.2.130  (NAT routers, kind chosen per side)
#       |                         |
#   cli 10.1.0.2              gw 10.2.0.2 --- br0 192.168.20.1 --- lan 192.168.20.10
#   (192.0.2.66 when          (192.0.2.194 when
#    the client NAT is none)   the gateway NAT is none)
#
# With --second-uplink the client has a second uplink, eth1 10.3.0.2, behind a NAT router of
# its own (cnat2 198.18.0.2 on the wan, port-restricted cone); its default route stays on eth0.
#
# Address plan, NAT kinds and usage: testbed/lab/README.md.
#
# As a command:   lab.sh up|down|exec|spawn|status|env|nat|loss|flush|lan-route|sweep|run ...
#                 (lab.sh help lists them)
# As a library:   source testbed/lab/lab.sh; lab_up port-restricted-cone symmetric; ...
#                 lab_up installs traps so the lab is torn down when the shell exits or is
#                 interrupted (LAB_NO_TRAP=1 leaves traps alone).
#
# Every namespace of a run is named twl<run>-<node>; the run id is the pid of whoever brought it
# up unless given, so parallel runs never collide. Links are created inside the namespaces, so
# nothing ever appears in the host's own namespace but the namespace files themselves.

LAB_STATE_ROOT=${LAB_STATE_ROOT:-/run/tarnwick-lab}
# Every node a run may have; cnat2 exists only with --second-uplink.
LAB_NODES=(wan rv1 rv2 cnat cli gnat gw lan cnat2)
LAB_KINDS=(none full-cone restricted-cone port-restricted-cone symmetric)

# Public side (documentation ranges only).
LAB_RV1=198.51.100.10
LAB_RV2=203.0.113.10
LAB_CLIENT_PUBLIC=192.0.2.2
LAB_GATEWAY_PUBLIC=192.0.2.130
# The client's second uplink (--second-uplink): its NAT router's public address, the router's
# inside address and the client's.
LAB_CLIENT_PUBLIC2=198.18.0.2
LAB_CLIENT_ROUTER2=10.3.0.1
LAB_CLIENT_UPLINK2=10.3.0.2
# The gateway's LAN.
LAB_LAN_NET=192.168.20.0/24
LAB_LAN_GATEWAY=192.168.20.1
LAB_LAN_HOST=192.168.20.10
# The name the client resolves for its first rendezvous server, inside the lab's namespaces.
LAB_RENDEZVOUS_NAME=${LAB_RENDEZVOUS_NAME:-rendezvous.tarnwick.net}
# UDP mappings and conntrack entries must outlive the longest pause of a test.
LAB_UDP_TIMEOUT=${LAB_UDP_TIMEOUT:-600}

lab__err() { echo "lab: $*" >&2; }

# ---- names and addresses ------------------------------------------------------------------

lab_ns() {   # lab_ns NODE [RUN] -> namespace name
  echo "twl${2:-$LAB_RUN}-$1"
}

lab__state() { echo "$LAB_STATE_ROOT/${1:-$LAB_RUN}"; }

lab__kind_ok() {
  local k
  for k in "${LAB_KINDS[@]}"; do [ "$k" = "$1" ] && return 0; done
  return 1
}

lab_kind_canonical() {   # accepts short names too
  case "$1" in
    none|public) echo none ;;
    full-cone|fullcone|fc) echo full-cone ;;
    restricted-cone|restricted|rc) echo restricted-cone ;;
    port-restricted-cone|port-restricted|prc) echo port-restricted-cone ;;
    symmetric|sym) echo symmetric ;;
    *) return 1 ;;
  esac
}

lab_nat_kind() {   # lab_nat_kind client|gateway
  cat "$(lab__state)/$1_nat" 2>/dev/null
}

# Inside addressing of one side: "router_addr host_addr prefix" for the kind.
lab__inside() {   # lab__inside client|gateway KIND
  case "$1:$2" in
    client:none) echo "192.0.2.65 192.0.2.66 26" ;;
    client:*) echo "10.1.0.1 10.1.0.2 24" ;;
    gateway:none) echo "192.0.2.193 192.0.2.194 26" ;;
    gateway:*) echo "10.2.0.1 10.2.0.2 24" ;;
  esac
}

lab_addr() {   # lab_addr NODE -> the node's own address (inside addresses follow the NAT kind)
  local r
  case "$1" in
    rv1) echo $LAB_RV1 ;;
    rv2) echo $LAB_RV2 ;;
    cnat) echo $LAB_CLIENT_PUBLIC ;;
    gnat) echo $LAB_GATEWAY_PUBLIC ;;
    lan) echo $LAB_LAN_HOST ;;
    cli) read -r _ r _ <<<"$(lab__inside client "$(lab_nat_kind client)")"; echo "$r" ;;
    gw) read -r _ r _ <<<"$(lab__inside gateway "$(lab_nat_kind gateway)")"; echo "$r" ;;
    wan) echo 192.0.2.1 ;;
    *) return 1 ;;
  esac
}

# ---- small helpers ------------------------------------------------------------------------

lab_exec() {   # lab_exec NODE CMD...
  local node=$1; shift
  ip netns exec "$(lab_ns "$node")" "$@"
}

lab__ip() {   # lab__ip NODE ip-args...
  local node=$1; shift
  ip -n "$(lab_ns "$node")" "$@"
}

lab__sysctl() {   # lab__sysctl NODE key=value...
  local node=$1; shift
  ip netns exec "$(lab_ns "$node")" sysctl -qw "$@" >/dev/null
}

lab__veth() {   # lab__veth NODE_A IF_A NODE_B IF_B
  ip -n "$(lab_ns "$1")" link add "$2" type veth peer name "$4" netns "$(lab_ns "$3")" &&
    lab__ip "$1" link set "$2" up && lab__ip "$3" link set "$4" up
}

lab__proc_start() {   # start time of a process (field 22 of /proc/PID/stat), empty if gone
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  set -- $stat
  echo "${20}"
}

lab__owner_alive() {   # lab__owner_alive STATE_DIR
  local dir=$1 owner start
  owner=$(cat "$dir/owner" 2>/dev/null) || return 2
  [ "$owner" = none ] && return 0
  start=$(cat "$dir/owner_start" 2>/dev/null)
  [ -n "$start" ] && [ "$(lab__proc_start "$owner")" = "$start" ]
}

# /etc/netns/<ns>/ files are bind-mounted over /etc by `ip netns exec`: each node gets its own
# resolv.conf and hosts, so DNS changes made by a program in the lab stay in the lab, and the
# rendezvous name resolves to rv1 without any real name server.
lab__etc_files() {   # lab__etc_files NODE
  local dir
  dir=/etc/netns/$(lab_ns "$1")
  mkdir -p "$dir" || return 1
  printf 'nameserver %s\n' "$LAB_RV1" >"$dir/resolv.conf"
  {
    printf '127.0.0.1\tlocalhost\n'
    printf '%s\t%s\n' "$(lab_addr "$1")" "$(hostname)"
    printf '%s\t%s\n' "$LAB_RV1" "$LAB_RENDEZVOUS_NAME"
  } >"$dir/hosts"
}

# ---- NAT rules ----------------------------------------------------------------------------

# The nftables program of a NAT router. wan0 faces the wan, lan0 the inside host.
#  - Every kind drops unsolicited datagrams addressed to the router itself in the input hook,
#    before conntrack confirms an entry for them: a confirmed entry for peer -> public:port
#    would make masquerade move the inside host's next mapping to that peer to another port,
#    and a punch would fail for a reason no real NAT has.
#  - port-restricted-cone: masquerade (Linux keeps the source port when it is free, so the
#    mapping does not depend on the destination); only replies to what went out come in.
#  - restricted-cone: as above, plus every (remote address, public port) that went out is
#    noted in a set; new datagrams from that address to that port are let in (DNAT).
#  - full-cone: as above, keyed on the public port alone: once the inside host has sent from
#    a port, anyone may reach it there.
#  - symmetric: masquerade fully-random: a fresh random port for every new destination
#    endpoint, and only replies come in.
#  - none: the inside host has a public address; the router just routes.
lab__nat_program() {   # lab__nat_program KIND INSIDE_HOST
  local kind=$1 host=$2
  echo "table ip labnat {"
  case $kind in
    full-cone) echo "  set mapped { type inet_service; flags timeout; timeout ${LAB_UDP_TIMEOUT}s; }" ;;
    restricted-cone) echo "  set mapped { type ipv4_addr . inet_service; flags timeout; timeout ${LAB_UDP_TIMEOUT}s; }" ;;
  esac
  if [ "$kind" != none ]; then
    echo "  chain nat_pre { type nat hook prerouting priority dstnat; policy accept;"
    case $kind in
      full-cone) echo "    iifname \"wan0\" udp dport @mapped dnat to $host" ;;
      restricted-cone) echo "    iifname \"wan0\" ip saddr . udp dport @mapped dnat to $host" ;;
    esac
    echo "  }"
    echo "  chain nat_post { type nat hook postrouting priority srcnat; policy accept;"
    if [ "$kind" = symmetric ]; then
      echo "    oifname \"wan0\" masquerade fully-random"
    else
      echo "    oifname \"wan0\" masquerade"
    fi
    echo "  }"
    # After source NAT the datagram carries its public port: note the mapping there.
    echo "  chain note_map { type filter hook postrouting priority srcnat + 10; policy accept;"
    case $kind in
      full-cone) echo "    oifname \"wan0\" meta l4proto udp update @mapped { udp sport }" ;;
      restricted-cone) echo "    oifname \"wan0\" meta l4proto udp update @mapped { ip daddr . udp sport }" ;;
    esac
    echo "  }"
    echo "  chain forward_filter { type filter hook forward priority filter; policy drop;"
    echo "    iifname \"lan0\" oifname \"wan0\" accept"
    echo "    iifname \"wan0\" oifname \"lan0\" ct state established,related accept"
    echo "    iifname \"wan0\" oifname \"lan0\" ct status dnat accept"
    echo "  }"
  fi
  echo "  chain guard_in { type filter hook input priority filter; policy accept;"
  echo "    iifname \"wan0\" ct state established,related accept"
  echo "    iifname \"wan0\" drop"
  echo "  }"
  echo "}"
}

# lab_set_nat client|gateway KIND: (re)builds one side's NAT, also on a running lab. Changing to
# or from none moves the inside host to the other address plan. Existing mappings are flushed.
lab_set_nat() {
  local side=$1 kind router host old rt hs pfx ort ohs opfx
  kind=$(lab_kind_canonical "$2") || { lab__err "unknown NAT kind '$2' (${LAB_KINDS[*]})"; return 1; }
  case $side in
    client) router=cnat host=cli ;;
    gateway) router=gnat host=gw ;;
    *) lab__err "side must be client or gateway"; return 1 ;;
  esac
  old=$(lab_nat_kind "$side")
  read -r rt hs pfx <<<"$(lab__inside "$side" "$kind")"
  if [ -z "$old" ] || [ "$(lab__inside "$side" "$old")" != "$rt $hs $pfx" ]; then
    if [ -n "$old" ]; then
      read -r ort ohs opfx <<<"$(lab__inside "$side" "$old")"
      lab__ip "$router" addr del "$ort/$opfx" dev lan0 2>/dev/null
      lab__ip "$host" addr del "$ohs/$opfx" dev eth0 2>/dev/null
    fi
    lab__ip "$router" addr add "$rt/$pfx" dev lan0 || return 1
    lab__ip "$host" addr add "$hs/$pfx" dev eth0 || return 1
    lab__ip "$host" route replace default via "$rt" || return 1
  fi
  lab_exec "$router" nft delete table ip labnat 2>/dev/null
  lab__nat_program "$kind" "$hs" | lab_exec "$router" nft -f - || { lab__err "nft rules for $kind failed"; return 1; }
  # The conntrack sysctls exist once the rules above have pulled conntrack into the namespace.
  lab__sysctl "$router" net.netfilter.nf_conntrack_udp_timeout="$LAB_UDP_TIMEOUT" \
    net.netfilter.nf_conntrack_udp_timeout_stream="$LAB_UDP_TIMEOUT" || return 1
  lab_exec "$router" conntrack -F >/dev/null 2>&1
  echo "$kind" >"$(lab__state)/${side}_nat"
  lab__etc_files "$host"
}

# lab_flush_nat client|gateway: forgets every mapping of that NAT (as a NAT reboot would).
lab_flush_nat() {
  local router
  case $1 in client) router=cnat ;; gateway) router=gnat ;; *) return 1 ;; esac
  lab_exec "$router" conntrack -F >/dev/null 2>&1
  lab_exec "$router" nft flush set ip labnat mapped 2>/dev/null
  return 0
}

# lab_set_loss PERCENT: random loss of every datagram crossing the wan (0 switches it off).
lab_set_loss() {
  local bp
  bp=$(awk -v p="$1" 'BEGIN { if (p !~ /^[0-9]+(\.[0-9]+)?$/ || p > 100) exit 1; printf "%d", p * 100 + 0.5 }') ||
    { lab__err "loss must be a percentage from 0 to 100"; return 1; }
  lab_exec wan nft flush chain ip labloss loss || return 1
  if [ "$bp" -gt 0 ]; then
    lab_exec wan nft add rule ip labloss loss numgen random mod 10000 "<" "$bp" drop || return 1
  fi
  echo "$1" >"$(lab__state)/loss"
}

# lab_lan_route on|off: lets the wan route to the gateway's LAN through the gateway namespace,
# so the raw path (no tunnel) to the LAN host can be measured. Only with the gateway NAT none.
lab_lan_route() {
  if [ "$(lab_nat_kind gateway)" != none ]; then
    lab__err "the LAN is routable only with the gateway NAT none"
    return 1
  fi
  local gw
  gw=$(lab_addr gw)
  if [ "$1" = on ]; then
    lab__ip wan route replace $LAB_LAN_NET via $LAB_GATEWAY_PUBLIC &&
      lab__ip gnat route replace $LAB_LAN_NET via "$gw" &&
      lab__sysctl gw net.ipv4.ip_forward=1
  else
    lab__ip wan route del $LAB_LAN_NET 2>/dev/null
    lab__ip gnat route del $LAB_LAN_NET 2>/dev/null
    lab__sysctl gw net.ipv4.ip_forward=0
  fi
}

# ---- up and down ----------------------------------------------------------------------------

lab__build() {   # builds the namespaces of LAB_RUN with the two NAT kinds
  local node ns
  for node in "${LAB_NODES[@]}"; do
    [ "$node" = cnat2 ] && [ "${LAB_SECOND_UPLINK:-0}" != 1 ] && continue
    ns=$(lab_ns "$node")
    ip netns add "$ns" || return 1
    ip -n "$ns" link set lo up || return 1
    # No IPv6 chatter (router solicitations, DAD) on the lab's links.
    lab__sysctl "$node" net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 || return 1
  done

  # wan and the two rendezvous servers
  lab__veth wan r-rv1 rv1 eth0 && lab__veth wan r-rv2 rv2 eth0 &&
    lab__veth wan r-cnat cnat wan0 && lab__veth wan r-gnat gnat wan0 || return 1
  lab__ip wan addr add 198.51.100.1/24 dev r-rv1 &&
    lab__ip wan addr add 203.0.113.1/24 dev r-rv2 &&
    lab__ip wan addr add 192.0.2.1/26 dev r-cnat &&
    lab__ip wan addr add 192.0.2.129/26 dev r-gnat || return 1
  # The inside subnets used when a side has no NAT.
  lab__ip wan route add 192.0.2.64/26 via $LAB_CLIENT_PUBLIC &&
    lab__ip wan route add 192.0.2.192/26 via $LAB_GATEWAY_PUBLIC || return 1
  lab__sysctl wan net.ipv4.ip_forward=1 || return 1
  lab_exec wan nft -f - <<'EOF' || return 1
table ip labloss {
  chain loss { type filter hook forward priority filter; policy accept; }
}
EOF
  lab__ip rv1 addr add $LAB_RV1/24 dev eth0 && lab__ip rv1 route add default via 198.51.100.1 || return 1
  lab__ip rv2 addr add $LAB_RV2/24 dev eth0 && lab__ip rv2 route add default via 203.0.113.1 || return 1

  # the two NAT routers and the hosts behind them
  lab__veth cnat lan0 cli eth0 && lab__veth gnat lan0 gw eth0 || return 1
  lab__ip cnat addr add $LAB_CLIENT_PUBLIC/26 dev wan0 && lab__ip cnat route add default via 192.0.2.1 || return 1
  lab__ip gnat addr add $LAB_GATEWAY_PUBLIC/26 dev wan0 && lab__ip gnat route add default via 192.0.2.129 || return 1
  lab__sysctl cnat net.ipv4.ip_forward=1 && lab__sysctl gnat net.ipv4.ip_forward=1 || return 1

  # the gateway's LAN: a bridge (the gateway's TAP joins it) and one host
  lab__ip gw link add br0 type bridge && lab__ip gw link set br0 up &&
    lab__ip gw addr add $LAB_LAN_GATEWAY/24 dev br0 || return 1
  lab__veth gw lanp lan eth0 && lab__ip gw link set lanp master br0 || return 1
  lab__ip lan addr add $LAB_LAN_HOST/24 dev eth0 && lab__ip lan route add default via $LAB_LAN_GATEWAY || return 1

  lab_set_nat client "$1" && lab_set_nat gateway "$2" || return 1
  for node in rv1 rv2 lan; do lab__etc_files "$node" || return 1; done
  lab_set_loss 0
  if [ "${LAB_SECOND_UPLINK:-0}" = 1 ]; then lab__second_uplink || return 1; fi
}

# The client's second uplink: eth1 behind cnat2, a port-restricted cone NAT of its own with
# its own public address, so a move between the uplinks changes the client's public endpoint.
lab__second_uplink() {
  lab__veth wan r-cnat2 cnat2 wan0 && lab__veth cnat2 lan0 cli eth1 || return 1
  lab__ip wan addr add 198.18.0.1/24 dev r-cnat2 &&
    lab__ip cnat2 addr add $LAB_CLIENT_PUBLIC2/24 dev wan0 &&
    lab__ip cnat2 route add default via 198.18.0.1 &&
    lab__ip cnat2 addr add $LAB_CLIENT_ROUTER2/24 dev lan0 &&
    lab__ip cli addr add $LAB_CLIENT_UPLINK2/24 dev eth1 || return 1
  lab__sysctl cnat2 net.ipv4.ip_forward=1 || return 1
  lab__nat_program port-restricted-cone $LAB_CLIENT_UPLINK2 | lab_exec cnat2 nft -f - ||
    { lab__err "nft rules of the second uplink failed"; return 1; }
  lab__sysctl cnat2 net.netfilter.nf_conntrack_udp_timeout="$LAB_UDP_TIMEOUT" \
    net.netfilter.nf_conntrack_udp_timeout_stream="$LAB_UDP_TIMEOUT" || return 1
  echo 1 >"$(lab__state)/second_uplink"
}

# lab_up [CLIENT_KIND] [GATEWAY_KIND]: brings a lab up (kinds default to port-restricted-cone).
# LAB_RUN picks the run id (default: this shell's pid), LAB_OWNER the process whose death makes
# the run stale (default: this shell; "none" keeps it until lab_down).
lab_up() {
  local ck gk dir
  ck=$(lab_kind_canonical "${1:-port-restricted-cone}") || { lab__err "unknown NAT kind '$1'"; return 1; }
  gk=$(lab_kind_canonical "${2:-port-restricted-cone}") || { lab__err "unknown NAT kind '$2'"; return 1; }
  LAB_RUN=${LAB_RUN:-$$}
  if ! [[ $LAB_RUN =~ ^[A-Za-z0-9]{1,12}$ ]]; then
    lab__err "run id must be 1 to 12 letters or digits"
    return 1
  fi
  local owner=${LAB_OWNER:-$$}
  lab_sweep
  mkdir -p "$LAB_STATE_ROOT" || return 1
  dir=$(lab__state)
  if ! mkdir "$dir" 2>/dev/null; then
    lab__err "run $LAB_RUN exists already"
    return 1
  fi
  # The owner file comes last: a sweep treats a run without it as one being created.
  [ "$owner" = none ] || lab__proc_start "$owner" >"$dir/owner_start"
  echo "$owner" >"$dir/owner"
  mkdir -p "$dir/logs"
  export LAB_RUN
  if [ "${LAB_NO_TRAP:-0}" != 1 ]; then
    trap 'lab_down' EXIT
    trap 'lab_down; exit 130' INT
    trap 'lab_down; exit 143' TERM
  fi
  if ! lab__build "$ck" "$gk"; then
    lab__err "bringing the lab up failed; tearing it down"
    lab_down "$LAB_RUN"
    return 1
  fi
  touch "$dir/ready"
}

# lab_down [RUN]: stops every process in the run's namespaces and removes them and their files.
lab_down() {
  local run=${1:-$LAB_RUN} node ns pids i
  [ -n "$run" ] || return 0
  local all=()
  for node in "${LAB_NODES[@]}"; do all+=("$(lab_ns "$node" "$run")"); done
  for ns in "${all[@]}"; do
    [ -e "/run/netns/$ns" ] || continue
    pids=$(ip netns pids "$ns" 2>/dev/null)
    [ -n "$pids" ] && kill -TERM $pids 2>/dev/null
  done
  for i in $(seq 20); do
    pids=""
    for ns in "${all[@]}"; do
      [ -e "/run/netns/$ns" ] && pids+=$(ip netns pids "$ns" 2>/dev/null)
    done
    [ -z "$pids" ] && break
    [ "$i" -eq 20 ] && kill -KILL $pids 2>/dev/null
    sleep 0.1
  done
  for ns in "${all[@]}"; do
    [ -e "/run/netns/$ns" ] && ip netns del "$ns" 2>/dev/null
    rm -rf "/etc/netns/$ns"
  done
  rm -rf "${LAB_STATE_ROOT:?}/${run:?}"
  return 0
}

# lab_sweep [--all]: removes runs whose owner has died (or every run with --all), and
# namespaces or files of runs that have no state any more.
lab_sweep() {
  local dir run ns
  for dir in "$LAB_STATE_ROOT"/*/; do
    [ -d "$dir" ] || continue
    run=$(basename "$dir")
    [ "$run" = "${LAB_RUN:-}" ] && [ "${1:-}" != --all ] && continue
    if [ "${1:-}" = --all ]; then
      lab_down "$run"
      continue
    fi
    lab__owner_alive "$dir"
    case $? in
      0) ;;
      2) # owner not written yet: a run being created right now, unless it is old
         [ -n "$(find "$dir" -maxdepth 0 -mmin +1)" ] && lab_down "$run" ;;
      *) lab_down "$run" ;;
    esac
  done
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep -E '^twl[A-Za-z0-9]+-' ); do
    run=${ns#twl}; run=${run%%-*}
    [ -d "$LAB_STATE_ROOT/$run" ] || lab_down "$run"
  done
  for dir in /etc/netns/twl*-*; do
    [ -e "$dir" ] || continue
    ns=$(basename "$dir")
    [ -e "/run/netns/$ns" ] || rm -rf "$dir"
  done
  return 0
}

# lab_spawn NODE NAME CMD...: starts CMD in the background inside NODE, output to
# $(lab_log NAME); prints the pid. lab_down stops it.
lab_spawn() {
  local node=$1 name=$2; shift 2
  local log
  log=$(lab_log "$name")
  ip netns exec "$(lab_ns "$node")" "$@" >"$log" 2>&1 </dev/null &
  local pid=$!
  echo "$pid $node $name" >>"$(lab__state)/pids"
  echo "$pid"
}

lab_log() { echo "$(lab__state)/logs/$1.log"; }

lab_env() {   # KEY=VALUE lines describing the run, for eval
  local node
  echo "LAB_RUN=$LAB_RUN"
  echo "LAB_STATE=$(lab__state)"
  for node in "${LAB_NODES[@]}"; do
    [ -e "/run/netns/$(lab_ns "$node")" ] && echo "LAB_NS_${node^^}=$(lab_ns "$node")"
  done
  echo "LAB_CLIENT_NAT=$(lab_nat_kind client)"
  echo "LAB_GATEWAY_NAT=$(lab_nat_kind gateway)"
  echo "LAB_RV1=$LAB_RV1"
  echo "LAB_RV2=$LAB_RV2"
  echo "LAB_CLIENT_ADDR=$(lab_addr cli)"
  echo "LAB_GATEWAY_ADDR=$(lab_addr gw)"
  echo "LAB_CLIENT_PUBLIC=$LAB_CLIENT_PUBLIC"
  echo "LAB_GATEWAY_PUBLIC=$LAB_GATEWAY_PUBLIC"
  if [ -e "$(lab__state)/second_uplink" ]; then
    echo "LAB_CLIENT_PUBLIC2=$LAB_CLIENT_PUBLIC2"
    echo "LAB_CLIENT_ROUTER2=$LAB_CLIENT_ROUTER2"
    echo "LAB_CLIENT_UPLINK2=$LAB_CLIENT_UPLINK2"
  fi
  echo "LAB_LAN_GATEWAY=$LAB_LAN_GATEWAY"
  echo "LAB_LAN_HOST=$LAB_LAN_HOST"
  echo "LAB_RENDEZVOUS_NAME=$LAB_RENDEZVOUS_NAME"
}

lab_status() {
  local dir run node ns alive
  for dir in "$LAB_STATE_ROOT"/*/; do
    [ -d "$dir" ] || continue
    run=$(basename "$dir")
    lab__owner_alive "$dir" && alive=alive || alive=stale
    echo "run $run: owner $(cat "$dir/owner" 2>/dev/null) ($alive)," \
      "client NAT $(cat "$dir/client_nat" 2>/dev/null), gateway NAT $(cat "$dir/gateway_nat" 2>/dev/null)," \
      "wan loss $(cat "$dir/loss" 2>/dev/null)%"
    for node in "${LAB_NODES[@]}"; do
      ns=$(lab_ns "$node" "$run")
      if [ -e "/run/netns/$ns" ]; then
        printf '  %-5s %-16s %s  pids: %s\n' "$node" "$ns" \
          "$(ip -n "$ns" -4 -o addr show scope global | awk '{printf "%s:%s ", $2, $4}')" \
          "$(ip netns pids "$ns" | tr '\n' ' ')"
      elif [ "$node" != cnat2 ]; then
        printf '  %-5s %-16s missing\n' "$node" "$ns"
      fi
    done
  done
}

# ---- command line -------------------------------------------------------------------------

lab__usage() {
  cat <<'EOF'
usage: lab.sh COMMAND [options]
  up [--run ID] [--owner PID|none] [--client-nat KIND] [--gateway-nat KIND] [--second-uplink]
        bring a lab up and print its run id (it stays until 'down'; with --owner it is also
        swept once that process has died); --second-uplink gives the client a second uplink,
        eth1 behind a NAT of its own (cnat2)
  down [--run ID | --all]       tear a run down (every run with --all)
  exec [--run ID] NODE CMD...   run CMD inside NODE (wan rv1 rv2 cnat cli gnat gw lan cnat2)
  spawn [--run ID] NODE NAME CMD...  start CMD in the background, log in the run's logs/NAME.log
  env [--run ID]                print the run's addresses and names as KEY=VALUE
  nat [--run ID] client|gateway KIND   change one side's NAT kind on a running lab
  loss [--run ID] PERCENT       random loss on the wan (0 = off)
  flush [--run ID] client|gateway      forget every mapping of that NAT
  lan-route [--run ID] on|off   route the wan to the gateway's LAN (gateway NAT none only)
  status                        list runs, namespaces, addresses and processes
  sweep                         remove runs whose owner has died
  run [up options] -- CMD...    bring a lab up, run CMD with LAB_RUN set, always tear down
KINDS: none full-cone restricted-cone port-restricted-cone symmetric
       (also: public, fc, rc, prc, sym)
EOF
}

lab__run_stop() {
  [ -n "${lab__child:-}" ] && kill -TERM "$lab__child" 2>/dev/null
  lab_down
  exit "$1"
}

lab__pick_run() {   # uses LAB_RUN, or the only existing run
  [ -n "${LAB_RUN:-}" ] && return 0
  local runs=("$LAB_STATE_ROOT"/*/)
  if [ ${#runs[@]} -eq 1 ] && [ -d "${runs[0]}" ]; then
    LAB_RUN=$(basename "${runs[0]}")
    return 0
  fi
  lab__err "give --run ID (or set LAB_RUN): $(ls "$LAB_STATE_ROOT" 2>/dev/null | tr '\n' ' ')"
  return 1
}

lab_main() {
  set -uo pipefail
  [ "$(id -u)" -eq 0 ] || { lab__err "needs root"; return 1; }
  local cmd=${1:-help}; shift || true
  local cnat=port-restricted-cone gnat=port-restricted-cone every=0
  while [ $# -gt 0 ]; do
    case $1 in
      --run) LAB_RUN=$2; shift 2 ;;
      --owner) LAB_OWNER=$2; shift 2 ;;
      --client-nat) cnat=$2; shift 2 ;;
      --gateway-nat) gnat=$2; shift 2 ;;
      --second-uplink) LAB_SECOND_UPLINK=1; shift ;;
      --all) every=1; shift ;;
      --) shift; break ;;
      *) break ;;
    esac
  done
  case $cmd in
    up)
      # A command-line lab outlives this script: it is owned by nobody unless told.
      LAB_RUN=${LAB_RUN:-$$}
      LAB_OWNER=${LAB_OWNER:-none}
      LAB_NO_TRAP=1
      trap 'lab_down; exit 130' INT TERM
      lab_up "$cnat" "$gnat" || return 1
      trap - INT TERM
      echo "$LAB_RUN"
      ;;
    run)
      # The command runs in the background so that a TERM sent to this script is handled at
      # once (bash holds traps back while a foreground command runs).
      LAB_OWNER=${LAB_OWNER:-$$}
      LAB_NO_TRAP=1
      lab__child=""
      trap 'lab_down' EXIT
      trap 'lab__run_stop 130' INT
      trap 'lab__run_stop 143' TERM
      lab_up "$cnat" "$gnat" || return 1
      lab_env >"$(lab__state)/env"
      "$@" <&0 &
      lab__child=$!
      wait "$lab__child"
      ;;
    down)
      if [ $every = 1 ]; then lab_sweep --all; else lab__pick_run && lab_down; fi ;;
    exec) lab__pick_run && lab_exec "$@" ;;
    spawn) lab__pick_run && lab_spawn "$@" ;;
    env) lab__pick_run && lab_env ;;
    nat) lab__pick_run && lab_set_nat "$@" ;;
    loss) lab__pick_run && lab_set_loss "$@" ;;
    flush) lab__pick_run && lab_flush_nat "$@" ;;
    lan-route) lab__pick_run && lab_lan_route "$@" ;;
    status) lab_status ;;
    sweep) lab_sweep ;;
    help|-h|--help) lab__usage ;;
    *) lab__usage >&2; return 2 ;;
  esac
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  lab_main "$@"
  exit $?
fi
