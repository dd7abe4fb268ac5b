#!/usr/bin/env bash
# What the rule files cost: requests per second through murkgate for a 1 KiB
# page from nginx at 50 connections (wrk), with a 10000-line block file and
# a 1000-line cookie file against the same murkgate without rule files, side
# by side in one run. No line matches the page, so every request is looked up
# in both files and goes through. Prints the medians and the cost; the last
# line is the summary:
#   rules_bench: none N requests/s, rules M requests/s, cost P%
#
# Usage: bench/rules_bench.sh [-r runs] [-b murkgate]
#   -r rounds (default 5), each a 5 s wrk run per murkgate
#   -b the murkgate binary (default build/murkgate, a Release build)
# Needs nginx-light, wrk, curl and python3. Run it on an idle machine; the
# loopback figures spread by several percent between runs.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=5
binary=build/murkgate
while getopts "r:b:" option; do
  case $option in
    r) runs=$OPTARG ;;
    b) binary=$OPTARG ;;
    *) echo "usage: bench/rules_bench.sh [-r runs] [-b murkgate]" >&2; exit 2 ;;
  esac
done

. bench/lib.sh
chmod 755 "$D"   # nginx's workers run as nobody
mapfile -t ports < <(free_ports "$(dirname "$binary")" 4)
origin_port=${ports[0]}
origin=127.0.0.2:$origin_port
node_port=${ports[1]}
plain_port=${ports[2]}
rules_port=${ports[3]}

# --- origin: nginx with a 1 KiB page -------------------------------------------
mkdir -p "$D/www" "$D/tmp"
head -c 1024 /dev/urandom | base64 -w 64 | head -c 1024 >"$D/www/1k.txt"
chmod 644 "$D/www/"*
cat >"$D/nginx.conf" <<EOF
daemon off; worker_processes 2; pid $D/nginx.pid; error_log $D/error.log warn;
events { worker_connections 1024; }
http { access_log off;
  client_body_temp_path $D/tmp; proxy_temp_path $D/tmp; fastcgi_temp_path $D/tmp;
  uwsgi_temp_path $D/tmp; scgi_temp_path $D/tmp;
  types { text/plain txt; }
  server { listen $origin; root $D/www; } }
EOF
nginx -e "$D/error.log" -p "$D" -c "$D/nginx.conf" & pids+=($!)
wait_port 127.0.0.2 "$origin_port"

# --- a node that accepts murkgate's handshake ---------------------------------
start_node_peer "$(dirname "$binary")" "$node_port"

# --- rule files shaped like published lists ------------------------------------
# Mostly ad and tracker hosts under many top-level parts, some with a port
# or a path, a few with "*" in a part, one line in twenty a bare path (those
# are tested for every host), comments and blank lines between.
python3 - "$D" <<'EOF'
import random, sys
folder = sys.argv[1]
r = random.Random(7)
tops = ["com", "net", "org", "de", "fr", "uk", "io", "info", "test", "example",
        "jp", "ru", "br", "it", "nl", "pl", "es", "ca", "au", "se"]
words = ["ads", "ad", "track", "stats", "pixel", "banner", "click", "metrics",
         "beacon", "cdn", "media", "serve", "tag", "promo", "count"]
def host():
    parts = [r.choice(words) + str(r.randrange(1000))]
    for _ in range(r.randrange(3)):
        parts.append(r.choice(words) + str(r.randrange(100)))
    parts.append(r.choice(tops))
    return ".".join(parts)
def pattern():
    roll = r.random()
    if roll < 0.05:
        return "/%s/%d/" % (r.choice(words), r.randrange(10000))
    if roll < 0.08:
        return r.choice(words) + "*." + host()
    line = host()
    if r.random() < 0.1:
        line += ":%d" % r.choice([81, 8080, 8443])
    if r.random() < 0.2:
        line += "/%s/" % r.choice(words)
    return line
with open(folder + "/blockfile", "w") as f:
    written = 0
    while written < 10000:
        if r.random() < 0.02:
            f.write("# %s\n" % r.choice(words))
        elif r.random() < 0.01:
            f.write("\n")
        else:
            f.write(("~" if r.random() < 0.03 else "") + pattern() + "\n")
        written += 1
with open(folder + "/cookiefile", "w") as f:
    for _ in range(1000):
        f.write(r.choice(["", "<", ">", "~"]) + host() + "\n")
EOF

# --- two murkgates, each from its own folder -----------------------------------
start_murkgate() {  # name port rc
  local run="$D/$1"
  mkdir -p "$run"
  cp "$binary" "$run/murkgate"
  echo "<html></html>" >"$run/gateway.html"
  printf '%b' "$3" >"$run/.murkgaterc"
  cp "$D/blockfile" "$D/cookiefile" "$run/"
  MURKGATE_PASSWORD=benchpw "$run/murkgate" -b "$2" -p "$node_port" >"$run/out.log" 2>&1 &
  pids+=($!)
  wait_port 127.0.0.1 "$2"
  curl -s -o /dev/null -x "http://127.0.0.1:$2" "http://murk/noblock?benchpw"
}
start_murkgate plain "$plain_port" ""
start_murkgate rules "$rules_port" "blockfile blockfile\ncookiefile cookiefile\n"

cat >"$D/close.lua" <<EOF
wrk.path = "http://$origin/1k.txt"
wrk.headers["Host"] = "$origin"
wrk.headers["Connection"] = "close"
EOF

one_rps() {  # port: one wrk run, requests/s
  local out
  out=$(wrk -t4 -c50 -d5s -s "$D/close.lua" "http://127.0.0.1:$1/")
  if echo "$out" | grep -q "Non-2xx"; then
    echo "$out" >&2
    echo "non-2xx answers through port $1" >&2
    exit 1
  fi
  echo "$out" | awk '/Requests\/sec/ { print $2 }'
}

# Rounds alternate the two, so that a machine that slows down (or a loopback
# filling with TIME_WAIT sockets) hits both alike.
plain_runs=""
rules_runs=""
for _ in $(seq "$runs"); do
  plain_runs+="$(one_rps "$plain_port") "
  rules_runs+="$(one_rps "$rules_port") "
done
# shellcheck disable=SC2086
plain=$(printf '%s\n' $plain_runs | median)
# shellcheck disable=SC2086
rules=$(printf '%s\n' $rules_runs | median)
echo "no rule files: $plain requests/s [${plain_runs% }]"
echo "10000-line block file, 1000-line cookie file: $rules requests/s [${rules_runs% }]"
cost=$(awk -v a="$plain" -v b="$rules" 'BEGIN { printf "%.1f", (a - b) * 100 / a }')
echo "rules_bench: none $plain requests/s, rules $rules requests/s, cost $cost%"
