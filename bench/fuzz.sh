#!/usr/bin/env bash
# Runs every fuzz target for SECONDS, at most LORVANE_FUZZ_CORES targets at
# a time (default: 6, or fewer cores when the machine has fewer), each on its
# working corpus (LORVANE_FUZZ_OUT/corpus/<target>, started from the seed
# corpus and kept, so that the next run goes on from where this one ended).
# Prints per target "name: value unit" lines: executions, edges covered,
# features, and findings (crashes, leaks, timeouts, out-of-memory). A
# finding's input is kept in LORVANE_FUZZ_OUT/findings/<target> (default
# LORVANE_FUZZ_OUT: build-fuzz/fuzz-runs). LORVANE_FUZZ_TARGETS names the
# targets to run (blank-separated; default all). Extra arguments go to
# fuzz/build.sh.
#
#   bash bench/fuzz.sh SECONDS [cmake options...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:?usage: bench/fuzz.sh SECONDS [cmake options...]}"
shift
bash "$root/fuzz/build.sh" "$@" >&2
bin="$root/${LORVANE_FUZZ_BUILD:-build-fuzz}/fuzz"
out="${LORVANE_FUZZ_OUT:-$root/${LORVANE_FUZZ_BUILD:-build-fuzz}/fuzz-runs}"
cores="${LORVANE_FUZZ_CORES:-6}"
if [ "$cores" -gt "$(nproc)" ]; then cores="$(nproc)"; fi
mkdir -p "$out"
work="$(mktemp -d)"
# Findings of this run are the files newer than this stamp.
touch "$work/started"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

run_target() {
  local name="$1"
  mkdir -p "$out/corpus/$name" "$out/findings/$name" "$work/$name/tmp"
  cp "$root/fuzz/corpus/$name/"* "$out/corpus/$name/"
  # Inputs up to 4 KiB; the seeds longer than that run whole in the tests'
  # corpus replay (ctest -L fuzz).
  TMPDIR="$work/$name/tmp" "$bin/fuzz_$name" -max_total_time="$seconds" -max_len=4096 \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/findings/$name/" \
    "$out/corpus/$name" >"$work/$name/log" 2>&1 || true
}

targets="${LORVANE_FUZZ_TARGETS:-$(ls "$root/fuzz/corpus")}"
for name in $targets; do
  while [ "$(jobs -rp | wc -l)" -ge "$cores" ]; do wait -n || true; done
  run_target "$name" &
  pids+=($!)
done
wait || true

for name in $targets; do
  log="$work/$name/log"
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  last="$(grep -E '^#[0-9]+' "$log" | grep -E 'cov: ' | tail -n 1 || true)"
  cov="$(sed -n 's/.*cov: \([0-9]*\).*/\1/p' <<<"$last")"
  ft="$(sed -n 's/.*ft: \([0-9]*\).*/\1/p' <<<"$last")"
  findings="$(find "$out/findings/$name" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) -newer "$work/started" | wc -l)"
  echo "fuzz_${name}_executions: ${execs:-0} runs"
  echo "fuzz_${name}_coverage: ${cov:-0} edges"
  echo "fuzz_${name}_features: ${ft:-0} features"
  echo "fuzz_${name}_findings: ${findings} inputs"
  if [ "$findings" -gt 0 ]; then
    grep -E 'ERROR|property failed|runtime error' "$log" | head -n 3 >&2
    find "$out/findings/$name" -maxdepth 1 -type f -newer "$work/started" >&2
  fi
done
