#!/usr/bin/env bash
# Builds the fuzz targets and runs each once over its seed corpus
# (fuzz/corpus/<target>/): a few seconds, for the test command. Extra
# arguments go to fuzz/build.sh. Exits non-zero when a target fails.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/fuzz/build.sh" "$@"
bin="$root/${LORVANE_FUZZ_BUILD:-build-fuzz}/fuzz"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
status=0
for corpus in "$root"/fuzz/corpus/*/; do
  name="$(basename "$corpus")"
  if ! TMPDIR="$scratch" "$bin/fuzz_$name" -runs=0 "$corpus" >"$scratch/$name.log" 2>&1; then
    echo "[fuzz] $name failed over its corpus:" >&2
    tail -n 40 "$scratch/$name.log" >&2
    status=1
  else
    echo "[fuzz] $name: $(ls "$corpus" | wc -l) inputs passed"
  fi
done
exit $status
