#!/usr/bin/env bash
# Start-up of tessaron-local under Xvfb against the stand-in: the median
# time from process start to the app page's first report, and the PSS of
# the whole process tree a few seconds later.
# Usage: bench/startup.sh [runs] (default 5); needs a built tree in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
program=${TESSARON_BUILD_DIR:-build}/shell/tessaron-local
[ -x "$program" ] || { echo "build tessaron-local first" >&2; exit 1; }
if [ -z "${TESSARON_E2E_INNER:-}" ]; then
  export TESSARON_E2E_INNER=1
  exec dbus-run-session -- bash "$0" "$@"
fi
work=$(mktemp -d)
source_dir=$PWD
source tests/e2e/lib.sh
export QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu"
[ "$(id -u)" -ne 0 ] || export QTWEBENGINE_DISABLE_SANDBOX=1
start_display
start_standin

# PSS in KiB of a process and all its descendants.
tree_pss() {
  local all=("$1") queue=("$1") next child
  while [ ${#queue[@]} -gt 0 ]; do
    next=("${queue[@]}"); queue=()
    for p in "${next[@]}"; do
      for child in $(cat /proc/"$p"/task/*/children 2>/dev/null); do all+=("$child"); queue+=("$child"); done
    done
  done
  local total=0 v
  for p in "${all[@]}"; do
    v=$(awk '/^Pss:/ {print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}

times=(); pss=()
for i in $(seq "$runs"); do
  mkdir -p "$work/$i/config" "$work/$i/cache"
  before=$(count_reports loaded)
  start=$(date +%s.%N)
  TESSARON_CONFIG_DIR="$work/$i/config" TESSARON_CACHE_DIR="$work/$i/cache" TESSARON_ALLOW_MULTIPLE=1 \
    TESSARON_INSTANCE_PORT=$(free_port) "$program" >"$work/$i.log" 2>&1 &
  pid=$!
  wait_until 60 reports_at_least $((before + 1)) loaded || fail "run $i: the page never reported"
  arrived=$(standin_reports | python3 -c 'import json,sys; print([r["at"] for r in json.load(sys.stdin) if r["report"]["kind"]=="loaded"][-1])')
  times+=("$(python3 -c "print(round(($arrived - $start) * 1000))")")
  sleep 3
  pss+=("$(tree_pss "$pid")")
  kill -TERM "$pid"; sleep 1; kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
echo "runs: $runs"
echo "start to first page message, ms: ${times[*]} (median $(median "${times[@]}"))"
echo "process tree PSS after 3 s, MiB: $(for v in "${pss[@]}"; do printf '%s ' $((v / 1024)); done)(median $(( $(median "${pss[@]}") / 1024 )))"
