#!/usr/bin/env bash
# Two monitors of different scales side by side on one display: the updater
# and the screen-share picker open at their size and centred on the main
# window whichever monitor is the primary one, and when the main window's
# monitor goes away the main window (maximised or not) and both helpers come
# whole onto the one that is left. Screenshots are kept.
# Usage: screens_test.sh <tessaron-local> <source dir> <artefact dir>
set -euo pipefail
source "$2/tests/e2e/lib.sh"
e2e_begin screens "$0" "$@"

# Monitor A (the primary, 1600 x 1000) on the left, B (2400 x 1400) on its
# right.
xvfb_size=4000x1400 start_display
add_b() { xrandr --setmonitor B 2400/635x1400/370+1600+0 none; }
xrandr --setmonitor '*A' 1600/423x1000/265+0+0 screen
add_b
[ "$(xrandr --listmonitors | head -1)" = "Monitors: 2" ] || fail "two monitors were not set: $(xrandr --listmonitors)"
start_desktop_peer
start_standin

main_window() { xdotool search --onlyvisible --name '^Tessaron$' 2>/dev/null | head -1; }
updater_window() { xdotool search --onlyvisible --name '^Tessaron Updater$' 2>/dev/null | head -1; }
picker_window() { xdotool search --onlyvisible --name '^Screen Share$' 2>/dev/null | head -1; }
# Halves away from zero, as the program rounds logical sizes.
scaled() { python3 -c 'import math, sys; v = float(sys.argv[1]) * float(sys.argv[2]); print(int(math.floor(v + 0.5)))' "$1" "$2"; }
near() { local d=$(($1 - $2)); [ "${d#-}" -le 2 ]; }

# The updater: 380 x 470 logical pixels at the main window's scale $s,
# centred on the main window.
updater_fits() {
  local m u
  m=$(main_window) && u=$(updater_window) && [ -n "$m" ] && [ -n "$u" ] || return 1
  read -r mx my mw mh < <(window_geometry "$m")
  read -r ux uy uw uh < <(window_geometry "$u")
  seen="main $mx $my $mw $mh, updater $ux $uy $uw $uh"
  [ "$uw" -eq "$(scaled 380 "$s")" ] && [ "$uh" -eq "$(scaled 470 "$s")" ] &&
    near $((ux + uw / 2)) $((mx + mw / 2)) && near $((uy + uh / 2)) $((my + mh / 2))
}
# The picker: 24 logical pixels inside the main window's client area, at
# most 732 x 592 and at least 360 x 320, centred on it.
picker_fits() {
  local m p
  m=$(main_window) && p=$(picker_window) && [ -n "$m" ] && [ -n "$p" ] || return 1
  read -r mx my mw mh < <(window_geometry "$m")
  read -r px py pw ph < <(window_geometry "$p")
  seen="main $mx $my $mw $mh, picker $px $py $pw $ph"
  local margin width height
  margin=$(scaled 48 "$s")
  width=$((mw - margin)) height=$((mh - margin))
  [ "$width" -le "$(scaled 732 "$s")" ] || width=$(scaled 732 "$s")
  [ "$height" -le "$(scaled 592 "$s")" ] || height=$(scaled 592 "$s")
  [ "$width" -ge "$(scaled 360 "$s")" ] || width=$(scaled 360 "$s")
  [ "$height" -ge "$(scaled 320 "$s")" ] || height=$(scaled 320 "$s")
  [ "$pw" -eq "$width" ] && [ "$ph" -eq "$height" ] && near $((px + pw / 2)) $((mx + mw / 2)) &&
    near $((py + ph / 2)) $((my + mh / 2))
}
# The window lies whole on monitor A.
on_a() {
  local x y w h
  read -r x y w h < <(window_geometry "$1")
  seen="$x $y $w $h"
  [ "$x" -ge 0 ] && [ "$y" -ge 0 ] && [ $((x + w)) -le 1600 ] && [ $((y + h)) -le 1000 ]
}
maximised() { xprop -id "$1" _NET_WM_STATE | grep -q _NET_WM_STATE_MAXIMIZED_VERT; }

run=0
# run_case <name> <scale factors> <main window's scale> <settings JSON>
run_case() {
  run=$((run + 1))
  name=$1 s=$3
  local dir="$work/$run-$name"
  mkdir -p "$dir/config" "$dir/cache"
  printf '%s\n' "$4" >"$dir/config/settings.json"
  # New windows open where the pointer is: it rests on the other monitor.
  xdotool mousemove 400 300
  QT_SCREEN_SCALE_FACTORS="$2" TESSARON_CONFIG_DIR="$dir/config" TESSARON_CACHE_DIR="$dir/cache" \
    TESSARON_INSTANCE_PORT=$(free_port) "$program" >"$dir/program.log" 2>&1 &
  pid=$!
  pids+=($pid)
  wait_until 60 reports_at_least "$run" loaded || fail "$name: the app page never reported"
  win=$(main_window)
  [ -n "$win" ] || fail "$name: no main window"

  # The tray's "Check for updates…" opens the updater (the stand-in has
  # no update: it stays on its failure).
  kill -WINCH "$peer_pid"
  seen=none
  wait_until 20 updater_fits || fail "$name: the updater doesn't fit the main window: $seen"
  # The stand-in's "Share screen" button has the focus.
  xdotool windowactivate --sync "$win" key Return
  wait_until 30 picker_fits || fail "$name: the picker doesn't fit the main window: $seen"
  wait_painted
  import -window root "$artefacts/screens-$name.png" || fail "no screenshot"
}
# Removes monitor B, with the program's windows on it.
lose_b() {
  xrandr --delmonitor B
  wait_until 20 on_a "$win" || fail "$name: the main window is not whole on the monitor left: $seen"
  wait_until 20 on_a "$(picker_window)" || fail "$name: the picker is not whole on the monitor left: $seen"
  wait_until 20 on_a "$(updater_window)" || fail "$name: the updater is not whole on the monitor left: $seen"
  wait_painted
  import -window root "$artefacts/screens-$name-after-loss.png" || fail "no screenshot"
}
end_case() {
  kill -TERM "$pid"
  wait_until 20 process_gone "$pid" || fail "$name: the program did not end"
  xrandr --listmonitors | grep -q ' B ' || add_b
}

# (A window of the smallest size doesn't fit a 1600 x 1000 monitor at scale
# 2, so this one stays with both monitors.)
run_case primary-2-main-1 "A=2;B=1" 1 '{"window":[1900,100,1000,600]}'
end_case
run_case primary-1-main-2 "A=1;B=2" 2 '{"window":[1650,50,940,560]}'
lose_b
end_case
run_case maximised-on-b "A=1;B=1" 1 '{"window":[1800,100,1000,600],"maximized":true}'
wait_until 10 maximised "$win" || fail "$name: not maximised"
xrandr --delmonitor B
on_a_whole() { read -r x y w h < <(window_geometry "$win"); seen="$x $y $w $h"; [ "$x" -eq 0 ] && [ "$w" -eq 1600 ]; }
wait_until 20 on_a_whole || fail "$name: the maximised window did not fill the monitor left: $seen"
maximised "$win" || fail "$name: no longer maximised"
wait_painted
import -window root "$artefacts/screens-$name-after-loss.png" || fail "no screenshot"
end_case

echo "PASS: helper windows at mixed scales, a monitor that goes away"
