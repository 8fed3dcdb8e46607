#!/usr/bin/env bash
# Configures and builds the fuzz targets with clang-19 in their own folder
# (LORVANE_FUZZ_BUILD, default build-fuzz). Extra arguments go to cmake,
# e.g. -DCMAKE_CXX_COMPILER_LAUNCHER=ccache.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
dir="${LORVANE_FUZZ_BUILD:-build-fuzz}"
command -v clang++-19 >/dev/null 2>&1 || bash scripts/setup.sh --fuzz >&2
bash scripts/build.sh "$dir" -DLORVANE_FUZZ=ON -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" "$@"
