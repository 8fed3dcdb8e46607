#!/usr/bin/env bash
# Installs what the service needs, builds it, and runs a local miniature of
# a deployment: local/library stands for a team member's device, a private
# Syncthing pair copies it into the service's library (local/service/library,
# also the git work tree) as Syncthing copies a laptop's files to the
# server, a bare repository local/remote.git is the git remote, and the
# service keeps its data in local/data. Open WebUI, LightRAG and the other
# outside services stay unconfigured. Ctrl-C stops the service, then
# Syncthing.
#
#   LORVANE_PORT   port of the console on the first run (default 8040)
#   LORVANE_LOCAL  folder for the local data (default ./local)
#   LORVANE_BIN    an already built binary: nothing is installed or built
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

if [ -n "${LORVANE_BIN:-}" ]; then
  bin="$LORVANE_BIN"
else
  bash scripts/setup.sh
  bash scripts/build.sh build-run -DLORVANE_TESTS=OFF -DLORVANE_BENCH=OFF
  bin="$root/build-run/lorvane"
fi

local_dir="${LORVANE_LOCAL:-$root/local}"
mkdir -p "$local_dir/data" "$local_dir/library" "$local_dir/service/library" "$local_dir/syncthing"
local_dir="$(cd "$local_dir" && pwd)"
chmod 700 "$local_dir" "$local_dir/data" "$local_dir/syncthing"
library="$local_dir/library"
service_library="$local_dir/service/library"
remote="$local_dir/remote.git"
st_device="$local_dir/syncthing/device"
st_service="$local_dir/syncthing/service"

