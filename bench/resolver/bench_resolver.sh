#!/usr/bin/env bash
# Figures for tolvane-resolver on loopback: the time to resolve one uncached page beside nginx
# passing the same page through (proxy_pass to the origin), the same with the media check on and
# off beside nginx passing the page and one range request of its media, and answers per second for a
# cached page at 1, 16 and 256 connections (wrk), beside nginx serving the same answer bytes as
# a static file, printed as ratios. Each server set runs pinned to the same cores (taskset,
# CPU_SETS, "0-3" and "0,1" by default) with nginx given one worker per pinned core, and wrk
# on the cores left over, so that the client does not take the servers' cores. Also the
# number of the resolver's threads at idle, pinned and, with default options on every core,
# with rendering on (auto) and with --render never. No other resolver is run beside it: comparing with
# existing video address tools is outside what Tolvane may run.
#
#   [CPU_SETS="0-3 0,1"] bench/resolver/bench_resolver.sh RESOLVER_BINARY [SECONDS_PER_RUN]
set -euo pipefail
resolver_bin="${1:?usage: bench_resolver.sh RESOLVER_BINARY [SECONDS_PER_RUN]}"
seconds="${2:-5}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
origin_py="$here/../../tests/support/origin.py"
for tool in wrk nginx curl taskset; do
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

