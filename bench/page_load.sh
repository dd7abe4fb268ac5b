#!/usr/bin/env bash
# A 36-resource page in headless Chromium: the same folder put into murknode
# with murkput -d and read through murkgate, against the folder served by
# nginx and read through tinyproxy. Every round starts a fresh Chromium with
# an empty profile for each side in turn; the page itself reports the time
# from its navigation's start to its load event (performance.now() in its
# load handler), so Chromium's own start-up is not counted. Prints medians,
# the ratio and the node requests of one page load through murkgate.
#
# Usage: bench/page_load.sh [-r rounds] [-b build-dir] [-k] [-m MB] [-s]
#   -k  murkgate keeps browser connections (client-keepalive-timeout 15, as
#       shipped) instead of an empty .murkgaterc
#   -m  murkgate keeps site metadata ("metadata-cache MB"; shipped 16)
#   -s  a second murkgate in the same rounds, with the connection keeping and
#       metadata cache lines of conf/murkgaterc as shipped
#       (client-keepalive-timeout, server-keepalive, metadata-cache, and
#       metadata-cache-seconds when it is set)
# Needs chromium, nginx-light, tinyproxy and python3.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=5
build=build
gate_rc=""
shipped=no
while getopts "r:b:km:s" option; do
  case $option in
    r) rounds=$OPTARG ;;
    b) build=$OPTARG ;;
    k) gate_rc+="client-keepalive-timeout 15"$'\n' ;;
    m) gate_rc+="metadata-cache $OPTARG"$'\n' ;;
    s) shipped=yes ;;
    *) echo "usage: bench/page_load.sh [-r rounds] [-b build-dir] [-k] [-m MB] [-s]" >&2
       exit 2 ;;
  esac
done

key=KSK@bench/page

. bench/lib.sh
chmod 755 "$D"   # nginx's workers run as nobody
need_commands chromium:chromium nginx:nginx-light tinyproxy:tinyproxy python3:python3
cmake --build "$build" --target murkgate murknode murkput >/dev/null
mapfile -t ports < <(free_ports "$build" 5)
origin_port=${ports[0]}
tinyproxy_port=${ports[1]}
node_port=${ports[2]}
gate_port=${ports[3]}
shipped_port=${ports[4]}

# --- the page: index.html, 10 stylesheets, 10 scripts, 15 images ---------------
# Sizes spread as a small site's are (1 to 40 KB); the images are real PNGs
# padded with a comment chunk, so Chromium decodes every one.
mkdir -p "$D/site" "$D/tmp"
python3 - "$D/site" <<'EOF'
import os, random, struct, sys, zlib
site = sys.argv[1]
rng = random.Random(36)
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
def png(size):
    head = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 8, 8, 8, 2, 0, 0, 0))
    pixels = zlib.compress(b"".join(b"\0" + bytes(rng.randrange(256) for _ in range(24))
                                    for _ in range(8)))
    body = chunk(b"IDAT", pixels) + chunk(b"IEND", b"")
    pad = max(0, size - len(head) - len(body) - 12 - 8)
    return head + chunk(b"tEXt", b"c\0" + bytes(rng.choice(b"abcdefgh") for _ in range(pad))) + body
def text(size, line):
    out = []
    while sum(map(len, out)) < size:
        out.append(line % (len(out), rng.randrange(10**9)))
    return "".join(out)
links = []
for i in range(10):
    with open(f"{site}/style{i}.css", "w") as f:
        f.write(text(rng.randrange(1000, 8000), ".c%d { margin: 0; --v: %d; }\n"))
    links.append(f'<link rel="stylesheet" href="style{i}.css">')
for i in range(10):
    with open(f"{site}/script{i}.js", "w") as f:
        f.write(f"window.loaded_scripts = (window.loaded_scripts || 0) + 1;\n"
                + text(rng.randrange(4000, 40000), "var v%d = %d;\n"))
    links.append(f'<script src="script{i}.js"></script>')
images = []
for i in range(15):
    with open(f"{site}/image{i}.png", "wb") as f:
        f.write(png(rng.randrange(2000, 40000)))
    images.append(f'<img src="image{i}.png" width="8" height="8">')
with open(f"{site}/index.html", "w") as f:
    f.write("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>page</title>\n"
            + "\n".join(links) + "\n<link rel=\"icon\" href=\"data:,\">\n"
            "<script>addEventListener('load', function () {"
            " var ms = performance.now().toFixed(1);"
            " var images = Array.from(document.images).filter(i => i.naturalWidth == 8).length;"
            " var whole = document.styleSheets.length == 10 && window.loaded_scripts == 10"
            " && images == 15;"
            " document.title = whole ? 'loaded ' + ms : 'broken'; });</script>\n"
            "</head><body><p>A page of 36 resources.</p>\n" + "\n".join(images)
            + "\n</body></html>\n")
EOF
chmod 644 "$D/site/"*
chmod 755 "$D/site"

# --- nginx with the folder, tinyproxy that reaches it only ----------------------
cat >"$D/nginx.conf" <<EOF
daemon off; worker_processes 2; pid $D/nginx.pid; error_log $D/error.log warn;
events { worker_connections 1024; }
http { access_log off; sendfile on;
  client_body_temp_path $D/tmp; proxy_temp_path $D/tmp; fastcgi_temp_path $D/tmp;
  uwsgi_temp_path $D/tmp; scgi_temp_path $D/tmp;
  types { text/html html; text/css css; application/javascript js; image/png png; }
  server { listen 127.0.0.2:$origin_port; root $D/site; } }
