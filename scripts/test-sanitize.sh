#!/usr/bin/env bash
# The unit and service tests once more, built with AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer, no recovery: any report fails the run. The tests in a real window
# are left to the plain build (WebKitGTK's and GTK's own allocations are not ours to judge).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-asan"
# -O1, as the sanitizers' authors advise: nearly the speed of -O2 with clearer stacks, and a
# quicker build. -g1: the line tables a report's stack needs, without the rest of the debug
# information, whose compiling and linking is much of this tree's build.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DTOLVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
# --build-only: the build alone (scripts/test.sh makes it while the native tests run).
[ "${1:-}" = "--build-only" ] && exit 0
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -LE gui
