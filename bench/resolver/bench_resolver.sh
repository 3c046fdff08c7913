#!/usr/bin/env bash
# Figures for tolvane-resolver on loopback: the time to resolve one uncached page, and answers
# per second for a cached page at 1, 16 and 256 connections (wrk), each beside nginx serving
# the same answer bytes as a static file, printed as ratios. No other resolver is run beside
# it: comparing with existing video address tools is outside what Tolvane may run.
#
#   bench/resolver/bench_resolver.sh RESOLVER_BINARY [SECONDS_PER_RUN]
set -euo pipefail
resolver_bin="${1:?usage: bench_resolver.sh RESOLVER_BINARY [SECONDS_PER_RUN]}"
seconds="${2:-5}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
origin_py="$here/../../tests/support/origin.py"
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "needs $tool (scripts/packages/resolver.txt)" >&2; exit 1; }
done

work="$(mktemp -d)"
chmod 755 "$work"  # nginx's workers run as another user
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Starts a server in the background and sets $port from its first stdout line.
start() {
  local name="$1"; shift
  "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=("$!")
  for _ in $(seq 100); do
    [ -s "$work/$name.out" ] && break
    sleep 0.05
  done
  port="$(head -n1 "$work/$name.out" | sed 's/.*[: ]\([0-9]*\)$/\1/')"
}
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

start origin /usr/bin/python3 "$origin_py"
origin_port="$port"
start resolver "$resolver_bin" --listen 127.0.0.1:0 --allow-private --cache-ttl 3600
resolver_port="$port"
resolver_pid="${pids[1]}"
page="http://127.0.0.1:$origin_port/video.html"
answer_url="http://127.0.0.1:$resolver_port/resolve?url=$page"

# nginx serves the very bytes of the resolver's answer as a static file.
mkdir -p "$work/www" "$work/nginx"
curl -s -o "$work/www/answer.html" "$answer_url"
nginx_port="$(free_port)"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { root $work/www; default_type "text/html; charset=utf-8"; }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=("$!")
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/answer.html" && break; sleep 0.05; done
static_url="http://127.0.0.1:$nginx_port/answer.html"
cmp -s "$work/www/answer.html" <(curl -s "$static_url") || { echo "nginx does not serve the answer" >&2; exit 1; }

echo "tolvane-resolver benchmarks on $(nproc) cores, loopback; ${seconds}s per wrk run"
echo

# Uncached: every request names a page address not seen before (the query differs).
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
for i in $(seq 1 40); do
  curl -s -o /dev/null -w '%{time_total}\n' "$answer_url?n=$i"
done | median >"$work/uncached"
for i in $(seq 1 40); do
  curl -s -o /dev/null -w '%{time_total}\n' "$static_url"
done | median >"$work/static_one"
uncached_ms="$(awk '{printf "%.2f", $1 * 1000}' "$work/uncached")"
static_ms="$(awk '{printf "%.2f", $1 * 1000}' "$work/static_one")"
echo "one uncached page (median of 40, curl time_total): resolver ${uncached_ms} ms," \
     "nginx static ${static_ms} ms, ratio $(awk -v a="$uncached_ms" -v b="$static_ms" 'BEGIN {printf "%.1f", a / b}')"
echo

printf '%-12s %16s %16s %8s\n' connections "resolver req/s" "nginx req/s" ratio
for connections in 1 16 256; do
  threads=$(( connections < $(nproc) ? connections : $(nproc) ))
  ours="$(wrk -t"$threads" -c"$connections" -d"${seconds}s" "$answer_url" | awk '/Requests\/sec/ {print $2}')"
  theirs="$(wrk -t"$threads" -c"$connections" -d"${seconds}s" "$static_url" | awk '/Requests\/sec/ {print $2}')"
  printf '%-12s %16s %16s %8s\n' "$connections" "$ours" "$theirs" \
    "$(awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "%.2f", a / b}')"
done
echo
echo "origin fetches of /video.html: $(curl -s "http://127.0.0.1:$origin_port/__count?path=/video.html") (40 uncached addresses, and 1 for all the cached answers)"
echo "resident memory of the resolver: $(awk '/VmRSS/ {print $2, $3}' "/proc/$resolver_pid/status")"
