#!/usr/bin/env bash
# Installs what is missing, builds, and runs the service on a local embedded
# default: data in local/data, the library in local/library (both git-ignored).
#
#   LORVANE_PORT   port of the console on the first run (default 8040)
#   LORVANE_LOCAL  folder for the local data (default ./local)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

bash scripts/setup.sh
bash scripts/build.sh build

local_dir="${LORVANE_LOCAL:-$root/local}"
mkdir -p "$local_dir/data" "$local_dir/library"
chmod 700 "$local_dir" "$local_dir/data"

# Legacy env file with a generated administrator password (first run only).
env_file="$local_dir/lorvane.env"
if [ ! -f "$env_file" ]; then
  umask 077
  password="$(head -c 18 /dev/urandom | base64 | tr -d '/+=' | head -c 20)"
  cat >"$env_file" <<ENV
RECORDBASE_ADMIN_EMAIL=admin@lorvane.local
RECORDBASE_ADMIN_PASSWORD=$password
ENV
  unset password
fi

# First-run values of settings whose catalog default is not empty.
seed_file="$local_dir/settings.seed"
if [ ! -f "$seed_file" ]; then
  cat >"$seed_file" <<SEED
raw_docs_path=$local_dir/library
server_port=${LORVANE_PORT:-8040}
gitea_remote_url=
syncthing_api_url=http://127.0.0.1:8384
SEED
fi

port="$(grep '^server_port=' "$seed_file" | cut -d= -f2)"
echo "----------------------------------------------------------------"
echo " lorvane console: http://127.0.0.1:${port}/"
echo " sign in as admin@lorvane.local with the password in"
echo "   $env_file (RECORDBASE_ADMIN_PASSWORD)"
echo " library folder: $local_dir/library"
echo " stop with Ctrl-C"
echo "----------------------------------------------------------------"
export LORVANE_ENV_FILE="$env_file"
export RECORDBASE_DATA_DIR="$local_dir/data"
export LORVANE_SETTINGS_SEED="$seed_file"
exec "$root/build/lorvane"
