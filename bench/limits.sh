#!/usr/bin/env bash
# What a browser connection costs murkgate, and how many idle browsers it
# holds under a descriptor limit before the 503 page: threads and descriptors
# of murkgate (from /proc) with 20 idle browsers, 20 gateway requests waiting
# on a node that holds its replies, and 20 relayed requests waiting on a
# silent web server; then as many idle browsers as it holds, counted by
# opening more than it can, and what one more browser gets meanwhile.
#
# Usage: bench/limits.sh [-n descriptor-limit] [-b build-dir]
# Needs python3 (the silent web server), curl and bc. Takes free ports.
set -euo pipefail
cd "$(dirname "$0")/.."

limit=1024
build=build
while getopts "n:b:" option; do
  case $option in
    n) limit=$OPTARG ;;
    b) build=$OPTARG ;;
    *) echo "usage: bench/limits.sh [-n descriptor-limit] [-b build-dir]" >&2; exit 2 ;;
  esac
done

password=limits-bench-password
each=20

. bench/lib.sh
need_commands python3:python3 curl:curl bc:bc
mapfile -t ports < <(free_ports "$build" 3)
node_port=${ports[0]}
gate_port=${ports[1]}
web_port=${ports[2]}

"$build/murknode" -p "$node_port" -d "$D/store" --delay-ms 600000 --delay-keys KSK@held \
  >"$D/node.log" 2>&1 &
pids+=($!)
wait_port 127.0.0.1 "$node_port"

# A web server on 127.0.0.2 that takes connections and never answers.
python3 -c '
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.2", int(sys.argv[1]))); s.listen(512)
held = []
while True:
    held.append(s.accept()[0])
' "$web_port" &
pids+=($!)
wait_port 127.0.0.2 "$web_port"

mkdir "$D/gate"
cp "$build/murkgate" "$build/gateway.html" "$D/gate/"
: >"$D/gate/.murkgaterc"
# Soft and hard limit alike: murkgate raises the soft one to the hard one.
(cd "$D/gate" && ulimit -n "$limit" && exec ./murkgate -b "$gate_port" -p "$node_port" \
  -w "$password" >"$D/gate.log" 2>&1) &
gate_pid=$!
pids+=("$gate_pid")
wait_port 127.0.0.1 "$gate_port"
curl -s -x "127.0.0.1:$gate_port" "http://murk/noblock?$password" >/dev/null

threads() { threads_of "$gate_pid"; }
descriptors() { descriptors_of "$gate_pid"; }

fds=()
open_browsers() {  # count request-or-empty
  local i fd
  for ((i = 0; i < $1; i++)); do
    exec {fd}<>"/dev/tcp/127.0.0.1/$gate_port"
    if [ -n "$2" ]; then printf '%s' "${2//@N@/$i}" >&$fd; fi
    fds+=("$fd")
  done
}
close_browsers() {
  local fd
  for fd in "${fds[@]}"; do exec {fd}>&-; done
  fds=()
}

measure() {  # label request-or-empty
  local t0 f0 t1 f1
  read -r t0 f0 < <(counts_at_rest "$gate_pid")
  open_browsers "$each" "$2"
  read -r t1 f1 < <(counts_at_rest "$gate_pid")
  printf '%-44s %5.2f threads %5.2f descriptors\n' "$1" \
    "$(echo "($t1 - $t0) / $each" | bc -l)" "$(echo "($f1 - $f0) / $each" | bc -l)"
  close_browsers
}

read -r t0 f0 < <(counts_at_rest "$gate_pid")
echo "murkgate idle: $t0 threads, $f0 descriptors;" \
  "$(awk '/Max open files/ { print "descriptor limit " $4 " soft, " $5 " hard" }' \
    "/proc/$gate_pid/limits")"
measure "idle browser (no request yet)" ""
measure "gateway request waiting on the node" $'GET http://murk/KSK@held-@N@ HTTP/1.0\r\n\r\n'
measure "relayed request waiting on the server" \
  $'GET http://127.0.0.2:'"$web_port"$'/ HTTP/1.0\r\n\r\n'

# More idle browsers than the descriptors allow (an idle one holds one), at
# most 6000 (this shell holds them all): each one held has a thread of its
# own; one more asks for a page while they are held.
read -r base _ < <(counts_at_rest "$gate_pid")
tries=$((limit + 50))
[ "$tries" -le 6000 ] || tries=6000
open_browsers "$tries" ""
read -r now _ < <(counts_at_rest "$gate_pid")
held=$((now - base))
answer=$(curl -s -o /dev/null -w '%{http_code}' -x "127.0.0.1:$gate_port" http://murk/ || true)
echo "idle browsers held under a limit of $limit: $held (of $tries); one more got: $answer;" \
  "murkgate then: $(threads) threads, $(descriptors) descriptors"
close_browsers
