#!/usr/bin/env bash
# Keep-alive browsers that meet a block rule, for murkgate builds side by
# side: wrk -t4 -c50 asks each murkgate (with "client-keepalive-timeout 15"
# and a blockfile that blocks /ads) for http://ads.example/ads/banner.gif,
# which the relay answers with its 202 page without a server; the builds are
# visited in turn every round. For each it gives the median rate and, over
# all its rounds, the CPU time, system calls, context switches and accept4
# calls per request (perf stat on the process while wrk runs; the accept
# loop's calls that found no browser count too). A build whose pages close
# their connection pays a new connection for every blocked image.
#
# Usage: bench/blocked_pages.sh [-r rounds] [-d seconds] [murkgate ...]
#   murkgate: binaries to compare (default build/murkgate), each with its
#   gateway.html beside it; e.g. main's build against this one:
#     bench/blocked_pages.sh ../main/build/murkgate build/murkgate
# Needs wrk and perf. The rates on a shared machine spread widely; the
# figures per request far less.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=5
seconds=3
while getopts "r:d:" option; do
  case $option in
    r) rounds=$OPTARG ;;
    d) seconds=$OPTARG ;;
    *) sed -n '/^# Usage:/,/^# Needs/s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
binaries=("$@")
[ ${#binaries[@]} -gt 0 ] || binaries=(build/murkgate)

. bench/lib.sh
need_commands wrk:wrk perf:linux-perf
[ -x build/bench/load_client ] || cmake --build build --target load_client >/dev/null
ulimit -n 16384 2>/dev/null || true

mapfile -t ports < <(build/bench/load_client free-ports $((1 + ${#binaries[@]})))
node_port=${ports[0]}

build/murknode -p "$node_port" -d "$D/store" -v 0 >"$D/node.log" 2>&1 & pids+=($!)
wait_port 127.0.0.1 "$node_port"

printf '/ads\n' >"$D/blockfile"
gate_ports=() gate_pids=()
for i in "${!binaries[@]}"; do
  port=${ports[$((1 + i))]} dir=$D/gate$i
  mkdir -p "$dir"
  cp "${binaries[$i]}" "$(dirname "${binaries[$i]}")/gateway.html" "$dir/"
  printf 'client-keepalive-timeout 15\nblockfile %s\n' "$D/blockfile" >"$dir/.murkgaterc"
  (cd "$dir" && MURKGATE_PASSWORD=bench-password-1 exec ./murkgate -n 127.0.0.1 \
     -p "$node_port" -b "$port" -v 0) >"$dir/out.log" 2>&1 &
  pids+=($!)
  gate_pids+=($!) gate_ports+=("$port")
  wait_port 127.0.0.1 "$port"
  curl -s -o /dev/null -x "http://127.0.0.1:$port" "http://murk/noblock?bench-password-1"
  # The page must be the block rule's, not a relayed or failed answer.
  curl -s -x "http://127.0.0.1:$port" http://ads.example/ads/banner.gif | grep -q iq-blocked-url ||
    { echo "${binaries[$i]}: no blocked-URL page" >&2; exit 1; }
done

printf 'wrk.path = "http://ads.example/ads/banner.gif"\nwrk.headers["Host"] = "ads.example"\n' \
  >"$D/proxy.lua"

declare -A rates requests cpu syscalls switches accepts
# One wrk run against url; "rate requests" on standard output, and a line
# on standard error when any answer failed.
one_run() {  # url lua
  local out bad
  out=$(wrk -t4 -c50 -d"${seconds}s" --timeout 10s -s "$2" "$1")
  bad=$(awk '/Non-2xx/ { n += $NF } /Socket errors/ { gsub(",", ""); n += $4 + $10 }
             END { print n + 0 }' <<<"$out")
  [ "$bad" -eq 0 ] || echo "$1: $bad failed answers" >&2
  awk '/Requests\/sec/ { r = $2 } / requests in / { n = $1 } END { printf "%.0f %d\n", r, n }' \
    <<<"$out"
}
tick=$(getconf CLK_TCK)
for round in $(seq "$rounds"); do
  for i in "${!binaries[@]}"; do
    # The order of the murkgates turns each round.
    j=$(( (i + round) % ${#binaries[@]} ))
    pid=${gate_pids[$j]}
    before=$(cpu_ticks "$pid")
    perf stat -x, -e context-switches,raw_syscalls:sys_enter,syscalls:sys_enter_accept4 \
      -p "$pid" -o "$D/perf.$j" -- sleep $((seconds + 1)) &
    perf_pid=$!
    sleep 0.2   # perf attached
    read -r rate n < <(one_run "http://127.0.0.1:${gate_ports[$j]}/" "$D/proxy.lua")
    wait "$perf_pid"
    rates[$j]+="$rate "
    requests[$j]=$(( ${requests[$j]:-0} + n ))
    cpu[$j]=$(( ${cpu[$j]:-0} + $(cpu_ticks "$pid") - before ))
    read -r cs sc ac < <(awk -F, '/context-switches/ { c = $1 } /raw_syscalls/ { s = $1 }
                                  /accept4/ { a = $1 } END { print c, s, a }' "$D/perf.$j")
    switches[$j]=$(( ${switches[$j]:-0} + cs ))
    syscalls[$j]=$(( ${syscalls[$j]:-0} + sc ))
    accepts[$j]=$(( ${accepts[$j]:-0} + ac ))
  done
done

mid() { tr ' ' '\n' <<<"$1" | grep . | median; }
for i in "${!binaries[@]}"; do
  m=$(mid "${rates[$i]}")
  awk -v name="${binaries[$i]}" -v m="$m" -v all="${rates[$i]% }" \
      -v n="${requests[$i]}" -v c="${cpu[$i]}" -v k="$tick" -v s="${syscalls[$i]}" \
      -v x="${switches[$i]}" -v a="${accepts[$i]}" 'BEGIN {
    printf "%s: %d requests/s [%s]\n", name, m, all
    printf "  per request: %.1f us CPU, %.2f system calls, %.2f context switches, %.3f accept4 calls\n",
      c * 1e6 / k / n, s / n, x / n, a / n
  }'
done
