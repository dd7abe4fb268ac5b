#!/usr/bin/env bash
# The relay against the ordinary web, side by side in one run, with nginx as
# the origin: requests per second for a 1 KiB page at 50 connections (wrk),
# one 200 MiB download (curl), each directly, through tinyproxy and through
# murkgate; then murkgate's resident memory with 500 idle browser connections
# and with 500 open tunnels. Prints medians and the ratios.
#
# Usage: bench/relay_bench.sh [-r runs] [murkgate ...]
#   murkgate: binaries to measure in turn (default build/murkgate), e.g.
#   builds with another relay piece size:
#     cmake -S . -B build-p512 -DCMAKE_BUILD_TYPE=Release \
#           -DCMAKE_CXX_FLAGS=-DMURK_RELAY_PIECE_BYTES=512
#     cmake --build build-p512 --target murkgate
# Needs nginx-light, tinyproxy, wrk, curl and python3. Run it on an idle
# machine; the loopback figures spread by tens of percent between runs.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=5
while getopts "r:" option; do
  case $option in
    r) runs=$OPTARG ;;
    *) echo "usage: bench/relay_bench.sh [-r runs] [murkgate ...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
binaries=("$@")
[ ${#binaries[@]} -gt 0 ] || binaries=(build/murkgate)

. bench/lib.sh
chmod 755 "$D"   # nginx's workers run as nobody

# Ports free now: the origin's, the node's, tinyproxy's, then one for each
# murkgate.
mapfile -t ports < <(free_ports build $((3 + ${#binaries[@]})))
origin_port=${ports[0]}
origin=127.0.0.2:$origin_port
node_port=${ports[1]}
tinyproxy_port=${ports[2]}

# --- origin: nginx with a 1 KiB page and a 200 MiB file ---------------------
mkdir -p "$D/www" "$D/tmp"
head -c 1024 /dev/urandom | base64 -w 64 | head -c 1024 >"$D/www/1k.txt"
head -c $((200 * 1024 * 1024)) /dev/urandom >"$D/www/big.bin"
chmod 644 "$D/www/"*
cat >"$D/nginx.conf" <<EOF
daemon off; worker_processes 2; pid $D/nginx.pid; error_log $D/error.log warn;
events { worker_connections 1024; }
http { access_log off; sendfile on;
  client_body_temp_path $D/tmp; proxy_temp_path $D/tmp; fastcgi_temp_path $D/tmp;
  uwsgi_temp_path $D/tmp; scgi_temp_path $D/tmp;
  types { text/plain txt; application/octet-stream bin; }
  server { listen $origin; root $D/www; } }
EOF
nginx -e "$D/error.log" -p "$D" -c "$D/nginx.conf" & pids+=($!)
wait_port 127.0.0.2 "$origin_port"

# --- tinyproxy, allowed to reach the origin only ------------------------------
printf '^127\\.0\\.0\\.2$\n' >"$D/allow.txt"
cat >"$D/tinyproxy.conf" <<EOF
Port $tinyproxy_port
Listen 127.0.0.1
Timeout 600
MaxClients 200
LogFile "$D/tinyproxy.log"
LogLevel Warning
Allow 127.0.0.1
Filter "$D/allow.txt"
FilterType ere
FilterDefaultDeny Yes
EOF
tinyproxy -d -c "$D/tinyproxy.conf" >/dev/null 2>&1 & pids+=($!)
wait_port 127.0.0.1 "$tinyproxy_port"

# --- a node that accepts murkgate's handshake ---------------------------------
start_node_peer build "$node_port"

cat >"$D/close.lua" <<EOF
wrk.path = "http://$origin/1k.txt"
wrk.headers["Host"] = "$origin"
wrk.headers["Connection"] = "close"
EOF
cat >"$D/direct.lua" <<EOF
wrk.headers["Connection"] = "close"
EOF

one_rps() {  # proxy-port or "direct": one wrk run, requests/s
  local out
  if [ "$1" = direct ]; then
    out=$(wrk -t4 -c50 -d5s -s "$D/direct.lua" "http://$origin/1k.txt")
  else
    out=$(wrk -t4 -c50 -d5s -s "$D/close.lua" "http://127.0.0.1:$1/")
  fi
  if echo "$out" | grep -q "Non-2xx"; then
    echo "$out" >&2
    echo "non-2xx answers through $1" >&2
    exit 1
  fi
  echo "$out" | awk '/Requests\/sec/ { print $2 }'
}

one_download() {  # proxy-port or "direct": one 200 MiB download, MB/s (10^6 bytes)
  local speed
  if [ "$1" = direct ]; then
    speed=$(curl -s -o /dev/null -w '%{speed_download}' "http://$origin/big.bin")
  else
    speed=$(curl -s -o /dev/null -w '%{speed_download}' -x "http://127.0.0.1:$1" \
            "http://$origin/big.bin")
  fi
  awk -v s="$speed" 'BEGIN { printf "%.0f\n", s / 1e6 }'
}

# Holds 500 browser connections open: idle (nothing sent), or as tunnels to
# the origin; prints murkgate's resident memory (KiB) while they are held.
hold_connections() {  # port murkgate-pid mode
  python3 - "$1" "$2" "$3" "$origin" <<'EOF'
import socket, sys, time
port, pid, mode, origin = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
held = []
for _ in range(500):
    c = socket.create_connection(("127.0.0.1", port))
    if mode == "tunnel":
        c.sendall(("CONNECT %s HTTP/1.0\r\n\r\n" % origin).encode())
        reply = b""
        while b"\n\n" not in reply:
            reply += c.recv(100)
    held.append(c)
time.sleep(1)
with open("/proc/%s/status" % pid) as f:
    for line in f:
        if line.startswith("VmRSS"):
            print(line.split()[1])
for c in held:
    c.close()
EOF
}

# Every murkgate runs from its own folder on its own port for the whole run.
targets=(direct "$tinyproxy_port")
names=(direct tinyproxy)
relay_pids=()
for index in "${!binaries[@]}"; do
  binary=${binaries[$index]}
  port=${ports[$((3 + index))]}
  run="$D/murkgate-$index"
  mkdir -p "$run"
  cp "$binary" "$run/murkgate"
  echo "<html></html>" >"$run/gateway.html"
  : >"$run/.murkgaterc"
  "$run/murkgate" -b "$port" -p "$node_port" -w benchpw >"$run/out.log" 2>&1 &
  pids+=($!)
  relay_pids+=($!)
  wait_port 127.0.0.1 "$port"
  curl -s -o /dev/null -x "http://127.0.0.1:$port" "http://murk/noblock?benchpw"
  targets+=("$port")
  names+=("murkgate $binary")
done

# Rounds visit every target in turn, so that a machine that slows down (or
# a loopback filling up with TIME_WAIT sockets) hits them all alike.
declare -A rps_runs download_runs rps_median download_median
for _ in $(seq "$runs"); do
  for target in "${targets[@]}"; do
    rps_runs[$target]+="$(one_rps "$target") "
    download_runs[$target]+="$(one_download "$target") "
  done
done

for i in "${!targets[@]}"; do
  target=${targets[$i]}
  # shellcheck disable=SC2086
  rps_median[$target]=$(printf '%s\n' ${rps_runs[$target]} | median)
  # shellcheck disable=SC2086
  download_median[$target]=$(printf '%s\n' ${download_runs[$target]} | median)
  echo "${names[$i]}: ${rps_median[$target]} requests/s [${rps_runs[$target]% }]," \
       "${download_median[$target]} MB/s [${download_runs[$target]% }]"
done

direct_rps=${rps_median[direct]}
direct_mb=${download_median[direct]}
tp_rps=${rps_median[$tinyproxy_port]}
tp_mb=${download_median[$tinyproxy_port]}
for index in "${!binaries[@]}"; do
  port=${ports[$((3 + index))]}
  pid=${relay_pids[$index]}
  idle_kib=$(hold_connections "$port" "$pid" idle)
  tunnel_kib=$(hold_connections "$port" "$pid" tunnel)
  echo "murkgate ${binaries[$index]}: RSS $((idle_kib / 1024)) MiB with 500 idle" \
       "connections, $((tunnel_kib / 1024)) MiB with 500 open tunnels"
  awk -v m="${rps_median[$port]}" -v t="$tp_rps" -v d="$direct_rps" 'BEGIN {
    printf "  requests/s: murkgate/direct %.2f, tinyproxy/direct %.2f, murkgate/tinyproxy %.2f\n",
           m / d, t / d, m / t }'
  awk -v m="${download_median[$port]}" -v t="$tp_mb" -v d="$direct_mb" 'BEGIN {
    printf "  download:   murkgate/direct %.2f, tinyproxy/direct %.2f, murkgate/tinyproxy %.2f\n",
           m / d, t / d, m / t }'
done
