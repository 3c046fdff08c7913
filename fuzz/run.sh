#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs each for SECONDS (default 20;
# as many at once as there are cores), starting from the seed corpus in fuzz/corpus/<target>.
# Prints executions and findings per target; exits non-zero when any target found a crash. New
# inputs go to a scratch corpus, not into the repository; a finding is saved as
# build-fuzz/findings/<target>/crash-*.
#   fuzz/run.sh [SECONDS] [TARGET...]     (fuzz/run.sh --build-only: the build alone)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-20}"
shift || true
build="$root/build-fuzz"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DTOLVANE_FUZZ=ON -DTOLVANE_GTK=OFF -DTOLVANE_BUILD_TESTS=OFF \
  -DTOLVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target tolvane_fuzzers >/dev/null
[ "$seconds" = "--build-only" ] && exit 0

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for seeds in "$root"/fuzz/corpus/*/; do targets+=("$(basename "$seeds")"); done
fi

# One target: its run, then one line of figures; a file per target says whether it passed.
run_one() {
  local t="$1"
  local bin scratch findings log rc execs crashes
  bin="$(find "$build" -name "${t}_fuzz" -type f -perm -u+x | head -n 1)"
  if [ -z "$bin" ]; then
    echo "$t: not built"; echo failed >"$build/$t.result"; return
  fi
  scratch="$build/corpus/$t"
  findings="$build/findings/$t"
  mkdir -p "$scratch" "$findings"
  log="$build/$t.log"
  set +e
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$scratch" "$root/fuzz/corpus/$t" >"$log" 2>&1
  rc=$?
  set -e
  execs="$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' || echo 0)"
  crashes="$(find "$findings" -type f | wc -l)"
  if [ "$rc" -ne 0 ] || [ "$crashes" -ne 0 ]; then
    { echo "$t: ${execs} executions in ${seconds}s, ${crashes} findings (exit $rc)"
      tail -n 30 "$log"; } | sed "s/^/[$t] /"
    echo failed >"$build/$t.result"
  else
    echo "$t: ${execs} executions in ${seconds}s, ${crashes} findings (exit $rc)"
    echo passed >"$build/$t.result"
  fi
}

# Each fuzzer is one process on one core: as many run side by side as there are cores, each for
# its own wall-clock time.
jobs="$(nproc)"
for t in "${targets[@]}"; do
  rm -f "$build/$t.result"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    wait -n || true
  done
  run_one "$t" &
done
wait
failed=0
passed=0
for t in "${targets[@]}"; do
  if [ "$(cat "$build/$t.result" 2>/dev/null)" = passed ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
done
echo "fuzz: ${passed} passed, ${failed} failed"
[ "$failed" -eq 0 ]
