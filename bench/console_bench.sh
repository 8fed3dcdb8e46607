#!/usr/bin/env bash
# Browser bench of the console's monitoring pages: starts lorvane on a
# temporary data directory whose ledger holds LEDGER_RECORDS records (written
# with sqlite3 between a first start, which creates the collections, and the
# measured one), then runs console_bench.mjs in headless Chromium. Prints
# "name: value unit" lines.
#
#   LORVANE_BIN      the binary (default: build/lorvane)
#   LEDGER_RECORDS   ledger records to seed (default 100000)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
bin="${LORVANE_BIN:-$root/build/lorvane}"
records="${LEDGER_RECORDS:-100000}"

if [ ! -x "$bin" ]; then
  echo "[console-bench] $bin is missing: build first" >&2
  exit 1
fi
if [ ! -d "$root/tests/e2e/node_modules/playwright-core" ]; then
  echo "[console-bench] playwright-core is missing: run scripts/setup.sh" >&2
  exit 1
fi

# A free port below the ephemeral range, so that no outgoing connection of
# another process takes it before the service binds it.
free_port() {
  python3 - <<'PY'
import random, socket
while True:
    port = random.randrange(20000, 32000)
    s = socket.socket()
    try:
        s.bind(("", port))
    except OSError:
        continue
    finally:
        s.close()
    print(port)
    break
PY
}

work="$(mktemp -d)"
pid=""
stop_service() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  pid=""
}
cleanup() {
  stop_service
  rm -rf "$work"
}
trap cleanup EXIT

port="$(free_port)"
internal_port="$(free_port)"
admin_email="bench-admin@example.com"
admin_password="bench-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
mkdir -p "$work/data" "$work/library"
umask 077
cat >"$work/lorvane.env" <<ENV
RECORDBASE_ADMIN_PASSWORD=$admin_password
JWT_SECRET=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
ENV
cat >"$work/settings.seed" <<SEED
recordbase_admin_email=$admin_email
server_port=$port
raw_docs_path=$work/library
SEED

start_service() {
  LORVANE_ENV_FILE="$work/lorvane.env" \
  RECORDBASE_DATA_DIR="$work/data" \
  RECORDBASE_INTERNAL_ADDR="127.0.0.1:$internal_port" \
  LORVANE_SETTINGS_SEED="$work/settings.seed" \
    "$bin" >>"$work/server.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 300); do
    if curl -fsS -o /dev/null "http://127.0.0.1:$port/"; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "[console-bench] lorvane exited during start-up:" >&2
      grep -v "^sqlite" "$work/server.log" | tail -n 15 >&2
      exit 1
    fi
    sleep 0.2
  done
  echo "[console-bench] lorvane did not answer in time" >&2
  exit 1
}

# The first start creates the collections; the records go in while it is down.
start_service
stop_service
# 100 folders of synced records (an abnormal record would be handed to the
# sync worker at start, which finds no file on disk and marks it deleted).
sqlite3 "$work/data/data.db" >/dev/null <<SQL
PRAGMA journal_mode=WAL;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < $records)
INSERT INTO file_sync_map (id, rel_path, file_hash, sync_hash, file_size, file_type, file_mtime, git_hash,
  git_commit_id, last_commit_by, git_status, git_at, owui_hash, owui_doc_id, owui_sync_at, owui_status,
  lr_hash, lr_doc_id, lr_sync_at, lr_status, created, updated)
SELECT printf('bench%010d', i), printf('lib/d%03d/file-%06d.md', i % 100, i), printf('%064x', i), printf('%064x', i),
  1024 + i % 5000, 'md', '2026-12-29 10:00:00.000Z', printf('%064x', i), printf('%040x', i), 'bench',
  'committed', '2026-12-29 10:01:00.000Z', printf('%064x', i), printf('owui-%d', i), '2026-12-29 10:02:00.000Z',
  'synced', printf('%064x', i), printf('lr-%d', i),
  '2026-12-29 10:03:00.000Z', 'synced', '2026-12-29 10:00:00.000Z', '2026-12-29 10:03:00.000Z'
FROM n;
SQL
start_service

BENCH_BASE_URL="http://127.0.0.1:$port" \
BENCH_ADMIN_EMAIL="$admin_email" \
BENCH_ADMIN_PASSWORD="$admin_password" \
BENCH_LEDGER_RECORDS="$records" \
  node "$here/console_bench.mjs" || { tail -n 20 "$work/server.log" >&2; exit 1; }
