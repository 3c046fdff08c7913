#!/usr/bin/env bash
# Load on tolvane-resolver: wrk with 256 connections for DURATION seconds (default 60), once on
# one page that stays cached and once on pages that are all different (every request misses the
# cache and costs an upstream fetch), all against a loopback origin served by nginx. Prints
# requests/s, latency percentiles, errors, and the resolver's RSS and open descriptors before
# and after each run, without the per-client rate limit (wrk is one client). A measurement, not
# a test: it asserts nothing.
#   bench/load/resolver_load.sh [DURATION] [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
duration="${1:-60}"
build="${2:-$root/build}"
"$root/scripts/install-deps.sh" load
resolver="$build/bin/tolvane-resolver"
[ -x "$resolver" ] || { echo "build tolvane-resolver first ($resolver)"; exit 1; }

work="$(mktemp -d)"
chmod 755 "$work"  # nginx workers run as another user
trap 'kill $(jobs -p) 2>/dev/null || true; [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null; rm -rf "$work"' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The origin: one video page, whatever the query.
origin_port="$(free_port)"
mkdir -p "$work/www"
cat > "$work/www/page.html" <<'HTML'
<!doctype html><html><head><title>A video</title></head><body>
<video controls width="640"><source src="/media/clip.mp4" type="video/mp4"></video>
</body></html>
HTML
cat > "$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  server { listen 127.0.0.1:$origin_port; root $work/www; default_type text/html; }
}
CONF
mkdir -p "$work/tmp"
nginx -c "$work/nginx.conf"

port="$(free_port)"
"$resolver" --listen "127.0.0.1:$port" --allow-private --rate-limit 0 2>"$work/resolver.log" &
rpid=$!
for _ in $(seq 50); do curl -fsS "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break; sleep 0.1; done

figures() {
  printf '%s: RSS %s kB, open descriptors %s\n' "$1" \
    "$(awk '/VmRSS/ {print $2}' "/proc/$rpid/status")" "$(ls "/proc/$rpid/fd" | wc -l)"
}
cat > "$work/uncached.lua" <<LUA
local n = 0
request = function()
  n = n + 1
  return wrk.format("GET", "/resolve?url=http://127.0.0.1:$origin_port/page.html?n=" .. n .. "-" .. math.random(1e9))
end
LUA
cat > "$work/report.lua" <<'LUA'
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("requests/s %.0f; latency p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms\n",
    summary.requests / (summary.duration / 1e6), latency:percentile(50) / 1e3,
    latency:percentile(90) / 1e3, latency:percentile(99) / 1e3, latency.max / 1e3))
  io.write(string.format("requests %d; errors: connect %d, read %d, write %d, status %d, timeout %d\n",
    summary.requests, e.connect, e.read, e.write, e.status, e.timeout))
end
LUA
cat "$work/report.lua" >> "$work/uncached.lua"

cached="http://127.0.0.1:$port/resolve?url=http://127.0.0.1:$origin_port/page.html"
curl -fsS "$cached" >/dev/null
echo "== cached: one page, 256 connections, ${duration}s"
figures before
wrk -t4 -c256 -d"${duration}s" --latency -s "$work/report.lua" "$cached" | tail -n 2
figures after
# Twice: the second round shows whether memory and descriptors keep growing or stay put.
for round in 1 2; do
  echo "== uncached, round $round: a new page every request, 256 connections, ${duration}s"
  figures before
  wrk -t4 -c256 -d"${duration}s" --timeout 35s -s "$work/uncached.lua" "http://127.0.0.1:$port/" | tail -n 2
  figures after
done
kill -TERM "$rpid"; wait "$rpid" || true
echo "resolver exit after SIGTERM: $?"
