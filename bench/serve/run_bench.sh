#!/usr/bin/env bash
# Requests per second of `qnl-desktop serve` for one page, with and without Brotli, beside
# nginx serving the same page files from disk. Both listen on loopback ports of their own;
# nginx runs from a temporary configuration and is stopped afterwards.
#
#   bench/serve/run_bench.sh [BUILD_DIR] [SECONDS] [ROUNDS]
#
# BUILD_DIR defaults to build/; the pages are the ones the build embedded (web/out). The
# three runs alternate for ROUNDS rounds and the median of each is reported, so that load
# from other processes on the machine hits all of them alike.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
seconds=${2:-5}
rounds=${3:-3}
site=$root/web/out
page=/welcome/index.html
# Fewer connections than the server's worker threads: each keep-alive connection holds one.
connections=16
threads=2

binary=$build/src/qnl-desktop
for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool not found (scripts/setup.sh installs it)"; exit 1; }
done
[ -x "$binary" ] || { echo "bench: $binary not built"; exit 1; }
[ -f "$site$page" ] || { echo "bench: $site$page missing; build the pages first"; exit 1; }

work=$(mktemp -d)
serve_pid=""
nginx_pid=""
cleanup() {
  [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null && wait "$serve_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# qnl-desktop serve on a port the system picks; its first line names the URL.
"$binary" serve --port 0 >"$work/serve.out" 2>&1 &
serve_pid=$!
for _ in $(seq 100); do grep -q 'http://' "$work/serve.out" && break; sleep 0.1; done
serve_url=$(grep -o 'http://[^ ]*' "$work/serve.out" | head -n1)
serve_url=${serve_url%/}
[ -n "$serve_url" ] || { echo "bench: serve did not start"; cat "$work/serve.out"; exit 1; }

nginx_port=$(free_port)
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 100000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { text/html html; text/javascript js; text/css css; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $site;
  }
}
CONF
nginx -p "$work/nginx" -e "$work/nginx/logs/error.log" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do curl -fs -o /dev/null "http://127.0.0.1:$nginx_port$page" && break; sleep 0.1; done

# Checks that the server answers as the run assumes, then prints its requests per second.
run() {
  local url=$1 encoding=$2
  local headers=()
  [ -n "$encoding" ] && headers=(-H "Accept-Encoding: $encoding")
  curl -fs -o /dev/null "${headers[@]}" "$url" || { echo "bench: $url failed" >&2; exit 1; }
  wrk -t"$threads" -c"$connections" -d"${seconds}s" "${headers[@]}" "$url" | awk '/Requests\/sec/ {print $2}'
}

bytes() { curl -fs -o /dev/null -w '%{size_download}' ${2:+-H "Accept-Encoding: $2"} "$1"; }

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

serve_br=() serve_plain=() nginx_plain=()
echo "bench: $page, wrk -t$threads -c$connections -d${seconds}s, $rounds rounds, $(nproc) cores"
for round in $(seq "$rounds"); do
  serve_br+=("$(run "$serve_url$page" br)")
  serve_plain+=("$(run "$serve_url$page" "")")
  nginx_plain+=("$(run "http://127.0.0.1:$nginx_port$page" "")")
  echo "round $round: serve br ${serve_br[-1]}, serve decompressed ${serve_plain[-1]}, nginx ${nginx_plain[-1]} req/s"
done

br=$(median "${serve_br[@]}")
plain=$(median "${serve_plain[@]}")
nginx=$(median "${nginx_plain[@]}")
printf '%-34s %10s req/s  (%s bytes per answer)\n' "qnl-desktop serve, br passthrough" "$br" \
  "$(bytes "$serve_url$page" br)"
printf '%-34s %10s req/s  (%s bytes per answer)\n' "qnl-desktop serve, decompressed" "$plain" \
  "$(bytes "$serve_url$page")"
printf '%-34s %10s req/s  (%s bytes per answer)\n' "nginx, file from disk" "$nginx" \
  "$(bytes "http://127.0.0.1:$nginx_port$page")"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "ratio serve br / nginx:           $(ratio "$br" "$nginx")"
echo "ratio serve decompressed / nginx: $(ratio "$plain" "$nginx")"
