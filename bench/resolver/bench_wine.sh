#!/usr/bin/env bash
# Figures for tolvane-resolver.exe under Wine beside the Linux build, in one run on the same
# cores: the time to resolve one uncached page (median of 40, curl time_total), and answers per
# second for a cached page at 16 connections (wrk on the cores left over). Wine is not Windows:
# these are a floor of what works, not a claim about the speed on Windows.
#
#   [CPU_SET=0,1] bench/resolver/bench_wine.sh LINUX_RESOLVER WINDOWS_RESOLVER_EXE [SECONDS]
set -euo pipefail
linux_bin="${1:?usage: bench_wine.sh LINUX_RESOLVER WINDOWS_RESOLVER_EXE [SECONDS]}"
windows_exe="${2:?usage: bench_wine.sh LINUX_RESOLVER WINDOWS_RESOLVER_EXE [SECONDS]}"
seconds="${3:-5}"
# Wine wants an absolute prefix, and the default prefix is found from the exe's folder.
windows_exe="$(realpath "$windows_exe")"
set_cores="${CPU_SET:-0,1}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
origin_py="$here/../../tests/support/origin.py"
wine="${WINE:-/usr/lib/wine/wine64}"
for tool in wrk curl taskset "$wine"; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done
export WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="winedbg.exe=d"
export WINEPREFIX="${WINEPREFIX:-$(dirname "$windows_exe")/../wineprefix}"

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Starts a server in the background and sets $port from the first line that names one.
start() {
  local name="$1"; shift
  "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=("$!")
  for _ in $(seq 600); do
    grep -qE '(^port |listening on 127\.0\.0\.1:)[0-9]+' "$work/$name.out" 2>/dev/null && break
    sleep 0.1
  done
  port="$(grep -oE '(^port |listening on 127\.0\.0\.1:)[0-9]+' "$work/$name.out" | head -n1 |
          grep -oE '[0-9]+$')" || { echo "$name did not start: $(cat "$work/$name.err")" >&2; exit 1; }
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
client_cores="$(/usr/bin/python3 -c '
import os, sys
picked = set()
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    picked.update(range(int(a), int(b or a) + 1))
print(",".join(map(str, sorted(os.sched_getaffinity(0) - picked))) or sys.argv[1])' "$set_cores")"

start origin /usr/bin/python3 "$origin_py"
origin_port="$port"
page="http://127.0.0.1:$origin_port/video.html"
echo "== resolvers pinned to cores $set_cores, wrk on $client_cores"
for build in linux windows; do
  if [ "$build" = linux ]; then
    start "$build" taskset -c "$set_cores" "$linux_bin" --listen 127.0.0.1:0 --allow-private \
      --render never --rate-limit 0 --cache-ttl 3600
  else
    start "$build" taskset -c "$set_cores" "$wine" "$windows_exe" --listen 127.0.0.1:0 \
      --allow-private --render never --rate-limit 0 --cache-ttl 3600
  fi
  answer="http://127.0.0.1:$port/resolve?url=$page"
  curl -s -o /dev/null "$answer"  # the cached page's first answer, and a warm start
  uncached="$(for i in $(seq 1 40); do
    curl -s -o /dev/null -w '%{time_total}\n' "$answer?n=$i"
  done | median | awk '{printf "%.2f", $1 * 1000}')"
  rate="$(taskset -c "$client_cores" wrk -t2 -c16 -d"${seconds}s" "$answer" |
          awk '/Requests\/sec/ {print $2}')"
  echo "$build: one uncached page ${uncached} ms; cached answers at 16 connections ${rate}/s"
  kill "${pids[-1]}" 2>/dev/null || true
done
