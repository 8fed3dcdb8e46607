#!/usr/bin/env bash
# The full compressed day of the fault suite: CHANGES member-side changes
# (default 2000) of every kind against the real binary, Syncthing, the git
# remote (down for a minute) and the engine doubles (5 % of calls failing),
# two SIGKILLs, then settled and compared. Prints "name: value unit" lines:
# changes, differences per consumer, RSS and open-file drift.
#
#   bash bench/day.sh [CHANGES]
#   BUILD_DIR      the build folder (default: build)
#   LV_DAY_SEED    repeats a day (the seed is printed)
#   LV_DAY_KEEP=1  keeps the day's work folder (its path is printed)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
bin="$build/tests/faults/test_faults"
if [ ! -x "$bin" ]; then
  echo "[day] $bin is missing: build first" >&2
  exit 1
fi
work="$(mktemp -d)"
if [ "${LV_DAY_KEEP:-0}" = 1 ]; then
  echo "[day] the work folder is kept: $work" >&2
else
  trap 'rm -rf "$work"' EXIT
fi
cd "$work"
export LV_DAY_CHANGES="${1:-2000}"
export LV_DAY_OUTAGE_SEC="${LV_DAY_OUTAGE_SEC:-60}"
status=0
"$bin" --gtest_filter='CompressedDay.*' >"$work/day.out" 2>&1 || status=$?
grep -E '^[a-z_]+: -?[0-9.]+ [A-Za-z%]+$|^compressed day:|^changes [a-z-]+:' "$work/day.out" || true
if [ "$status" -ne 0 ]; then
  echo "[day] the day failed; its report:" >&2
  grep -vE '^\[ *(RUN|OK) *\]' "$work/day.out" | tail -80 >&2
  # The whole report names every path that differs.
  cp "$work/day.out" "$root/day.out" && echo "[day] the test's report: $root/day.out" >&2
  for log in "$work"/day-*.log; do
    [ -f "$log" ] && cp "$log" "$root/" && echo "[day] the binary's output: $root/$(basename "$log")" >&2
  done
fi
exit "$status"
