#!/usr/bin/env bash
# Browser tests of the console against the real binary: starts the Open WebUI
# and LightRAG test doubles and lorvane on a temporary data directory with a
# known administrator and both engines pointed at the doubles, runs the
# playwright tests with the system's chromium, then stops every process it
# started by its PID.
#
#   LORVANE_BIN  the binary (default: build/lorvane)
#   E2E_PORT     console port (default: a free port)
#   E2E_TESTS    test files to run, blank-separated (default: every *.test.mjs)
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

# free_ports N: N distinct free ports below Linux's ephemeral range (all held
# open while they are chosen), so that no outgoing connection takes one
# between this check and the service's bind.
free_ports() {
  python3 -c 'import random, socket, sys
socks = []
while len(socks) < int(sys.argv[1]):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", random.randint(20000, 32000)))
    except OSError:
        s.close()
        continue
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))' "$1"
}

work="$(mktemp -d)"
pid=""
owui_pid=""
lr_pid=""
stop_pid() {
  if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
cleanup() {
  stop_pid "$pid"
  stop_pid "$owui_pid"
  stop_pid "$lr_pid"
  rm -rf "$work"
}
trap cleanup EXIT

# wait_ready FILE PID: the port a double prints as "READY <port>".
wait_ready() {
  for _ in $(seq 1 100); do
    if grep -q '^READY ' "$1" 2>/dev/null; then
      sed -n 's/^READY \([0-9]*\).*/\1/p' "$1" | head -n 1
      return 0
    fi
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  echo "[e2e] a test double did not start:" >&2
  cat "$1" >&2
  return 1
}

owui_key="e2e-owui-$(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')"
python3 "$root/tests/doubles/owui_double.py" --key "$owui_key" --port 0 >"$work/owui.out" 2>&1 &
owui_pid=$!
python3 "$root/tests/doubles/lightrag_double.py" --port 0 >"$work/lightrag.out" 2>&1 &
lr_pid=$!
owui_port="$(wait_ready "$work/owui.out" "$owui_pid")"
lr_port="$(wait_ready "$work/lightrag.out" "$lr_pid")"

read -r chosen_port internal_port closed_port <<<"$(free_ports 3)"
port="${E2E_PORT:-$chosen_port}"
# Nothing listens on closed_port: Syncthing calls fail at once instead of
# waiting for the catalog's container host name to resolve. The outside services are
# absent, so the prober's heartbeat alerts are held back: the alert tests see
# only their own alerts.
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
owui_api_url=http://127.0.0.1:$owui_port
owui_api_key=$owui_key
lightrag_api_url=http://127.0.0.1:$lr_port
syncthing_api_url=http://127.0.0.1:$closed_port
heartbeat_fail_threshold=1000000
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

# E2E_TESTS: test files to run (default: all of them here).
if [ -n "${E2E_TESTS:-}" ]; then read -r -a tests <<<"$E2E_TESTS"; else tests=("$here"/*.test.mjs); fi
status=0
E2E_BASE_URL="http://127.0.0.1:$port" \
E2E_ADMIN_EMAIL="$admin_email" \
E2E_ADMIN_PASSWORD="$admin_password" \
E2E_JWT_SECRET="$jwt_secret" \
E2E_LIBRARY="$work/library" \
E2E_OWUI_URL="http://127.0.0.1:$owui_port" \
E2E_LIGHTRAG_URL="http://127.0.0.1:$lr_port" \
  node --test --test-concurrency=1 "${tests[@]}" || status=1

if [ "$status" -ne 0 ]; then
  echo "[e2e] server log:" >&2
  tail -n 50 "$work/server.log" >&2
fi
exit "$status"
