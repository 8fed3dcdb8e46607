#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit and
# integration tests (ctest) in a normal build, with the fault suite, and again
# under AddressSanitizer + UndefinedBehaviorSanitizer (both with every fuzz
# target replaying its seed corpus), then the browser tests.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

bash scripts/setup.sh --test

jobs="$(nproc)"
status=0

# Line tables are enough for test failures and sanitizer reports; full debug
# information doubles the compile time of a 2-core machine.
bash scripts/build.sh build -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
# The compressed day (label day) runs on demand: ctest -L day, bench/day.sh.
(cd build && ctest --output-on-failure --timeout 600 -j "$jobs" -LE day) || status=1

# The fault suite (real processes killed and restarted) runs in the normal
# build only.
bash scripts/build.sh build-asan -DLORVANE_SANITIZE=ON -DLORVANE_BENCH=OFF \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions="$root/tests/lsan.supp" \
   UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
   ctest --output-on-failure --timeout 900 -j "$jobs" -LE faults) || status=1

if [ -f tests/e2e/run.sh ]; then
  LORVANE_BIN="$root/build/lorvane" bash tests/e2e/run.sh || status=1
fi

exit $status
