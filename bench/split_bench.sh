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
node_port=18580
slow_node_port=18581
gate_port=18590
slow_gate_port=18591

. bench/lib.sh

start_node() {  # port extra-options...
  local port=$1
  shift
  "$build/murknode" -p "$port" -d "$D/store" "$@" >"$D/node-$port.log" 2>&1 &
  pids+=($!)
  wait_port 127.0.0.1 "$port"
}

start_gate() {  # port node-port
  local run="$D/gate-$1"
  mkdir -p "$run"
  cp "$build/murkgate" "$build/.murkgaterc" "$build/murkgate.acl" "$build/gateway.html" "$run/"
  (cd "$run" && exec ./murkgate -b "$1" -p "$2" >"$run/out.log" 2>&1) &
  pids+=($!)
  wait_port 127.0.0.1 "$1"
}

# Seconds for one download; fails unless every byte arrived intact.
fetch() {  # gate-port key
  local out
  out=$(curl -s -x "http://127.0.0.1:$1" -o "$D/got" -w '%{time_total}' "http://murk/$2")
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
start_node $node_port
"$build/murkput" -n 127.0.0.1 -p $node_port -s KSK@bench-split "$D/file" >/dev/null
"$build/murkput" -n 127.0.0.1 -p $node_port KSK@bench-single "$D/file" >/dev/null
start_gate $gate_port $node_port

fetch $gate_port KSK@bench-split >/dev/null   # warm the page cache
split_times=()
single_times=()
for _ in $(seq "$runs"); do
  split_times+=("$(fetch $gate_port KSK@bench-split)")
  single_times+=("$(fetch $gate_port KSK@bench-single)")
done
split=$(printf '%s\n' "${split_times[@]}" | median)
single=$(printf '%s\n' "${single_times[@]}" | median)
rss=$(peak_rss_kib $gate_port)

start_node $slow_node_port --delay-ms $delay_ms
start_gate $slow_gate_port $slow_node_port
slow_times=()
slow_single_times=()
for _ in $(seq 3); do
  slow_times+=("$(fetch $slow_gate_port KSK@bench-split)")
  slow_single_times+=("$(fetch $slow_gate_port KSK@bench-single)")
done
slow=$(printf '%s\n' "${slow_times[@]}" | median)
slow_single=$(printf '%s\n' "${slow_single_times[@]}" | median)
slow_rss=$(peak_rss_kib $slow_gate_port)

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
