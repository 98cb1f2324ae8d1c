#!/usr/bin/env bash
# The program opens its window with the app page, the page gets the
# bridge, a hidden start maps nothing, and a screenshot is kept.
# Usage: window_test.sh <tessaron-local> <source dir> <artefact dir>
set -euo pipefail
program=$1
source_dir=$2
artefacts=$3
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] || [ -z "${TESSARON_E2E_INNER:-}" ]; then
  export TESSARON_E2E_INNER=1
  exec dbus-run-session -- bash "$0" "$@"
fi
mkdir -p "$artefacts"
work=$(mktemp -d "$artefacts/run.XXXXXX")
source "$source_dir/tests/e2e/lib.sh"
export QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu"
[ "$(id -u)" -ne 0 ] || export QTWEBENGINE_DISABLE_SANDBOX=1

start_display
start_standin

# One instance with private folders and instance port.
instance_port=$(free_port)
start_program() {  # name, extra args...
  local name=$1; shift
  mkdir -p "$work/$name/config" "$work/$name/cache"
  TESSARON_CONFIG_DIR="$work/$name/config" TESSARON_CACHE_DIR="$work/$name/cache" \
    TESSARON_INSTANCE_PORT=${port_override:-$instance_port} "$program" "$@" >"$work/$name.log" 2>&1 &
  pids+=($!)
  last_pid=$!
}

start_program first
first_pid=$last_pid
wait_until 60 windows_at_least 1 '^Tessaron$' || fail "no window titled Tessaron was mapped"
wait_until 60 reports_at_least 1 loaded || fail "the app page never reported"
standin_reports | python3 -c '
import json, sys
loaded = [r["report"] for r in json.load(sys.stdin) if r["report"]["kind"] == "loaded"][0]
want = {"isDesktop": True, "version": "3.0.0", "platform": "linux"}
if loaded["data"]["desktop"] != want or loaded["page"] != "/app":
    sys.exit("unexpected page report: %r" % loaded)
' || fail "the page did not see the desktop bridge"
wait_until 30 reports_at_least 1 streamerTools || fail "onStreamerTools never called its listener"

# Window attributes as the window manager sees them.
win=$(xdotool search --onlyvisible --name '^Tessaron$' | head -1)
geometry=$(xdotool getwindowgeometry "$win")
echo "$geometry" | grep -q "Geometry: 1280x800" || fail "the window is not 1280x800: $geometry"

sleep 1  # let the page paint before the picture
import -window root "$artefacts/screenshot.png" || fail "no screenshot"

# A hidden start of another instance maps no window of its own.
port_override=$(free_port) TESSARON_ALLOW_MULTIPLE=1 start_program hidden --hidden
wait_until 60 reports_at_least 2 loaded || fail "the hidden instance's page never reported"
[ "$(visible_windows '^Tessaron$')" -eq 1 ] || fail "a hidden start mapped a window"

kill -0 "$first_pid" || fail "the first instance died"
echo "PASS: window, page, hidden start; screenshot in $artefacts/screenshot.png"
