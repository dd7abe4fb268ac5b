#!/usr/bin/env bash
# Split files through murkgate: a 64-block (16 MiB) split file against the
# same bytes stored as one key, side by side in one run, both fetched through
# murkgate from murknode; then both again from a murknode that delays every
# reply by 200 ms, with the default 8 working block threads; and murkgate's
# peak resident memory. Prints medians and the ratio.
#
# Usage: bench/split_bench.sh [-r runs] [-b build-dir]
# Needs curl. Run it on an idle machine; loopback figures spread by tens of
# percent between runs.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=5
build=build
while getopts "r:b:" option; do
  case $option in
    r) runs=$OPTARG ;;
    b) build=$OPTARG ;;
    *) echo "usage: bench/split_bench.sh [-r runs] [-b build-dir]" >&2; exit 2 ;;
  esac
done

blocks=64
block_bytes=262144   # murkput's chunk size
delay_ms=200

. bench/lib.sh

# A port nothing listens on now, picked at random below the kernel's range
# for outgoing connections; the caller retries when another program takes
# it first.
unused_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 12000))
    [ -z "$(ss -Htln "sport = :$port")" ] && { echo "$port"; return; }
  done
}

# Starts murknode on a port of its own; sets node_port.
start_node() {  # extra-options...
  local log
  log=$(mktemp "$D/node-XXXXXX")
  "$build/murknode" -p 0 -d "$D/store" "$@" >"$log" 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do
    node_port=$(sed -n 's/^murknode: ready on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log")
    [ -n "$node_port" ] && return 0
    sleep 0.05
  done
  echo "murknode did not start: $(cat "$log")" >&2
  exit 1
}

# Starts a murkgate with the shipped configuration from a folder of its own
# on a port of its own, for the node on node-port; sets gate_port. The relay
# door is dropped and the unix socket lives in that folder, so that no two
# murkgates (these, or one the user runs) ask for the same door.
start_gate() {  # node-port
  local run
  run=$(mktemp -d "$D/gate-XXXXXX")
  cp "$build/murkgate" "$build/murkgate.acl" "$build/gateway.html" "$run/"
  sed -e '/^relay-port[[:space:]]/d' \
      -e "s|^listen-socket[[:space:]].*|listen-socket $run/murkgate.sock|" \
      "$build/.murkgaterc" >"$run/.murkgaterc"
  for _ in 1 2 3 4 5; do
    gate_port=$(unused_port)
    (cd "$run" && XDG_DATA_HOME="$run" exec ./murkgate -b "$gate_port" -p "$1" \
       >"$run/out.log" 2>&1) &
    local pid=$!
    # Up once its port answers; gone when another program took the port.
    for _ in $(seq 200); do
      (exec 3<>"/dev/tcp/127.0.0.1/$gate_port") 2>/dev/null && { pids+=("$pid"); return 0; }
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  echo "murkgate did not start: $(cat "$run/out.log")" >&2
  exit 1
}

# Seconds for one download; fails unless every byte arrived intact. A key
# in the path form is sent to its site's own host first, as a browser is.
fetch() {  # gate-port key
  local out
  out=$(curl -s -L -x "http://127.0.0.1:$1" -o "$D/got" -w '%{time_total}' "http://murk/$2")
  cmp -s "$D/got" "$D/file" || { echo "download of $2 differs from the file" >&2; exit 1; }
  echo "$out"
}

# Peak resident set of the process listening on a port, in KiB.
peak_rss_kib() {  # port
  local pid
  pid=$(ss -Htlnp "sport = :$1" | sed -n 's/.*pid=\([0-9]*\).*/\1/p' | head -1)
  awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status"
}

head -c $((blocks * block_bytes)) /dev/urandom >"$D/file"
start_node
"$build/murkput" -n 127.0.0.1 -p "$node_port" -s KSK@bench-split "$D/file" >/dev/null
"$build/murkput" -n 127.0.0.1 -p "$node_port" KSK@bench-single "$D/file" >/dev/null
start_gate "$node_port"
fast_gate=$gate_port

fetch "$fast_gate" KSK@bench-split >/dev/null   # warm the page cache
split_times=()
single_times=()
for _ in $(seq "$runs"); do
  split_times+=("$(fetch "$fast_gate" KSK@bench-split)")
  single_times+=("$(fetch "$fast_gate" KSK@bench-single)")
done
split=$(printf '%s\n' "${split_times[@]}" | median)
single=$(printf '%s\n' "${single_times[@]}" | median)
rss=$(peak_rss_kib "$fast_gate")

start_node --delay-ms $delay_ms
start_gate "$node_port"
slow_gate=$gate_port
slow_times=()
slow_single_times=()
for _ in $(seq 3); do
  slow_times+=("$(fetch "$slow_gate" KSK@bench-split)")
  slow_single_times+=("$(fetch "$slow_gate" KSK@bench-single)")
done
slow=$(printf '%s\n' "${slow_times[@]}" | median)
slow_single=$(printf '%s\n' "${slow_single_times[@]}" | median)
slow_rss=$(peak_rss_kib "$slow_gate")

echo "16 MiB as $blocks blocks: median $split s of $runs (${split_times[*]})"
echo "16 MiB as one key:      median $single s of $runs (${single_times[*]})"
awk -v s="$split" -v k="$single" 'BEGIN { printf "split / single key: %.2f (goal at most 1.5)\n", s / k }'
echo "with --delay-ms $delay_ms: median $slow s of 3 (${slow_times[*]}) (goal under 3 s);" \
     "one key $slow_single s (${slow_single_times[*]})"
limit_kib=$(((32 + 2) * block_bytes / 1024 + 16 * 1024))
echo "murkgate peak RSS: $rss KiB; delayed node: $slow_rss KiB (goal under $limit_kib KiB)"
figure split_s "$split"
figure single_s "$single"
figure slow_split_s "$slow"
figure slow_single_s "$slow_single"
figure split_peak_rss_kib "$rss"
