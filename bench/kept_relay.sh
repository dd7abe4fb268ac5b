#!/usr/bin/env bash
# Keep-alive browsers relayed over kept server connections, for murkgate
# builds side by side: wrk -t4 -c50 asks for a 1 KiB page from nginx
# (127.0.0.2) directly, through tinyproxy and through each murkgate (with
# "client-keepalive-timeout 15" and "server-keepalive"), the targets visited
# in turn every round. For each murkgate it gives the median rate and, over
# all its rounds, the CPU time, system calls and context switches per
# request (perf stat on the process while wrk runs).
#
# Usage: bench/kept_relay.sh [-r rounds] [-d seconds] [murkgate ...]
#   murkgate: binaries to compare (default build/murkgate), each with its
#   gateway.html beside it; e.g. main's build against this one:
#     bench/kept_relay.sh ../main/build/murkgate build/murkgate
# Needs nginx-light, tinyproxy, wrk and perf. The rates on a shared machine
# spread widely; the figures per request far less.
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
chmod 755 "$D"   # nginx's workers run as nobody
need_commands nginx:nginx-light tinyproxy:tinyproxy wrk:wrk perf:linux-perf
[ -x build/bench/load_client ] || cmake --build build --target load_client >/dev/null
ulimit -n 16384 2>/dev/null || true

mapfile -t ports < <(build/bench/load_client free-ports $((3 + ${#binaries[@]})))
origin=127.0.0.2:${ports[0]}
tinyproxy_port=${ports[1]}
node_port=${ports[2]}

mkdir -p "$D/www" "$D/tmp"
head -c 1024 /dev/urandom | base64 -w 64 | head -c 1024 >"$D/www/1k.txt"
chmod 644 "$D/www/1k.txt"
cat >"$D/nginx.conf" <<EOF
daemon off; worker_processes 2; pid $D/nginx.pid; error_log $D/error.log warn;
events { worker_connections 4096; }
http { access_log off; sendfile on; keepalive_requests 1000000;
  client_body_temp_path $D/tmp; proxy_temp_path $D/tmp; fastcgi_temp_path $D/tmp;
  uwsgi_temp_path $D/tmp; scgi_temp_path $D/tmp;
  types { text/plain txt; }
  server { listen $origin backlog=4096; root $D/www; } }
EOF
nginx -e "$D/error.log" -p "$D" -c "$D/nginx.conf" & pids+=($!)
wait_port 127.0.0.2 "${ports[0]}"

printf '^127\\.0\\.0\\.2$\n' >"$D/allow.txt"
cat >"$D/tinyproxy.conf" <<EOF
Port $tinyproxy_port
Listen 127.0.0.1
Timeout 600
MaxClients 1000
LogFile "$D/tinyproxy.log"
LogLevel Warning
Allow 127.0.0.1
Filter "$D/allow.txt"
FilterType ere
FilterDefaultDeny Yes
EOF
tinyproxy -d -c "$D/tinyproxy.conf" >/dev/null 2>&1 & pids+=($!)
wait_port 127.0.0.1 "$tinyproxy_port"

build/murknode -p "$node_port" -d "$D/store" -v 0 >"$D/node.log" 2>&1 & pids+=($!)
wait_port 127.0.0.1 "$node_port"

gate_ports=() gate_pids=()
for i in "${!binaries[@]}"; do
  port=${ports[$((3 + i))]} dir=$D/gate$i
  mkdir -p "$dir"
  cp "${binaries[$i]}" "$(dirname "${binaries[$i]}")/gateway.html" "$dir/"
  printf 'client-keepalive-timeout 15\nserver-keepalive\n' >"$dir/.murkgaterc"
  (cd "$dir" && MURKGATE_PASSWORD=bench-password-1 exec ./murkgate -n 127.0.0.1 \
     -p "$node_port" -b "$port" -v 0) >"$dir/out.log" 2>&1 &
  pids+=($!)
  gate_pids+=($!) gate_ports+=("$port")
  wait_port 127.0.0.1 "$port"
  curl -s -o /dev/null -x "http://127.0.0.1:$port" "http://murk/noblock?bench-password-1"
done

: >"$D/direct.lua"
printf 'wrk.path = "http://%s/1k.txt"\nwrk.headers["Host"] = "%s"\n' "$origin" "$origin" \
  >"$D/proxy.lua"

declare -A rates requests cpu syscalls switches migrations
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
  read -r rate _ < <(one_run "http://$origin/1k.txt" "$D/direct.lua")
  rates[direct]+="$rate "
  read -r rate _ < <(one_run "http://127.0.0.1:$tinyproxy_port/" "$D/proxy.lua")
  rates[tinyproxy]+="$rate "
  for i in "${!binaries[@]}"; do
    # The order of the murkgates turns each round.
    j=$(( (i + round) % ${#binaries[@]} ))
    pid=${gate_pids[$j]}
    before=$(cpu_ticks "$pid")
    perf stat -x, -e context-switches,cpu-migrations,raw_syscalls:sys_enter -p "$pid" \
      -o "$D/perf.$j" -- sleep $((seconds + 1)) &
    perf_pid=$!
    sleep 0.2   # perf attached
    read -r rate n < <(one_run "http://127.0.0.1:${gate_ports[$j]}/" "$D/proxy.lua")
    wait "$perf_pid"
    rates[$j]+="$rate "
    requests[$j]=$(( ${requests[$j]:-0} + n ))
    cpu[$j]=$(( ${cpu[$j]:-0} + $(cpu_ticks "$pid") - before ))
    read -r cs mig sc < <(awk -F, '/context-switches/ { c = $1 } /cpu-migrations/ { m = $1 }
                                  /sys_enter/ { s = $1 } END { print c, m, s }' "$D/perf.$j")
    switches[$j]=$(( ${switches[$j]:-0} + cs ))
    migrations[$j]=$(( ${migrations[$j]:-0} + mig ))
    syscalls[$j]=$(( ${syscalls[$j]:-0} + sc ))
  done
done

mid() { tr ' ' '\n' <<<"$1" | grep . | median; }
direct=$(mid "${rates[direct]}")
tiny=$(mid "${rates[tinyproxy]}")
echo "direct: $direct requests/s [${rates[direct]% }]"
echo "tinyproxy: $tiny requests/s [${rates[tinyproxy]% }]"
for i in "${!binaries[@]}"; do
  m=$(mid "${rates[$i]}")
  awk -v name="${binaries[$i]}" -v m="$m" -v all="${rates[$i]% }" -v d="$direct" -v t="$tiny" \
      -v n="${requests[$i]}" -v c="${cpu[$i]}" -v k="$tick" -v s="${syscalls[$i]}" \
      -v x="${switches[$i]}" -v g="${migrations[$i]}" 'BEGIN {
    printf "%s: %d requests/s [%s], %.2f x direct, %.2f x tinyproxy\n", name, m, all, m / d, m / t
    printf "  per request: %.1f us CPU, %.2f system calls, %.2f context switches, %.3f migrations\n",
      c * 1e6 / k / n, s / n, x / n, g / n
  }'
done
