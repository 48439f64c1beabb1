#!/usr/bin/env bash
# Tunnel benchmark: the same measurements, in the same namespace lab, through
#   raw      the plain routed path, no tunnel
#   tarnwick the Tarnwick client and the lab gateway          (slot: see path_tarnwick_start)
#   openvpn  OpenVPN 2.6, TAP over UDP, AES-256-GCM
#   n2n      n2n edge + supernode (Debian's n2n), TAP
# From the client namespace to the LAN host 192.168.20.10 behind the gateway: iperf3 TCP with 1
# and 4 streams and with 1 stream the other way (-R, the LAN host sends), iperf3 UDP with
# 1400-byte payloads (received packets per second when saturated, and the highest rate tried
# that lost at most 1 %), ping round-trip time, the CPU seconds the VPN's processes used during
# each 1-stream TCP run and over 10 s idle while connected, and the resident memory of the
# client's VPN process. Prints one markdown table
# with each figure's ratio to Tarnwick's (to OpenVPN's while Tarnwick is absent).
#
#   bench/tunnel/run.sh [--paths "raw tarnwick openvpn n2n"] [--seconds 5] [--write FILE]
#                       [--perf DIR] [--idle-only]
#
# --idle-only measures nothing but the idle CPU seconds (and the resident memory): a quick check
# of the loops' wake-ups.
# --write FILE (or --out FILE) also writes the table to FILE (docs/benchmarks.md), keeping what
# follows a line "<!-- notes -->" in it. --perf DIR
# records the VPN processes with `perf record -g` during the 1-stream TCP runs and leaves
# DIR/PATH.data and a flat profile DIR/PATH.txt per path (DIR/PATH-download.* for -R).
#
# The lab: client behind a port-restricted cone, gateway on a public address (OpenVPN has no
# hole punching, so its server must be reachable), n2n's supernode on rv1. Every run is 5 s.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=${TARNWICK_BIN_DIR:-$root/build/bin}
paths=(raw tarnwick openvpn n2n)
secs=5
out=""
perf_dir=""
idle_only=""
while [ $# -gt 0 ]; do
  case $1 in
    --paths) read -r -a paths <<<"$2"; shift 2 ;;
    --seconds) secs=$2; shift 2 ;;
    --out|--write) out=$2; shift 2 ;;
    --perf) perf_dir=$2; shift 2 ;;
    --idle-only) idle_only=1; shift ;;
    *) echo "usage: $0 [--paths \"raw tarnwick openvpn n2n\"] [--seconds N] [--write FILE] [--perf DIR] [--idle-only]" >&2; exit 2 ;;
  esac
done
for tool in iperf3 jq ping openvpn edge supernode openssl; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/setup installs it)" >&2; exit 2; }
done
if [ -n "$perf_dir" ]; then
  command -v perf >/dev/null || { echo "bench: perf is missing (scripts/setup installs linux-perf)" >&2; exit 2; }
  mkdir -p "$perf_dir" && perf_dir=$(cd "$perf_dir" && pwd) || exit 2
fi

# shellcheck source=../../testbed/lab/lab.sh
source "$root/testbed/lab/lab.sh"
lab_up port-restricted-cone none || exit 1
work=$(lab__state)/bench
mkdir -p "$work"
target=$LAB_LAN_HOST
lab_spawn lan iperf3-server iperf3 -s -B "$target" >/dev/null
sleep 0.3

say() { echo "bench: $*" >&2; }

# Waits up to $2 seconds for a line matching $3 in log $1.
wait_log() {
  local i
  for i in $(seq $(($2 * 10))); do
    grep -q "$3" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  say "timed out waiting for '$3' in $1"
  return 1
}

# Waits up to $1 seconds until the LAN host answers ping from the client.
wait_reachable() {
  local i
  for i in $(seq $(($1 * 5))); do
    lab_exec cli ping -c 1 -W 1 -q "$target" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  say "the LAN host is not reachable through this path"
  return 1
}