# A loopback port nothing listens on, below the range of the ports the
# system hands to outgoing connections.
free_port() {
  local p low=32768
  if [ -r /proc/sys/net/ipv4/ip_local_port_range ]; then
    read -r low _ </proc/sys/net/ipv4/ip_local_port_range
  fi
  for _ in $(seq 1 100); do
    p=$((10000 + RANDOM % (low - 10000)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  echo "no free port found" >&2
  return 1
}

# Ports and keys chosen on the first run and kept.
state="$local_dir/run.state"
if [ ! -f "$state" ]; then
  umask 077
  {
    echo "console_port=${LORVANE_PORT:-8040}"
    echo "internal_port=$(free_port)"
    echo "syncthing_port=$(free_port)"
    echo "syncthing_key=$(head -c 24 /dev/urandom | base64 | tr -d '/+=' | head -c 32)"
    echo "device_gui_port=$(free_port)"
    echo "device_key=$(head -c 24 /dev/urandom | base64 | tr -d '/+=' | head -c 32)"
    echo "service_sync_port=$(free_port)"
    echo "device_sync_port=$(free_port)"
  } >"$state"
fi
# shellcheck disable=SC1090
. "$state"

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

# The remote: a bare repository that takes the service's pushes.
if [ ! -d "$remote" ]; then
  git init -q --bare "$remote"
fi

# Syncthing: two private instances on loopback sharing one folder, "your
# device" on local/library and the service's on its library (file-system
# watchers on, one second's delay). Each change copied to the service's side
# is an event the service follows, as in a deployment.
generate_id() {
  local home="$1" out id
  out="$(STNODEFAULTFOLDER=1 syncthing generate --home="$home" --no-default-folder 2>&1)"
  id="$(printf '%s\n' "$out" | sed -n 's/.*Device ID: \([A-Z0-9-]*\).*/\1/p' | head -n 1)"
  if [ -z "$id" ]; then
    echo "syncthing generate failed: $out" >&2
    return 1
  fi
  echo "$id"
}
# write_config home folder name gui_port key sync_port self_id peer_id peer_name peer_port
write_config() {
  cat >"$1/config.xml" <<XML
<configuration version="36">
    <folder id="library" label="library" path="$2" type="sendreceive" rescanIntervalS="3600" fsWatcherEnabled="true" fsWatcherDelayS="1" ignorePerms="false" autoNormalize="true">
        <filesystemType>basic</filesystemType>
        <device id="$7" introducedBy=""></device>
        <device id="$8" introducedBy=""></device>
        <markerName>.stfolder</markerName>
    </folder>
    <device id="$7" name="$3" compression="metadata" introducer="false">
        <address>dynamic</address>
    </device>
    <device id="$8" name="$9" compression="metadata" introducer="false">
        <address>tcp://127.0.0.1:${10}</address>
    </device>
    <gui enabled="true" tls="false" debugging="false">
        <address>127.0.0.1:$4</address>
        <apikey>$5</apikey>
    </gui>
    <options>
        <listenAddress>tcp://127.0.0.1:$6</listenAddress>
        <globalAnnounceEnabled>false</globalAnnounceEnabled>
        <localAnnounceEnabled>false</localAnnounceEnabled>
        <relaysEnabled>false</relaysEnabled>
        <natEnabled>false</natEnabled>
        <startBrowser>false</startBrowser>
        <urAccepted>-1</urAccepted>
        <autoUpgradeIntervalH>0</autoUpgradeIntervalH>
        <crashReportingEnabled>false</crashReportingEnabled>
        <reconnectionIntervalS>1</reconnectionIntervalS>
    </options>
</configuration>
XML
  chmod 600 "$1/config.xml"
}
if [ ! -f "$st_service/config.xml" ] || [ ! -f "$st_device/config.xml" ]; then
  mkdir -p "$st_service" "$st_device"
  service_id="$(generate_id "$st_service")"
  device_id="$(generate_id "$st_device")"
  write_config "$st_service" "$service_library" lorvane-service "$syncthing_port" "$syncthing_key" \
    "$service_sync_port" "$service_id" "$device_id" your-device "$device_sync_port"
  write_config "$st_device" "$library" your-device "$device_gui_port" "$device_key" \
    "$device_sync_port" "$device_id" "$service_id" lorvane-service "$service_sync_port"
fi
mkdir -p "$library/.stfolder" "$service_library/.stfolder"

# First-start values of the settings (applied only to settings that do not
# exist yet). A blank address leaves that service unconfigured.
seed_file="$local_dir/settings.seed"
if [ ! -f "$seed_file" ]; then
  umask 077
  cat >"$seed_file" <<SEED
raw_docs_path=$service_library
server_port=$console_port
recordbase_url=http://127.0.0.1:$internal_port
syncthing_api_url=http://127.0.0.1:$syncthing_port
syncthing_api_key=$syncthing_key
syncthing_config_xml=$st_service/config.xml
gitea_remote_url=$remote
gitea_api_url=
owui_api_url=
lightrag_api_url=
ollama_api_url=
reranker_api_url=
asr_edge_api_url=
git_commit_cron=*/2 * * * *
jwt_secret=$(head -c 32 /dev/urandom | base64 | tr -d '/+=' | head -c 40)
SEED
fi

syncthing_pids=()
service_pid=""
stop_all() {
  local pid
  for pid in $service_pid "${syncthing_pids[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# start_syncthing home gui_port key
start_syncthing() {
  STNOUPGRADE=1 STNODEFAULTFOLDER=1 syncthing serve --home="$1" --no-browser --no-restart \
    --no-upgrade --no-default-folder >"$1/syncthing.log" 2>&1 &
  local pid=$!
  syncthing_pids+=("$pid")
  for _ in $(seq 1 100); do
    if curl -fsS -o /dev/null -H "X-API-Key: $3" "http://127.0.0.1:$2/rest/system/status" 2>/dev/null; then
      return 0
    fi
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.2
  done
  echo "Syncthing did not start; see $1/syncthing.log" >&2
  exit 1
}
start_syncthing "$st_service" "$syncthing_port" "$syncthing_key"
start_syncthing "$st_device" "$device_gui_port" "$device_key"

echo "----------------------------------------------------------------"
echo " lorvane console:  http://127.0.0.1:${console_port}/"
echo " sign in as admin@lorvane.local with the password in"
echo "   $env_file (RECORDBASE_ADMIN_PASSWORD)"
echo " library folder:   $library (your device; Syncthing copies it to"
echo "                   the service's library $service_library)"
echo " git remote:       $remote (a bare repository; git log there)"
echo " Syncthing GUIs:   http://127.0.0.1:${device_gui_port}/ (your device),"
echo "                   http://127.0.0.1:${syncthing_port}/ (the service's; keys in $state)"
echo " A file saved into the library appears in the ledger within seconds"
echo " and in git within two minutes (or at once with 「提交待处理变更」)."
echo " Open WebUI and LightRAG are not configured (未配置); set them in"
echo " the console's settings page. Stop with Ctrl-C."
echo "----------------------------------------------------------------"
LORVANE_ENV_FILE="$env_file" RECORDBASE_DATA_DIR="$local_dir/data" \
  RECORDBASE_INTERNAL_ADDR="127.0.0.1:$internal_port" LORVANE_SETTINGS_SEED="$seed_file" \
  "$bin" &
service_pid=$!
wait "$service_pid" || true
