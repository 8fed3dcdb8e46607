#!/usr/bin/env bash
# Installs what the build and the service need; with --test also what the
# tests, browser tests and benchmarks need. Idempotent, non-interactive; runs
# as root or through sudo.
#
#   bash scripts/setup.sh          # build and run (scripts/run.sh)
#   bash scripts/setup.sh --test   # and test (scripts/test.sh)
#   bash scripts/setup.sh --fuzz   # and the libFuzzer build (bench/fuzz.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

with_tests=0
with_fuzz=0
case "${1:-}" in
  --test) with_tests=1 ;;
  --fuzz) with_tests=1; with_fuzz=1 ;;
esac

# The build and the service.
PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libsqlite3-dev sqlite3 libgit2-dev nlohmann-json3-dev
  libspdlog-dev libfmt-dev libre2-dev libssl-dev libcrypt-dev
  libmicrohttpd-dev libcurl4-openssl-dev libsystemd-dev
  syncthing curl
)
# The tests, browser tests and benchmarks only.
TEST_PACKAGES=(
  libgtest-dev libgmock-dev
  chromium fonts-noto-cjk wrk procps python3 prometheus
)
if [ "$with_tests" = 1 ]; then PACKAGES+=("${TEST_PACKAGES[@]}"); fi
# The libFuzzer build of bench/fuzz.sh (Debian's clang 14 cannot compile the
# project; clang 19 can).
FUZZ_PACKAGES=(clang-19 libclang-rt-19-dev)
if [ "$with_fuzz" = 1 ]; then PACKAGES+=("${FUZZ_PACKAGES[@]}"); fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from elsewhere with its own npm; use Debian's only when
# the commands are missing.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "[setup] installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Browser libraries embedded into the binary, and (for the tests) the
# browser-test driver.
npm_dirs=(web)
if [ "$with_tests" = 1 ]; then npm_dirs+=(tests/e2e); fi
for dir in "${npm_dirs[@]}"; do
  if [ -f "$dir/package.json" ]; then
    if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules" ]; then
      echo "[setup] npm ci in $dir"
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
      touch "$dir/node_modules"
    fi
  fi
done
echo "[setup] done"