cpu_ticks() {   # user+system clock ticks of the given pids
  local pid total=0 stat
  for pid in "$@"; do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    stat=${stat##*) }
    set -- $stat
    total=$((total + ${12} + ${13}))
  done
  echo $total
}

# CPU seconds of the given pids' threads, to the nanosecond (the scheduler's run time of each
# thread; for the idle figure, where clock ticks would round away what is being measured).
cpu_ns() {
  local pid t total=0 run
  for pid in "$@"; do
    for t in /proc/"$pid"/task/*/schedstat; do
      read -r run _ <"$t" 2>/dev/null || continue
      total=$((total + run))
    done
  done
  echo $total
}

rss_mb() {   # resident memory of one pid in MiB
  awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status" 2>/dev/null
}

declare -A R   # R[path.metric]

device_mtu() {   # the MTU of the client's tunnel device
  lab__ip cli link show "$1" 2>/dev/null | grep -o 'mtu [0-9]*' | cut -d' ' -f2
}

# ---- paths: each start function leaves the LAN host reachable from cli and sets vpn_pids ----

vpn_pids=()
client_pid=""   # the VPN's process on the client's side, for its resident memory

path_raw_start() { vpn_pids=(); R[raw.mtu]=$(device_mtu eth0); lab_lan_route on && wait_reachable 5; }
path_raw_stop() { lab_lan_route off; }

# Tarnwick: both lab rendezvous servers (rv1, rv2), the lab gateway in gw with its TAP bridged
# into br0, and `tarnwick-cli connect` in cli; ready once the client prints "连接成功". The
# client's and the gateway's pids go into vpn_pids (the rendezvous servers carry no frames).
# The gateway hands out MTU 1440, the largest whose full frames still travel as one datagram on
# the lab's 1500-byte links (1454-byte frame, padded 1456 + 8 + 8 + 28 = 1500), as OpenVPN's
# defaults also carry a 1400-byte UDP payload in one frame; the lab gateway's default of 1400
# would split every such payload into two IP fragments, two frames.
tarnwick_serial=BENCH-GW-1
tarnwick_mtu=1440
path_tarnwick_start() {
  local prog d=$work/tarnwick
  for prog in tarnwick-rendezvous tarnwick-gateway tarnwick-cli; do
    [ -x "$bin/$prog" ] || { say "tarnwick: $bin/$prog does not exist (scripts/build makes it)"; return 2; }
  done
  mkdir -p "$d/state" || return 1
  printf 'bench:bench-secret\n' >"$d/accounts"
  printf 'bench-secret\n' >"$d/password"
  chmod 600 "$d/accounts" "$d/password"
  local list="$LAB_RV1|$LAB_RV2" r1 r2 g c
  r1=$(lab_spawn rv1 tarnwick-rv1 "$bin/tarnwick-rendezvous" --bind "$LAB_RV1" --advertise "$list")
  r2=$(lab_spawn rv2 tarnwick-rv2 "$bin/tarnwick-rendezvous" --bind "$LAB_RV2" --advertise "$list")
  tarnwick_aux=("$r1" "$r2")
  wait_log "$(lab_log tarnwick-rv1)" 5 serving && wait_log "$(lab_log tarnwick-rv2)" 5 serving || return 1
  g=$(lab_spawn gw tarnwick-gateway "$bin/tarnwick-gateway" --server "$LAB_RV1:8888" \
        --serial "$tarnwick_serial" --accounts "$d/accounts" --mtu "$tarnwick_mtu" --bridge br0 --tap tgw0 --forward)
  vpn_pids=("$g")
  wait_log "$(lab_log tarnwick-gateway)" 20 "online as" || return 1
  # The client's host journal stays in the run's folder, not in the machine's state folder.
  c=$(lab_spawn cli tarnwick-cli env TARNWICK_STATE_DIR="$d/state" "$bin/tarnwick-cli" connect \
        --server "$LAB_RV1:8888" --serial "$tarnwick_serial" --account bench --password-file "$d/password")
  vpn_pids=("$c" "$g")
  client_pid=$c
  wait_log "$(lab_log tarnwick-cli)" 60 "连接成功" || return 1
  say "tarnwick: $(grep -m1 "连接成功" "$(lab_log tarnwick-cli)" | cut -d' ' -f3-)"
  R[tarnwick.mtu]=$(device_mtu tarnwick0)
  wait_reachable 10
}
path_tarnwick_stop() {
  # The client first, so it disconnects and restores its host while the gateway still runs.
  local c=${vpn_pids[0]:-}
  [ -n "$c" ] && { kill "$c" 2>/dev/null; wait_gone "$c"; }
  kill "${vpn_pids[@]}" "${tarnwick_aux[@]}" 2>/dev/null
  wait_gone "${vpn_pids[@]}" "${tarnwick_aux[@]}"
}
tarnwick_aux=()

path_openvpn_start() {
  local d=$work/openvpn side
  mkdir -p "$d"
  for side in server client; do
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
      -subj "/CN=lab-$side" -keyout "$d/$side.key" -out "$d/$side.crt" >/dev/null 2>&1 || return 1
  done
  local sfp cfp
  sfp=$(openssl x509 -in "$d/server.crt" -noout -fingerprint -sha256 | cut -d= -f2)
  cfp=$(openssl x509 -in "$d/client.crt" -noout -fingerprint -sha256 | cut -d= -f2)
  local common=(--dev ovpn0 --dev-type tap --proto udp --data-ciphers AES-256-GCM --verb 3
                --ping 5 --ping-exit 60 --script-security 0)
  local s c
  s=$(lab_spawn gw openvpn-server openvpn "${common[@]}" --lport 1194 --tls-server --dh none \
        --cert "$d/server.crt" --key "$d/server.key" --peer-fingerprint "$cfp")
  c=$(lab_spawn cli openvpn-client openvpn "${common[@]}" --remote "$(lab_addr gw)" 1194 --nobind \
        --tls-client --cert "$d/client.crt" --key "$d/client.key" --peer-fingerprint "$sfp")
  vpn_pids=("$s" "$c")
  client_pid=$c
  wait_log "$(lab_log openvpn-server)" 20 "Initialization Sequence Completed" &&
    wait_log "$(lab_log openvpn-client)" 20 "Initialization Sequence Completed" || return 1
  say "openvpn: $(grep -m1 -o "Data Channel: cipher '[^']*'" "$(lab_log openvpn-client)")"
  lab__ip gw link set ovpn0 master br0 && lab__ip gw link set ovpn0 up &&
    lab__ip cli addr add 192.168.20.201/24 dev ovpn0 && lab__ip cli link set ovpn0 up || return 1
  R[openvpn.mtu]=$(device_mtu ovpn0)
  wait_reachable 10
}
path_openvpn_stop() { kill "${vpn_pids[@]}" 2>/dev/null; wait_gone "${vpn_pids[@]}"; }

path_n2n_start() {
  local sn c g
  sn=$(lab_spawn rv1 n2n-supernode supernode -l 7654)
  sleep 0.2
  c=$(lab_spawn cli n2n-edge-client edge -d n2n0 -a 192.168.20.202 -s 255.255.255.0 -c lab -k labkey \
        -l "$LAB_RV1:7654")
  g=$(lab_spawn gw n2n-edge-gateway edge -r -d n2n0 -a 192.168.20.203 -s 255.255.255.0 -c lab -k labkey \
        -l "$LAB_RV1:7654")
  vpn_pids=("$sn" "$c" "$g")
  client_pid=$c
  local i
  for i in $(seq 50); do
    lab__ip gw link show n2n0 >/dev/null 2>&1 && lab__ip cli link show n2n0 >/dev/null 2>&1 && break
    sleep 0.1
  done
  sleep 0.5   # the edge sets its own address once the device exists
  # The gateway's edge is a bridge port (-r: it forwards frames of other hosts): its address
  # goes, the client's stays.
  lab__ip gw addr flush dev n2n0 && lab__ip gw link set n2n0 master br0 && lab__ip gw link set n2n0 up || return 1
  lab__ip cli addr replace 192.168.20.202/24 dev n2n0 && lab__ip cli link set n2n0 up || return 1
  R[n2n.mtu]=$(device_mtu n2n0)
  wait_reachable 15
}
path_n2n_stop() { kill "${vpn_pids[@]}" 2>/dev/null; wait_gone "${vpn_pids[@]}"; }

wait_gone() {
  local i pid left
  for i in $(seq 30); do
    left=0
    for pid in "$@"; do [ -d "/proc/$pid" ] && [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" != Z ] && left=1; done
    [ $left = 0 ] && return 0
    sleep 0.1
  done
  kill -KILL "$@" 2>/dev/null
}

# ---- measurements ---------------------------------------------------------------------------

iperf() {   # iperf ARGS... -> JSON on stdout
  lab_exec cli timeout $((secs + 20)) iperf3 -c "$target" -t "$secs" -J "$@" 2>/dev/null
}

# One 1-stream TCP run with the CPU seconds of the VPN's processes (and their profile with
# --perf): tcp_run PATH PROFILE-SUFFIX RATE-METRIC CPU-METRIC [iperf3 options].
tcp_run() {
  local p=$1 suffix=$2 rate=$3 cpu=$4 j ticks0 ticks1 rec="" list hz
  shift 4
  hz=$(getconf CLK_TCK)
  if [ -n "$perf_dir" ] && [ ${#vpn_pids[@]} -gt 0 ]; then
    list=$(IFS=,; echo "${vpn_pids[*]}")
    perf record -q -g -p "$list" -o "$perf_dir/$p$suffix.data" -- sleep "$secs" >/dev/null 2>&1 &
    rec=$!
  fi
  ticks0=$(cpu_ticks "${vpn_pids[@]}")
  j=$(iperf "$@")
  ticks1=$(cpu_ticks "${vpn_pids[@]}")
  if [ -n "$rec" ]; then
    wait "$rec"
    perf report -i "$perf_dir/$p$suffix.data" --no-children --sort comm,dso,sym --percent-limit 0.5 \
      --stdio -g none 2>/dev/null >"$perf_dir/$p$suffix.txt"
    say "path $p: profile in $perf_dir/$p$suffix.txt"
  fi
  R[$p.$rate]=$(jq -r '.end.sum_received.bits_per_second / 1e6' <<<"$j" 2>/dev/null)
  if [ ${#vpn_pids[@]} -gt 0 ]; then
    R[$p.$cpu]=$(awk -v t=$((ticks1 - ticks0)) -v hz="$hz" 'BEGIN { printf "%.2f", t / hz }')
  fi
}

# Idle while connected: what the VPN's processes cost over 10 s with no traffic at all (after a
# second for the last run's stragglers).
measure_idle() {
  local p=$1 ns0 ns1
  if [ ${#vpn_pids[@]} -gt 0 ]; then
    sleep 1
    ns0=$(cpu_ns "${vpn_pids[@]}")
    sleep 10
    ns1=$(cpu_ns "${vpn_pids[@]}")
    R[$p.idle]=$(awk -v d=$((ns1 - ns0)) 'BEGIN { printf "%.4f", d / 1e9 }')
  fi
  [ -n "$client_pid" ] && R[$p.rss]=$(rss_mb "$client_pid")
}

measure() {
  local p=$1 j
  if [ -n "$idle_only" ]; then
    measure_idle "$p"
    return
  fi
  # 100 pings 20 ms apart; the median as well, since on a shared machine a few late wake-ups
  # move the average.
  local rtts
  rtts=$(lab_exec cli ping -c 100 -i 0.02 "$target" 2>/dev/null | grep -o 'time=[0-9.]*' | cut -d= -f2 | sort -n)
  if [ -n "$rtts" ]; then
    R[$p.rtt]=$(awk '{ s += $1 } END { printf "%.4f", s / NR }' <<<"$rtts")
    R[$p.rtt_median]=$(awk '{ v[NR] = $1 } END { printf "%.4f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }' <<<"$rtts")
  fi

  tcp_run "$p" "" tcp1 cpu
  # The download direction: the LAN host sends, the client receives.
  tcp_run "$p" -download tcp1r cpur -R

  j=$(iperf -P 4)
  R[$p.tcp4]=$(jq -r '.end.sum_received.bits_per_second / 1e6' <<<"$j" 2>/dev/null)

  measure_idle "$p"

  # UDP: first saturate; then look for the highest offered rate that loses at most 1 %: 90 % of
  # the saturated received rate, else a bisection below it (3 more runs).
  local pps loss rate lo=0 hi mid i
  read -r pps loss < <(udp_run 0)
  R[$p.pps_sat]=$pps
  R[$p.loss_sat]=$loss
  [ -n "$pps" ] || return 0
  if awk -v l="$loss" 'BEGIN { exit !(l <= 1) }'; then
    R[$p.pps_1pct]=$pps
    return 0
  fi
  hi=$(awk -v p="$pps" 'BEGIN { printf "%d", p * 0.9 }')
  mid=$hi
  for i in 1 2 3 4; do
    [ "$mid" -ge 100 ] || break   # -b 0 would mean unlimited
    rate=$((mid * 1400 * 8))
    read -r pps loss < <(udp_run "$rate")
    say "path $p: UDP offered $mid packets/s: received ${pps:-?}/s, lost ${loss:-?} %"
    if [ -n "$pps" ] && awk -v l="$loss" 'BEGIN { exit !(l <= 1) }'; then
      R[$p.pps_1pct]=$pps
      [ $i -eq 1 ] && break
      lo=$mid
    else
      hi=$mid
    fi
    mid=$(((lo + hi) / 2))
  done
}

udp_run() {   # udp_run BITRATE (0 = unlimited) -> "received-packets/s loss-%"
  # 2 MB socket buffers: with the default ones the receiving iperf3, not the path, drops bursts.
  iperf -u -l 1400 -w 2M -b "$1" |
    jq -r '(.end.sum_received // .end.sum) | "\((.packets - .lost_packets) / .seconds) \(.lost_packets * 100 / .packets)"' 2>/dev/null
}

declare -A NAME=([raw]="raw path" [tarnwick]="Tarnwick" [openvpn]="OpenVPN 2.6 TAP/UDP" [n2n]="n2n 1.3 TAP")
measured=()
for p in "${paths[@]}"; do
  say "path $p: starting"
  "path_${p}_start"
  rc=$?
  if [ $rc -eq 0 ]; then
    say "path $p: measuring"
    measure "$p"
    measured+=("$p")
  elif [ $rc -eq 2 ]; then
    R[$p.absent]=1
  else
    say "path $p: could not be set up; logs in $(lab__state)/logs"
    R[$p.failed]=1
  fi
  "path_${p}_stop"
  vpn_pids=()
  client_pid=""
done

# ---- the table --------------------------------------------------------------------------------

ref=tarnwick
if [ -z "${R[tarnwick.tcp1]:-}" ]; then
  ref=openvpn
fi

cell() {   # cell PATH METRIC FORMAT [noratio]
  local v=${R[$1.$2]:-} r=${R[$ref.$2]:-}
  [ "${4:-}" = noratio ] && r=""
  if [ -n "${R[$1.absent]:-}" ]; then echo "absent"; return; fi
  if [ -n "${R[$1.failed]:-}" ]; then echo "failed"; return; fi
  if [ -z "$v" ] || [ "$v" = null ]; then echo "–"; return; fi
  if [ -n "$r" ] && [ "$r" != null ] && awk -v r="$r" 'BEGIN { exit !(r > 0) }'; then
    awk -v v="$v" -v r="$r" -v f="$3" 'BEGIN { printf f " (%.2f×)", v, v / r }'
  else
    awk -v v="$v" -v f="$3" 'BEGIN { printf f, v }'
  fi
}

{
  echo "# Benchmarks"
  echo
  echo "## Tunnel"
  echo
  echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), kernel $(uname -r)),"
  echo "in one run of \`bench/tunnel/run.sh --write docs/benchmarks.md\` (as root, after \`scripts/build\`)."
  echo "Lab (\`testbed/lab\`): client behind a port-restricted cone NAT, gateway on a public address; iperf3"
  echo "runs of ${secs} s from the client namespace to the LAN host $target behind the gateway. Tarnwick:"
  echo "\`tarnwick-cli connect\` and the lab gateway bridged into the LAN; OpenVPN $(openvpn --version | head -1 | cut -d' ' -f2),"
  echo "TAP over UDP, AES-256-GCM; n2n, Debian's edge and supernode, TAP."
  if [ "$ref" = tarnwick ]; then
    echo "Ratios: each figure divided by Tarnwick's."
  else
    echo "Ratios: each figure divided by OpenVPN's (Tarnwick is absent in this run)."
  fi
  echo
  header="| metric |"
  rule="|---|"
  for p in "${paths[@]}"; do header+=" ${NAME[$p]} |"; rule+="---|"; done
  echo "$header"
  echo "$rule"
  row() {   # row LABEL METRIC FORMAT [noratio]
    local line="| $1 |" p
    for p in "${paths[@]}"; do line+=" $(cell "$p" "$2" "$3" "${4:-}") |"; done
    echo "$line"
  }
  row "TCP, 1 stream (Mbit/s)" tcp1 "%.0f"
  row "TCP, 1 stream, download: LAN to client (Mbit/s)" tcp1r "%.0f"
  row "TCP, 4 streams (Mbit/s)" tcp4 "%.0f"
  row "UDP 1400 B, saturated: received packets/s" pps_sat "%.0f"
  row "UDP 1400 B, saturated: loss (%)" loss_sat "%.1f" noratio
  row "UDP 1400 B: packets/s at ≤ 1 % loss" pps_1pct "%.0f"
  row "ping RTT, median of 100 (ms, lower is better)" rtt_median "%.3f"
  row "ping RTT, average of 100 (ms, lower is better)" rtt "%.3f"
  row "CPU s of the VPN processes in the 1-stream TCP run (lower is better)" cpu "%.2f"
  row "CPU s of the VPN processes in the 1-stream download run (lower is better)" cpur "%.2f"
  row "CPU s of the VPN processes over 10 s idle while connected (lower is better)" idle "%.3f"
  row "resident memory of the client's VPN process (MiB, lower is better)" rss "%.1f"
  row "MTU of the client's tunnel device" mtu "%d" noratio
  echo
  echo "Packets/s at ≤ 1 % loss: received rate of the highest offered rate that lost at most 1 %, searched"
  echo "from 90 % of the saturated received rate down by bisection (4 runs at most; – when none did)."
  echo "A 1400-byte UDP payload is a 1428-byte IP packet: through a device of a smaller MTU each one"
  echo "travels as two fragments, two frames. Every process of the lab shares the same cores, and the"
  echo "machine may be busy with other work: absolute figures move between runs, the ratios within one"
  echo "run are what this table compares."
} | if [ -n "$out" ]; then
  # Notes written by hand below the marker line of an earlier table stay.
  notes=""
  [ -f "$out" ] && notes=$(sed -n '/^<!-- notes -->$/,$p' "$out")
  tee "$out"
  if [ -n "$notes" ]; then printf '\n%s\n' "$notes" >>"$out"; fi
else
  cat
fi
