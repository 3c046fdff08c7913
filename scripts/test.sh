#!/usr/bin/env bash
# Every test of Tolvane: installs what the tests need, builds, and runs CTest (unit tests, the
# command-line tools, the service tests and the tests in a real window), then the suites that
# need a build of their own (the Windows program under Wine, when it exists).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

"$root/scripts/install-deps.sh"

build="${TOLVANE_BUILD_DIR:-$root/build}"
jobs="$(nproc)"
# -g1: line tables for a failing test's stack; the full debug information was a quarter of the
# compiling, which on two cores is much of this run.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_WERROR=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
cmake --build "$build" -j "$jobs"

# The suites after this one build trees of their own (sanitizers, fuzzing, the Windows cross
# build). Those builds need nothing of the native tests, which spend much of their time waiting
# on windows, browsers and servers: they are made meanwhile, one after the other, at the lowest
# priority, so that they take only the processor time the tests leave.
ahead_log="$build/build-ahead.log"
(
  for extra in "$root"/scripts/test-*.sh; do
    echo "== $(basename "$extra") --build-only"
    nice -n 19 bash "$extra" --build-only || echo "build ahead failed: $(basename "$extra")"
  done
) >"$ahead_log" 2>&1 &
ahead=$!

# Every test in a real window starts its own display (and session bus) and has its own
# time-out, so all of them run side by side with the rest.
status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" || status=$?
# The suites' own runs build again (nothing left to do, or what failed ahead, with its errors).
wait "$ahead" || true
[ "$status" -eq 0 ] || exit "$status"

for extra in "$root"/scripts/test-*.sh; do
  [ -e "$extra" ] || continue
  echo "== $(basename "$extra")"
  bash "$extra"
done