EOF
nginx -e "$D/error.log" -p "$D" -c "$D/nginx.conf" & pids+=($!)
wait_port 127.0.0.2 "$origin_port"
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

# --- murknode with the site, murkgate with an empty .murkgaterc (or -k's) ------
# (and -m's), and with -s one with the shipped connection keeping and cache.
# The node logs each request it gets.
# Web blocking stays on: Chromium's own requests to outside hosts get the
# alert page without a name lookup.
"$build/murknode" -p "$node_port" -d "$D/store" -v 2 >"$D/node.log" 2>&1 & pids+=($!)
wait_port 127.0.0.1 "$node_port"
"$build/murkput" -n 127.0.0.1 -p "$node_port" -v 0 -d "$D/site" "$key" >/dev/null
start_gate() {  # folder port rc-text
  mkdir -p "$1"
  cp "$build/murkgate" "$build/gateway.html" "$1/"
  printf '%s' "$3" >"$1/.murkgaterc"
  (cd "$1" && exec ./murkgate -n 127.0.0.1 -p "$node_port" -b "$2" -v 0) \
    >"$1/out.log" 2>&1 & pids+=($!)
  wait_port 127.0.0.1 "$2"
}
start_gate "$D/gate" "$gate_port" "$gate_rc"
gates=("$gate_port")
if [ $shipped = yes ]; then
  # The lines as shipped, so that the figure follows the shipped file.
  keeping='client-keepalive-timeout|server-keepalive|metadata-cache|metadata-cache-seconds'
  shipped_rc=$(grep -E "^($keeping)([[:space:]]|\$)" conf/murkgaterc || true)
  for directive in client-keepalive-timeout server-keepalive metadata-cache; do
    grep -qE "^$directive([[:space:]]|\$)" <<<"$shipped_rc" ||
      { echo "conf/murkgaterc does not ship $directive" >&2; exit 1; }
  done
  start_gate "$D/shipped-gate" "$shipped_port" "$shipped_rc"$'\n'
  gates+=("$shipped_port")
fi

# shellcheck disable=SC2054  # the commas belong to --disable-features
flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --disable-default-apps --disable-extensions
       --no-pings --disable-domain-reliability --disable-client-side-phishing-detection
       --disable-features=NetworkTimeServiceQuerying,OptimizationHints,Translate,MediaRouter,AutofillServerCommunication,CertificateTransparencyComponentUpdater
       --metrics-recording-only --proxy-bypass-list='<-loopback>' --dump-dom)
[ "$(id -u)" != 0 ] || flags+=(--no-sandbox)

# Milliseconds to the page's load event, from a fresh profile; fails unless the
# page reported its load with every stylesheet, script and image in place.
run=0
load_ms() {  # proxy-port url
  run=$((run + 1))
  local dom
  dom=$(timeout 60 chromium "${flags[@]}" --user-data-dir="$D/profile-$run" \
          --proxy-server="http://127.0.0.1:$1" "$2" 2>/dev/null) || true
  rm -rf "$D/profile-$run"
  sed -n 's/.*<title>loaded \([0-9.]*\)<\/title>.*/\1/p' <<<"$dom" | grep . ||
    { echo "the page did not load through port $1: $2" >&2; exit 1; }
}

gate_url="http://murk/$key//index.html"
web_url="http://127.0.0.2:$origin_port/index.html"
node_gets() { grep -c "ClientGet" "$D/node.log" || true; }
declare -A first_gets again_gets times name=([$gate_port]=murkgate)
name[$shipped_port]="murkgate with the shipped keeping and cache"
for port in "${gates[@]}"; do   # warm the page caches and Chromium
  before=$(node_gets)
  load_ms "$port" "$gate_url" >/dev/null
  first_gets[$port]=$(( $(node_gets) - before ))
done
load_ms "$tinyproxy_port" "$web_url" >/dev/null
web_times=()
for _ in $(seq "$rounds"); do
  for port in "${gates[@]}"; do times[$port]+="$(load_ms "$port" "$gate_url") "; done
  web_times+=("$(load_ms "$tinyproxy_port" "$web_url")")
done
web=$(printf '%s\n' "${web_times[@]}" | median)
echo "the folder from nginx through tinyproxy: median $web ms of $rounds (${web_times[*]})"
figure page_tinyproxy_ms "$web"
for port in "${gates[@]}"; do
  before=$(node_gets)
  load_ms "$port" "$gate_url" >/dev/null
  again_gets[$port]=$(( $(node_gets) - before ))
  # shellcheck disable=SC2086  # the rounds' figures, one word each
  gate=$(printf '%s\n' ${times[$port]} | median)
  echo "36 resources through ${name[$port]}: median $gate ms of $rounds (${times[$port]% })"
  awk -v g="$gate" -v w="$web" \
    'BEGIN { printf "  / tinyproxy: %.2f (goal at most 1.0)\n", g / w }'
  echo "  node requests of one page load: ${first_gets[$port]} the first time," \
       "${again_gets[$port]} once murkgate has run"
  if [ "$port" = "$gate_port" ]; then
    figure page_gate_ms "$gate"
    figure page_node_requests "${again_gets[$port]}"
  else
    figure page_shipped_ms "$gate"
    figure page_shipped_node_requests "${again_gets[$port]}"
  fi
done
