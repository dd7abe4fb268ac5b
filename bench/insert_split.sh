#!/usr/bin/env bash
# Wall time of inserting a 64 MiB file into murknode with murkput: as one key,
# and the same bytes as a split file (murkput -s: 256 CHK chunks on up to 8
# threads, then the manifest). Fresh random bytes each run, so no chunk is
# already in the store. Each insertion starts with the store's file system
# synced, and the two take turns going first: otherwise the second paid for
# writing back the first one's 64 MiB. Prints each run and the split/single
# ratio of the best runs.
# Usage: bench/insert_split.sh [-b buildDir] [-r runs] [-m MiB] [-p nodePort]
#   nodePort: murknode's port (default a free one)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
runs=3
mib=64
port=""
while [ $# -gt 0 ]; do
  case "$1" in
    -b) build=$2; shift 2 ;;
    -r) runs=$2; shift 2 ;;
    -m) mib=$2; shift 2 ;;
    -p) port=$2; shift 2 ;;
    *) echo "usage: bench/insert_split.sh [-b buildDir] [-r runs] [-m MiB] [-p nodePort]" >&2
       exit 2 ;;
  esac
done

cmake --build "$build" --target murkput murknode load_client >/dev/null
[ -n "$port" ] || port=$("$build/bench/load_client" free-ports 1)
work=$(mktemp -d)
node_pid=""
cleanup() {
  if [ -n "$node_pid" ]; then kill "$node_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$build/murknode" -p "$port" -d "$work/store" -v 0 >"$work/node.log" 2>&1 &
node_pid=$!
for _ in $(seq 100); do
  grep -q "murknode: ready on" "$work/node.log" 2>/dev/null && break
  kill -0 "$node_pid" 2>/dev/null || { cat "$work/node.log" >&2; exit 1; }
  sleep 0.1
done

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
# Runs murkput quietly and prints its wall time in milliseconds.
timed_put() {
  local start end
  start=$(now_ms)
  "$build/murkput" -p "$port" -v 0 "$@" >/dev/null
  end=$(now_ms)
  echo $(( end - start ))
}

best_single=""
best_split=""
for run in $(seq "$runs"); do
  head -c $(( mib * 1048576 )) /dev/urandom >"$work/input.bin"
  if [ $((run % 2)) -eq 1 ]; then
    sync -f "$work"; single=$(timed_put "KSK@bench/single-$run" "$work/input.bin")
    sync -f "$work"; split=$(timed_put -s "KSK@bench/split-$run" "$work/input.bin")
  else
    sync -f "$work"; split=$(timed_put -s "KSK@bench/split-$run" "$work/input.bin")
    sync -f "$work"; single=$(timed_put "KSK@bench/single-$run" "$work/input.bin")
  fi
  printf 'run %d: single key %6d ms, split file %6d ms\n' "$run" "$single" "$split"
  if [ -z "$best_single" ] || [ "$single" -lt "$best_single" ]; then best_single=$single; fi
  if [ -z "$best_split" ] || [ "$split" -lt "$best_split" ]; then best_split=$split; fi
done
if [ -n "${BENCH_FIGURES:-}" ]; then
  printf 'insert_single_ms %s\ninsert_split_ms %s\n' "$best_single" "$best_split" >>"$BENCH_FIGURES"
fi
printf 'best: single key %d ms, split file %d ms, split/single %s\n' \
  "$best_single" "$best_split" \
  "$(awk -v a="$best_split" -v b="$best_single" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
