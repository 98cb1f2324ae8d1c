#!/usr/bin/env bash
# The program opens its window with the app page, the page gets the
# bridge, a second start hands over, a hidden start shows itself only
# without a tray host, and a screenshot is kept.
# Usage: window_test.sh <tessaron-local> <source dir> <artefact dir>
set -euo pipefail
source "$2/tests/e2e/lib.sh"
e2e_begin run "$0" "$@"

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
# The program's own 256 px icon (it is set just after the window maps).
icon_size() { xprop -id "$win" -notype -f _NET_WM_ICON 32c ' $0x$1' _NET_WM_ICON 2>/dev/null; }
has_icon() { [ "$(icon_size)" = "_NET_WM_ICON 256x256" ]; }
wait_until 10 has_icon || fail "the window has no 256 px icon: $(icon_size)"

wait_until 30 reports_at_least 1 painted || fail "the page never drew"
import -window root "$artefacts/screenshot.png" || fail "no screenshot"

# The page's messages reach the native side: tools:replay makes it send
# the streamer-tools value again, so the listener runs a second time.
wait_until 30 reports_at_least 2 streamerTools || fail "no answer to the page's tools:replay"

# A second start with the same instance port hands over and ends, and the
# first window comes forward again.
xdotool windowminimize "$win"
wait_until 10 no_window '^Tessaron$' || fail "the window did not minimise"
start_program second
second_pid=$last_pid
wait_until 10 process_gone "$second_pid" || fail "the second start did not end"
wait "$second_pid" || fail "the second start failed"
wait_until 10 windows_at_least 1 '^Tessaron$' || fail "the first window did not come forward"
[ "$(count_reports loaded)" -eq 1 ] || fail "the second start loaded a page"

# A hidden start of another instance has no tray host to go to on this
# desktop, so it must show itself.
port_override=$(free_port) TESSARON_ALLOW_MULTIPLE=1 start_program hidden --hidden
hidden_log_has() { grep -q -- "$1" "$work/hidden/cache/tessaron.log" 2>/dev/null; }
wait_until 60 hidden_log_has "no tray icon:" || fail "the hidden instance found a tray where there is no tray host"
wait_until 60 windows_at_least 2 '^Tessaron$' || fail "a hidden start without a tray stayed hidden"
wait_until 60 reports_at_least 2 loaded || fail "the hidden instance's page never reported"

# With a tray host a hidden start stays hidden: once its tray is up and its
# page has loaded (long after it chose whether to show), no window of its
# own has been mapped.
start_desktop_peer
port_override=$(free_port) TESSARON_ALLOW_MULTIPLE=1 start_program tray-hidden --hidden
wait_until 60 peer_recorded '"event":"tray-registered"' || fail "the hidden instance's tray never registered"
wait_until 60 reports_at_least 3 loaded || fail "the hidden instance with a tray never loaded its page"
[ "$(visible_windows '^Tessaron$')" -eq 2 ] || fail "a hidden start with a tray mapped a window"

kill -0 "$first_pid" || fail "the first instance died"
echo "PASS: window, page, second start, hidden start; screenshot in $artefacts/screenshot.png"
