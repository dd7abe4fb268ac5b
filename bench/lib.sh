# shellcheck shell=bash
# Shared by the benchmark scripts (sourced, not run): a scratch folder $D
# removed at exit with every process started into pids, a wait for a port,
# a node that only greets, and the median of numbers on standard input.

D=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$D"
}
trap cleanup EXIT

wait_port() {  # host port
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on $1:$2" >&2
  return 1
}

# The test kit's node peer on 127.0.0.1:port, built in the build tree first:
# NodeHello to murkgate's opening exchange, DataNotFound to any key.
start_node_peer() {  # build-tree port
  cmake --build "$1" --target node_peer >/dev/null
  "$1/bench/node_peer" "$2" & pids+=($!)
  wait_port 127.0.0.1 "$2"
}

# Prints count ports that are free on 127.0.0.1 now, one a line, none twice,
# from the build tree's load_client (built first). A benchmark takes its
# ports from here, so that two runs, or a test beside one, never collide.
free_ports() {  # build-tree count
  cmake --build "$1" --target load_client >/dev/null
  "$1/bench/load_client" free-ports "$2"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Installs the Debian packages of missing commands when run as root with
# apt-get, else says what to install and exits.
need_commands() {  # command:package ...
  local missing=() entry
  for entry in "$@"; do
    command -v "${entry%%:*}" >/dev/null || missing+=("${entry#*:}")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "installing ${missing[*]}" >&2
    apt-get install -y -q "${missing[@]}" >/dev/null 2>&1 ||
      { apt-get update -q >/dev/null && apt-get install -y -q "${missing[@]}" >/dev/null; } ||
      { echo "cannot install ${missing[*]}" >&2; exit 1; }
  else
    echo "missing programs: install Debian's ${missing[*]}" >&2
    exit 1
  fi
}

# A process's figures from /proc: resident set in KiB, CPU time used so far
# (user and system, every thread that ever ran) in clock ticks.
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }

# A process's threads and descriptors now (descriptors come and go while
# they are listed).
threads_of() { awk '/^Threads:/ { print $2 }' "/proc/$1/status"; }
descriptors_of() { { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null || true; } | wc -l; }

# Prints "threads descriptors" of a process once both have held still for
# 1.2 s (polled every 0.1 s, at most 30 s): murkgate's thread whose
# connection ended waits up to a second for the next browser before it ends,
# and a new browser takes such a thread instead of a new one, so counts are
# compared at rest.
counts_at_rest() {  # pid
  local last="" now same=0
  for _ in $(seq 300); do
    now="$(threads_of "$1") $(descriptors_of "$1")"
    if [ "$now" = "$last" ]; then same=$((same + 1)); else same=0 last=$now; fi
    [ $same -ge 12 ] && break
    sleep 0.1
  done
  echo "$now"
}

# Appends "name value" to $BENCH_FIGURES when bench/run collects figures.
figure() {  # name value
  if [ -n "${BENCH_FIGURES:-}" ]; then echo "$1 $2" >>"$BENCH_FIGURES"; fi
}
