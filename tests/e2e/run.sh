#!/usr/bin/env bash
# Browser tests of the console against the real binary: starts lorvane on a
# temporary data directory with a known administrator, runs the playwright
# tests with the system's chromium, then stops the binary by its PID.
#
#   LORVANE_BIN  the binary (default: build/lorvane)
#   E2E_PORT     console port (default: a free port)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
bin="${LORVANE_BIN:-$root/build/lorvane}"

if [ ! -x "$bin" ]; then
  echo "[e2e] $bin is missing: build first" >&2
  exit 1
fi
if [ ! -d "$here/node_modules/playwright-core" ]; then
  echo "[e2e] playwright-core is missing: run scripts/setup.sh" >&2
  exit 1
fi

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

port="${E2E_PORT:-$(free_port)}"
internal_port="$(free_port)"
admin_email="e2e-admin@example.com"
admin_password="e2e-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
jwt_secret="$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')"

mkdir -p "$work/data" "$work/library/docs"
printf '# 示例文档\n\nhello\n' >"$work/library/docs/readme.md"
umask 077
cat >"$work/lorvane.env" <<ENV
RECORDBASE_ADMIN_PASSWORD=$admin_password
JWT_SECRET=$jwt_secret
ENV
# The e-mail and the port have non-empty catalog defaults, which the env file
# never overrides; first-run seeds set them.
cat >"$work/settings.seed" <<SEED
recordbase_admin_email=$admin_email
server_port=$port
raw_docs_path=$work/library
SEED

LORVANE_ENV_FILE="$work/lorvane.env" \
RECORDBASE_DATA_DIR="$work/data" \
RECORDBASE_INTERNAL_ADDR="127.0.0.1:$internal_port" \
LORVANE_SETTINGS_SEED="$work/settings.seed" \
  "$bin" >"$work/server.log" 2>&1 &
pid=$!

for _ in $(seq 1 150); do
  if curl -fsS -o /dev/null "http://127.0.0.1:$port/"; then break; fi
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "[e2e] lorvane exited during start-up:" >&2
    cat "$work/server.log" >&2
    exit 1
  fi
  sleep 0.2
done

status=0
E2E_BASE_URL="http://127.0.0.1:$port" \
E2E_ADMIN_EMAIL="$admin_email" \
E2E_ADMIN_PASSWORD="$admin_password" \
E2E_JWT_SECRET="$jwt_secret" \
E2E_LIBRARY="$work/library" \
  node --test --test-concurrency=1 "$here"/*.test.mjs || status=1

if [ "$status" -ne 0 ]; then
  echo "[e2e] server log:" >&2
  tail -n 50 "$work/server.log" >&2
fi
exit "$status"
