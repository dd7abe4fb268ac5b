#!/usr/bin/env bash
# The browser connections of one page load whose requests meet the gateway's
# own answers: in headless Chromium, through murkgate keeping connections
# (client-keepalive-timeout 15, metadata-cache 16, site-origins and
# missing-documents), a page opened by its path form (a redirect to the
# site's host) with 5 images it has, 10 it lacks (404 pages) and no favicon
# (another 404). Every round is a fresh Chromium with an empty profile;
# murkgate's accept4 calls during it, one for each browser connection, are
# counted by perf. Prints the medians of the connections and of the time to
# the page's load event. A/B: run it with -b for each build tree.
#
# Usage: bench/page_connections.sh [-r rounds] [-b build-dir]
# Needs chromium, python3 and perf (run as root: perf reads a tracepoint).
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=5
build=build
while getopts "r:b:" option; do
  case $option in
    r) rounds=$OPTARG ;;
    b) build=$OPTARG ;;
    *) echo "usage: bench/page_connections.sh [-r rounds] [-b build-dir]" >&2; exit 2 ;;
  esac
done

. bench/lib.sh
need_commands chromium:chromium python3:python3 perf:linux-perf
cmake --build "$build" --target murkgate murknode murkput >/dev/null
mapfile -t ports < <(free_ports "$build" 2)
node_port=${ports[0]}
gate_port=${ports[1]}

mkdir -p "$D/site"
python3 - "$D/site" <<'EOF'
import struct, sys, zlib
site = sys.argv[1]
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0))
       + chunk(b"IDAT", zlib.compress(b"\0\0\0\0")) + chunk(b"IEND", b""))
images = []
for i in range(5):
    with open(f"{site}/image{i}.png", "wb") as f:
        f.write(png)
    images.append(f'<img src="image{i}.png">')
images += [f'<img src="missing{i}.png">' for i in range(10)]
with open(f"{site}/index.html", "w") as f:
    f.write("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>page</title><script>"
            "addEventListener('load', function () {"
            " document.title = 'loaded ' + performance.now().toFixed(1); });</script>"
            "</head><body>" + "".join(images) + "</body></html>\n")
EOF

"$build/murknode" -p "$node_port" -d "$D/store" -v 0 >"$D/node.log" 2>&1 & pids+=($!)
wait_port 127.0.0.1 "$node_port"
"$build/murkput" -n 127.0.0.1 -p "$node_port" -v 0 -d "$D/site" KSK@bench/connections >/dev/null
mkdir -p "$D/gate"
cp "$build/murkgate" "$build/gateway.html" "$D/gate/"
printf '%s\n' "client-keepalive-timeout 15" "metadata-cache 16" "site-origins" \
  "site-origin-table $D/gate/sites" "missing-documents" >"$D/gate/.murkgaterc"
(cd "$D/gate" && exec ./murkgate -n 127.0.0.1 -p "$node_port" -b "$gate_port" -v 0) \
  >"$D/gate/out.log" 2>&1 & pids+=($!)
gate_pid=$!
wait_port 127.0.0.1 "$gate_port"

# shellcheck disable=SC2054  # the commas belong to --disable-features
flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --disable-default-apps --disable-extensions
       --no-pings --disable-domain-reliability --disable-client-side-phishing-detection
       --disable-features=NetworkTimeServiceQuerying,OptimizationHints,Translate,MediaRouter
       --metrics-recording-only --proxy-bypass-list='<-loopback>' --dump-dom)
[ "$(id -u)" != 0 ] || flags+=(--no-sandbox)

connections=()
times=()
for run in $(seq "$rounds"); do
  perf stat -x, -e syscalls:sys_enter_accept4 -o "$D/accepts" -p "$gate_pid" & perf_pid=$!
  sleep 0.5   # perf has attached before Chromium starts
  dom=$(timeout 60 chromium "${flags[@]}" --user-data-dir="$D/profile-$run" \
          --proxy-server="http://127.0.0.1:$gate_port" \
          "http://murk/KSK@bench/connections//index.html" 2>/dev/null) || true
  kill -INT "$perf_pid"
  wait "$perf_pid" || true
  rm -rf "$D/profile-$run"
  ms=$(sed -n 's/.*<title>loaded \([0-9.]*\)<\/title>.*/\1/p' <<<"$dom")
  [ -n "$ms" ] || { echo "the page did not load" >&2; exit 1; }
  times+=("$ms")
  connections+=("$(awk -F, '/accept4/ { print $1 }' "$D/accepts")")
done
echo "browser connections of one page load: median $(printf '%s\n' "${connections[@]}" | median) of $rounds (${connections[*]})"
echo "to its load event: median $(printf '%s\n' "${times[@]}" | median) ms (${times[*]})"
