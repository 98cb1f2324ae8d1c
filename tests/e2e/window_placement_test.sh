#!/usr/bin/env bash
# Saved window geometry as the window manager shows it: a saved maximised
# window opens maximised (both title-bar modes) and stays so at the next
# quit; saved sizes and positions are kept on the screen; the program is
# still running 10 s after each start.
# Usage: window_placement_test.sh <tessaron-local> <source dir> <artefact dir>
set -euo pipefail
source "$2/tests/e2e/lib.sh"
e2e_begin placement "$0" "$@"

start_display  # one screen of 1600 x 1000
start_standin

run=0
# run_case <name> <settings JSON>: starts the program on a fresh profile with
# those settings; its pid in $pid, its window in $win.
run_case() {
  run=$((run + 1))
  name=$1
  dir="$work/$run-$name"
  mkdir -p "$dir/config" "$dir/cache"
  printf '%s\n' "$2" >"$dir/config/settings.json"
  started=$SECONDS
  TESSARON_CONFIG_DIR="$dir/config" TESSARON_CACHE_DIR="$dir/cache" TESSARON_ALLOW_MULTIPLE=1 \
    TESSARON_INSTANCE_PORT=$(free_port) "$program" >"$dir/program.log" 2>&1 &
  pid=$!
  pids+=($pid)
  wait_until 60 window_of_pid || fail "$name: no window was mapped ($(tail -3 "$dir/program.log"))"
  win=$(xdotool search --onlyvisible --pid "$pid" | head -1)
}
window_of_pid() { [ -n "$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null)" ]; }
maximised() { xprop -id "$win" _NET_WM_STATE | grep -q _NET_WM_STATE_MAXIMIZED_VERT && xprop -id "$win" _NET_WM_STATE | grep -q _NET_WM_STATE_MAXIMIZED_HORZ; }
# The window lies inside the screen, frame included (xwininfo: xdotool
# counts a frame's offset twice).
on_screen() {
  local info x y w h left=0 right=0 top=0 bottom=0
  info=$(xwininfo -id "$win")
  x=$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$info")
  y=$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$info")
  w=$(sed -n 's/.*Width: *//p' <<<"$info")
  h=$(sed -n 's/.*Height: *//p' <<<"$info")
  [[ "$(xprop -id "$win" _NET_FRAME_EXTENTS 2>/dev/null)" =~ =\ ([0-9]+),\ ([0-9]+),\ ([0-9]+),\ ([0-9]+) ]] &&
    left=${BASH_REMATCH[1]} right=${BASH_REMATCH[2]} top=${BASH_REMATCH[3]} bottom=${BASH_REMATCH[4]}
  [ $((x - left)) -ge 0 ] && [ $((y - top)) -ge 0 ] && [ $((x + w + right)) -le 1600 ] && [ $((y + h + bottom)) -le 1000 ]
}
has_size() { [ "$(window_geometry "$win" | cut -d' ' -f3-)" = "$*" ]; }
# Still running 10 s after the start, then ended by SIGTERM (the tray's Quit).
alive_then_quit() {
  local left=$((started + 10 - SECONDS))
  [ "$left" -le 0 ] || sleep "$left"
  kill -0 "$pid" 2>/dev/null || fail "$name: the program died ($(tail -3 "$dir/program.log"))"
  kill -TERM "$pid"
  wait_until 20 process_gone "$pid" || fail "$name: the program did not end on SIGTERM"
  local status=0
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "$name: ended with status $status"
}
saved() { python3 -c 'import json, sys; print(json.dumps(json.load(open(sys.argv[1]))[sys.argv[2]]))' "$dir/config/settings.json" "$1"; }

# Overlay and native title bar; and a hidden start, which shows the window
# later (here at loop start: there is no tray host).
for extra in '"native_title_bar":false' '"native_title_bar":true' '"start_minimized":true'; do
  run_case "maximised-${extra//[^a-z_]/}" '{"window":[100,100,1000,600],"maximized":true,'"$extra"'}'
  wait_until 10 maximised || fail "$name: not maximised: $(xprop -id "$win" _NET_WM_STATE)"
  if [ "$run" -eq 1 ]; then
    wait_until 60 reports_at_least 1 loaded || fail "$name: the app page never reported"
    wait_painted
    import -window root "$artefacts/maximised.png"
  fi
  alive_then_quit
  [ "$(saved maximized)" = true ] || fail "$name: the quit saved maximized $(saved maximized)"
  [ "$(saved window)" = "[100.0, 100.0, 1000.0, 600.0]" ] || fail "$name: the restore size changed: $(saved window)"
done

# The table: settings, then what the window must look like.
while IFS='|' read -r name settings check; do
  run_case "$name" "$settings"
  wait_until 10 $check || fail "$name: '$check' does not hold: $(window_geometry "$win") $(xprop -id "$win" _NET_FRAME_EXTENTS)"
  wait_until 10 on_screen || fail "$name: off the screen: $(window_geometry "$win") $(xprop -id "$win" _NET_FRAME_EXTENTS)"
  maximised && fail "$name: maximised without being asked"
  alive_then_quit
done <<'TABLE'
larger-than-screen|{"window":[0,0,3000,2000]}|has_size 1600 1000
huge|{"window":[0,0,60000,60000]}|has_size 1600 1000
far-off-screen|{"window":[5000,5000,1000,600]}|has_size 1000 600
half-off-the-right|{"window":[1200,300,1000,600]}|has_size 1000 600
below-the-minimum|{"window":[100,100,800,400]}|has_size 940 560
native-larger-than-screen|{"window":[0,0,3000,2000],"native_title_bar":true}|on_screen
TABLE

echo "PASS: maximised restored and kept, sizes and positions kept on the screen"
