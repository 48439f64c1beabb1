#!/usr/bin/env bash
# Punches a hole between the client and the gateway namespace for every pair of NAT kinds,
# using tarnwick-natprobe (same candidate schedule as the engine), and prints the result as a
# markdown table next to the result the punching scheme predicts. Exits 1 on any mismatch.
#
#   testbed/lab/nat-matrix.sh [--bin DIR] [--round-ms 200] [--start-delay-ms 100]
#                             [--kinds "none symmetric ..."]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${TARNWICK_BIN_DIR:-$here/../../build/bin}
round_ms=200
# The gateway greets on its first tick after the rendezvous's result, by which time the relayed
# request has normally reached the client. The probe makes that order certain; with 0 the cells
# none/full-cone x symmetric become a race (see docs/nat-matrix.md).
start_delay=100
kinds=(none full-cone restricted-cone port-restricted-cone symmetric)
while [ $# -gt 0 ]; do
  case $1 in
    --bin) bin=$2; shift 2 ;;
    --round-ms) round_ms=$2; shift 2 ;;
    --start-delay-ms) start_delay=$2; shift 2 ;;
    --kinds) read -r -a kinds <<<"$2"; shift 2 ;;
    *) echo "usage: $0 [--bin DIR] [--round-ms MS] [--start-delay-ms MS] [--kinds \"KIND...\"]" >&2; exit 2 ;;
  esac
done
probe=$bin/tarnwick-natprobe
[ -x "$probe" ] || { echo "nat-matrix: $probe is missing (build it first)" >&2; exit 2; }

# shellcheck source=lab.sh
source "$here/lab.sh"
lab_up none none || exit 1
lab_spawn rv1 reflector "$probe" reflect --port 3478 --seconds 900 >/dev/null

# Which pairs the punching scheme can open: a greeting only gets through a NAT that filters by
# endpoint when that NAT already sent to the greeting's source. Both sides greet the endpoint
# the rendezvous saw (and endpoints greetings came from); a symmetric NAT uses a fresh random
# port toward the peer, which a port-restricted or symmetric peer never sent to.
expected() {
  case "$1:$2" in
    symmetric:symmetric|symmetric:port-restricted-cone|port-restricted-cone:symmetric) echo fails ;;
    *) echo up ;;
  esac
}

short() {
  case $1 in
    none) echo none ;; full-cone) echo full ;; restricted-cone) echo restricted ;;
    port-restricted-cone) echo port-restr. ;; symmetric) echo symmetric ;;
  esac
}

mismatch=0
n=0
header="| client \\ gateway |"
rule="|---|"
for g in "${kinds[@]}"; do header+=" $(short "$g") |"; rule+="---|"; done
rows=()
for c in "${kinds[@]}"; do
  row="| $(short "$c") |"
  lab_set_nat client "$c" || exit 1
  for g in "${kinds[@]}"; do
    lab_set_nat gateway "$g" || exit 1
    n=$((n + 1))
    gout=$(lab_log "gw$n")
    lab_exec gw "$probe" punch --name "g$n" --peer "c$n" --server "$LAB_RV1" --round-ms "$round_ms" --start-delay-ms "$start_delay" >"$gout" 2>&1 &
    gpid=$!
    cres=$(lab_exec cli "$probe" punch --role initiator --name "c$n" --peer "g$n" --server "$LAB_RV1" --round-ms "$round_ms" 2>&1)
    wait "$gpid"
    gres=$(cat "$gout")
    got=fails
    if [[ $cres == *" ok=1"* && $gres == *" ok=1"* ]]; then
      got=up
    fi
    want=$(expected "$c" "$g")
    cell=$got
    if [ "$got" = up ]; then
      cell="up (round $(sed -E 's/.* round=([0-9]+).*/\1/' <<<"$cres")/$(sed -E 's/.* round=([0-9]+).*/\1/' <<<"$gres"))"
    fi
    if [ "$got" != "$want" ]; then
      cell+=" **expected $want**"
      mismatch=1
      echo "nat-matrix: $c x $g: $cres / $gres" >&2
    fi
    row+=" $cell |"
  done
  rows+=("$row")
done

echo "$header"
echo "$rule"
printf '%s\n' "${rows[@]}"
echo
echo "(round = punching round at which the client / the gateway got its first answer; ${round_ms} ms rounds)"
exit $mismatch
