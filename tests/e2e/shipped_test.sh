#!/usr/bin/env bash
# The shipped program, built with the service's real origin, starts, opens
# its window on that origin, shows the offline page when the service can't
# be reached (the test's network namespace has a loopback only, so nothing
# leaves the machine) and ends cleanly on SIGTERM.
# Usage: shipped_test.sh <tessaron> <source dir> <artefact dir>
set -euo pipefail
source "$2/tests/e2e/lib.sh"
e2e_begin shipped "$0" "$@"
shipped_origin=$(build_origin shipped)
[ -n "$shipped_origin" ] || fail "$artefacts/origins names no shipped origin"

start_display
mkdir -p "$work/home" "$work/config" "$work/cache"
HOME="$work/home" XDG_CONFIG_HOME= XDG_CACHE_HOME= TESSARON_CONFIG_DIR="$work/config" \
  TESSARON_CACHE_DIR="$work/cache" TESSARON_INSTANCE_PORT=$(free_port) "$program" >"$work/program.log" 2>&1 &
pid=$!
pids+=($pid)

log_has() { grep -qF -- "$1" "$work/cache/tessaron.log" 2>/dev/null; }
wait_until 60 log_has "tessaron_native: window open, loading $shipped_origin/app" ||
  fail "the program did not open its window on $shipped_origin: $(cat "$work/program.log" "$work/cache/tessaron.log" 2>&1)"
wait_until 60 windows_at_least 1 '^Tessaron$' || fail "no window titled Tessaron was mapped"
win=$(xdotool search --onlyvisible --name '^Tessaron$' | head -1)
retry_box() { import -window "$win" "$work/offline.png" 2>/dev/null && [ -n "$(colour_box "$work/offline.png" '#5865f2')" ]; }
wait_until 60 retry_box || fail "the offline page's retry button never showed"
cp "$work/offline.png" "$artefacts/shipped-offline.png"

kill -TERM "$pid"
wait_until 20 process_gone "$pid" || fail "the program did not end on SIGTERM"
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || fail "the program ended with status $status on SIGTERM: $(tail -5 "$work/program.log")"
[ ! -e "$work/cache/error-reports/running" ] || fail "the program left its running marker behind"
echo "PASS: the shipped program opens on its own origin, shows the offline page, ends cleanly"