# The cores of a taskset list ("0-3", "0,1") and the cores outside it, for the client.
cores_of() { /usr/bin/python3 -c '
import os, sys
picked = set()
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    picked.update(range(int(a), int(b or a) + 1))
rest = sorted(os.sched_getaffinity(0) - picked)
print(len(picked), ",".join(map(str, rest)) or sys.argv[1])' "$1"; }

start origin /usr/bin/python3 "$origin_py"
origin_port="$port"
mkdir -p "$work/www" "$work/nginx"

# One round: the resolver and nginx pinned to $1.
round() {
  local set="$1" count client
  read -r count client < <(cores_of "$set")
  # No rate limit: the bench is one client asking for 120 uncached pages in a few seconds.
  start resolver taskset -c "$set" "$resolver_bin" --listen 127.0.0.1:0 --allow-private \
    --cache-ttl 3600 --rate-limit 0
  local resolver_port="$port" resolver_pid="${pids[-1]}"
  local page="http://127.0.0.1:$origin_port/video.html"
  local answer_url="http://127.0.0.1:$resolver_port/resolve?url=$page"
  # nginx serves the very bytes of the resolver's answer as a static file, and passes the
  # page through from the origin for the uncached comparison.
  curl -s -o "$work/www/answer.html" "$answer_url"
  local nginx_port
  nginx_port="$(free_port)"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $count;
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
    location /origin/ { proxy_pass http://127.0.0.1:$origin_port/; proxy_buffering on; }
  }
}
CONF
  taskset -c "$set" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
  local nginx_pid="$!"
  pids+=("$nginx_pid")
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/answer.html" && break; sleep 0.05; done
  local static_url="http://127.0.0.1:$nginx_port/answer.html"
  local proxied_url="http://127.0.0.1:$nginx_port/origin/video.html"
  cmp -s "$work/www/answer.html" <(curl -s "$static_url") || { echo "nginx does not serve the answer" >&2; exit 1; }

  echo "== resolver and nginx pinned to cores $set ($count), wrk on $client"
  echo "resolver threads at idle: $(ls "/proc/$resolver_pid/task" | wc -l)"

  # Uncached: every request names a page address not seen before (the query differs).
  median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
  local uncached_ms proxied_ms
  uncached_ms="$(for i in $(seq 1 40); do
    curl -s -o /dev/null -w '%{time_total}\n' "$answer_url?n=$i"
  done | median | awk '{printf "%.2f", $1 * 1000}')"
  proxied_ms="$(for i in $(seq 1 40); do
    curl -s -o /dev/null -w '%{time_total}\n' "$proxied_url?n=$i"
  done | median | awk '{printf "%.2f", $1 * 1000}')"
  echo "one uncached page (median of 40, curl time_total): resolver ${uncached_ms} ms," \
       "nginx proxy_pass of the page ${proxied_ms} ms," \
       "ratio $(awk -v a="$uncached_ms" -v b="$proxied_ms" 'BEGIN {printf "%.1f", a / b}')"

  # The media check's cost: a page whose candidate the origin serves in ranges, resolved with
  # the check on (this resolver) and off (a second one on the same cores), beside nginx
  # passing the page through and then one range request of its media.
  local checked_page="http://127.0.0.1:$origin_port/relative/page.html"
  start unchecked taskset -c "$set" "$resolver_bin" --listen 127.0.0.1:0 --allow-private \
    --check-media off --rate-limit 0
  local unchecked_port="$port" unchecked_pid="${pids[-1]}"
  local on_ms off_ms pair_ms
  on_ms="$(for i in $(seq 1 40); do
    curl -s -o /dev/null -w '%{time_total}\n' \
      "http://127.0.0.1:$resolver_port/resolve?url=$checked_page?n=$i"
  done | median | awk '{printf "%.2f", $1 * 1000}')"
  off_ms="$(for i in $(seq 1 40); do
    curl -s -o /dev/null -w '%{time_total}\n' \
      "http://127.0.0.1:$unchecked_port/resolve?url=$checked_page?n=$i"
  done | median | awk '{printf "%.2f", $1 * 1000}')"
  pair_ms="$(for i in $(seq 1 40); do
    a="$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$nginx_port/origin/relative/page.html?n=$i")"
    b="$(curl -s -o /dev/null -r 0-2047 -w '%{time_total}' "http://127.0.0.1:$nginx_port/origin/relative/clip.webm?n=$i")"
    awk -v a="$a" -v b="$b" 'BEGIN {print a + b}'
  done | median | awk '{printf "%.2f", $1 * 1000}')"
  kill "$unchecked_pid"
  wait "$unchecked_pid" 2>/dev/null || true
  echo "one uncached page with its media check (median of 40): check on ${on_ms} ms," \
       "off ${off_ms} ms (on/off $(awk -v a="$on_ms" -v b="$off_ms" 'BEGIN {printf "%.2f", a / b}'))," \
       "nginx proxy_pass of the page plus one range request ${pair_ms} ms" \
       "(on/nginx $(awk -v a="$on_ms" -v b="$pair_ms" 'BEGIN {printf "%.2f", a / b}'))"

  printf '%-12s %16s %16s %8s\n' connections "resolver req/s" "nginx req/s" ratio
  local connections threads ours theirs
  for connections in 1 16 256; do
    threads=$(( connections < 4 ? connections : 4 ))
    ours="$(taskset -c "$client" wrk -t"$threads" -c"$connections" -d"${seconds}s" "$answer_url" | awk '/Requests\/sec/ {print $2}')"
    theirs="$(taskset -c "$client" wrk -t"$threads" -c"$connections" -d"${seconds}s" "$static_url" | awk '/Requests\/sec/ {print $2}')"
    printf '%-12s %16s %16s %8s\n' "$connections" "$ours" "$theirs" \
      "$(awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "%.2f", a / b}')"
  done
  echo "resident memory of the resolver: $(awk '/VmRSS/ {print $2, $3}' "/proc/$resolver_pid/status")"
  echo
  kill "$resolver_pid" "$nginx_pid"
  wait "$resolver_pid" "$nginx_pid" 2>/dev/null || true
}

# Threads of a resolver left idle for a second after it listens, with default options but the
# port (an ephemeral one), unpinned.
idle_threads() {
  start idle "$resolver_bin" --listen 127.0.0.1:0 "$@"
  local pid="${pids[-1]}"
  sleep 1
  ls "/proc/$pid/task" | wc -l
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

echo "tolvane-resolver benchmarks on $(nproc) cores, loopback; ${seconds}s per wrk run"
echo "resolver threads at idle, default options on $(nproc) cores:" \
     "render auto $(idle_threads), --render never $(idle_threads --render never)"
echo
for set in ${CPU_SETS:-0-3 0,1}; do
  round "$set"
done
echo "origin fetches of /video.html: $(curl -s "http://127.0.0.1:$origin_port/__count?path=/video.html")"
