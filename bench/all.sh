#!/usr/bin/env bash
# The memory and speed figures of the service at scale, each beside its
# floor measured in the same run, as "name: value unit" lines:
#   service_bench      RSS idle / after the git status / after the big
#                      answers, each queue view vs the raw SQL of its query,
#                      the tree with 16 clients, wrk on the light routes vs a
#                      bare server replaying the same bytes;
#   rest_latency_bench the record store's REST lookup by id vs raw SQL plus a
#                      bare server's round trip;
#   git_bench          the baseline commit vs `git add -A && git commit`;
#   library_scan_bench the first library scan's records per second.
#
#   bash bench/all.sh [RECORDS]   (default 100000)
#   BUILD_DIR   the build folder (default: build)
#   GIT_FILES   files of the baseline commit (default 20000)
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${BUILD_DIR:-$here/../build}"
records="${1:-100000}"
status=0
run() {
  local bin="$build/bench/$1"
  shift
  if [ ! -x "$bin" ]; then
    echo "[all] $bin is missing: build first" >&2
    status=1
    return
  fi
  echo "# $(basename "$bin") $*"
  "$bin" "$@" || { echo "[all] $(basename "$bin") failed" >&2; status=1; }
}
run bench_service_bench "$records" 100
run bench_rest_latency_bench "$records" 2000
run bench_git_bench "${GIT_FILES:-20000}" 0
run bench_library_scan_bench "$records"
exit "$status"
