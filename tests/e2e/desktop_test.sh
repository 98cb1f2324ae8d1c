#!/usr/bin/env bash
# The program on a desktop with a notification server and a tray host: the
# own title bar moves, maximises and resizes the frameless window, a page
# notification reaches the server and its click comes back to the page,
# links go out to the opener with secrets kept out of the log, and "Quit"
# in the tray menu ends the program cleanly.
# Usage: desktop_test.sh <tessaron-local> <source dir> <artefact dir>
set -euo pipefail
source "$2/tests/e2e/lib.sh"
e2e_begin desktop "$0" "$@"

start_display
start_desktop_peer
start_standin

# The opener records what it is handed and fails, so nothing leaves the
# machine and the failure is logged.
mkdir -p "$work/bin" "$work/home" "$work/config" "$work/cache"
cat >"$work/bin/xdg-open" <<EOF
#!/bin/sh
printf '%s\n' "\$#:\$1" >>"$work/opened"
exit 3
EOF
chmod +x "$work/bin/xdg-open"

HOME="$work/home" XDG_CONFIG_HOME= XDG_CACHE_HOME= PATH="$work/bin:$PATH" \
  TESSARON_CONFIG_DIR="$work/config" TESSARON_CACHE_DIR="$work/cache" TESSARON_INSTANCE_PORT=$(free_port) \
  "$program" >"$work/program.log" 2>&1 &
pid=$!
pids+=($pid)
wait_until 60 reports_at_least 1 loaded || fail "the app page never reported"
wait_until 20 peer_recorded '"event":"tray-registered"' || fail "the tray never registered with the tray host"
grep -q "no tray icon" "$work/cache/tessaron.log" && fail "the program found no tray: $(cat "$work/cache/tessaron.log")"
win=$(xdotool search --onlyvisible --name '^Tessaron$' | head -1)
[ -n "$win" ] || fail "no window titled Tessaron"

# Overlay mode: no frame from the window manager; the page draws the bar.
extents=$(xprop -id "$win" _NET_FRAME_EXTENTS)
case "$extents" in
  *"= 0, 0, 0, 0"* | *"not found"*) ;;
  *) fail "the overlay window has a system frame: $extents" ;;
esac
wait_until 30 reports_at_least 1 bar || fail "the page never saw the title bar measured"
import -window root "$artefacts/titlebar-overlay.png" || fail "no screenshot"

# A point of the bar between its left end and the window buttons, from
# where the page shows them.
read -r bar_x bar_y < <(reports_of bar | tail -1 | python3 -c '
import json, sys
r = json.load(sys.stdin)
left, top, width, height = r["bar"]
end = r["controls"][0] if r["controls"] else left + width
print(round((left + (end - left) / 2) * r["scale"]), round((top + height / 2) * r["scale"]))')

# Pressing and holding: the pointer rocks by a pixel at (dx, dy) from the
# press until the window manager has taken the move or resize (the window
# follows the rocking), and only then goes on at once. How far the window
# goes never hangs on how many polls fit in the time, which load cuts short.
rock=0
rocked_at() {  # dx dy; true once the window is no longer as it was pressed
  rock=$((1 - rock))
  xdotool mousemove $((press_x + $1 + rock)) $((press_y + $2 + rock))
  [ "$(window_geometry "$win")" != "$pressed_geometry" ]
}
press_at() {  # x y
  press_x=$1 press_y=$2 rock=0
  pressed_geometry=$(window_geometry "$win")
  xdotool mousemove "$press_x" "$press_y" mousedown 1
}

# A press on the bar and a move drag the window: past the drag distance it
# is the window manager's move.
read -r x0 y0 w0 h0 < <(window_geometry "$win")
press_at $((x0 + bar_x)) $((y0 + bar_y))
wait_until 60 rocked_at 12 8 || fail "the bar never started a move: $(window_geometry "$win") from $x0 $y0"
xdotool mousemove $((press_x + 100)) $((press_y + 70))
moved() { read -r x y _ _ < <(window_geometry "$win"); [ $((x - x0)) -ge 60 ] && [ $((y - y0)) -ge 40 ]; }
wait_until 20 moved || fail "the bar did not move the window: $(window_geometry "$win") from $x0 $y0"
xdotool mouseup 1

# A double press on the bar maximises, a second one restores.
read -r x1 y1 w1 h1 < <(window_geometry "$win")
maximised() { read -r _ _ w h < <(window_geometry "$win"); [ "$w" -ge 1590 ] && [ "$h" -ge 990 ]; }
restored() { read -r _ _ w h < <(window_geometry "$win"); [ "$w" -eq "$w1" ] && [ "$h" -eq "$h1" ]; }
page_size_is() { reports_of resized | tail -1 | grep -qx "\[$1, $2\]"; }
wait_until 10 pointer_free || fail "the window manager kept the pointer after the move"
xdotool mousemove $((x1 + bar_x)) $((y1 + bar_y)) click --repeat 2 --delay 80 1
wait_until 10 maximised || fail "a double press on the bar did not maximise: $(window_geometry "$win")"
read -r _ _ wm hm < <(window_geometry "$win")
wait_until 10 page_size_is "$wm" "$hm" || fail "the page never drew at the maximised size: $(reports_of resized | tail -1)"
import -window root "$artefacts/titlebar-maximised.png" || fail "no screenshot"
read -r xm ym _ _ < <(window_geometry "$win")
wait_until 10 pointer_free || fail "the pointer stayed held after the double press"
xdotool mousemove $((xm + bar_x)) $((ym + bar_y)) click --repeat 2 --delay 80 1
wait_until 10 restored || fail "a second double press did not restore: $(window_geometry "$win")"

# A press at the right edge resizes.
read -r x2 y2 w2 h2 < <(window_geometry "$win")
wait_until 10 pointer_free || fail "the pointer stayed held after the double press"
press_at $((x2 + w2 - 2)) $((y2 + h2 / 2))
wait_until 60 rocked_at 0 0 || fail "the right edge never started a resize: $(window_geometry "$win") from $w2"
xdotool mousemove $((press_x + 60)) "$press_y"
wider() { read -r _ _ w _ < <(window_geometry "$win"); [ $((w - w2)) -ge 50 ]; }
wait_until 20 wider || fail "the right edge did not resize the window: $(window_geometry "$win") from $w2"
xdotool mouseup 1

# A page notification reaches the server as the program's, and its click
# comes back to the page's Notification object.
standin_command '{"do":"notify","title":"Ping <b>1</b>","body":"From the e2e & page"}'
wait_until 20 peer_recorded '"event":"notify"' || fail "no notification reached the server"
grep '"event":"notify"' "$work/peer.jsonl" | python3 -c '
import json, sys
n = json.loads(sys.stdin.readline())
want = {"app": "Tessaron", "summary": "Ping <b>1</b>", "body": "From the e2e & page", "actions": ["default", ""]}
got = {k: n[k] for k in want}
if got != want:
    sys.exit("unexpected notification: %r" % got)' || fail "the notification is not the page's"
xdotool windowminimize "$win"
wait_until 10 no_window '^Tessaron$' || fail "the window did not minimise"
kill -USR1 "$peer_pid"
wait_until 20 reports_at_least 1 notificationClick || fail "the click did not reach the page"
[ "$(reports_of notificationClick)" = '{"title": "Ping <b>1</b>"}' ] || fail "the click came back for another notification"
wait_until 10 windows_at_least 1 '^Tessaron$' || fail "a notification click did not bring the window up"

# An outside link goes to the opener as one argument; its failure is
# logged with the secret taken out.
standin_command '{"do":"post","message":{"type":"open","url":"https://example.com/a b?token=e2e-SECRET-417"}}'
wait_until 20 test -s "$work/opened" || fail "the link never reached the opener"
[ "$(cat "$work/opened")" = "1:https://example.com/a%20b?token=e2e-SECRET-417" ] || fail "the opener got: $(cat "$work/opened")"
log_has_open() { grep -q "couldn't open" "$work/cache/tessaron.log"; }
wait_until 10 log_has_open || fail "the opener's failure was not logged"
grep -rq "e2e-SECRET-417" "$work/cache" && fail "a secret reached the log or a report: $(grep -r e2e-SECRET-417 "$work/cache")"
grep -q "token=\[redacted\]" "$work/cache/tessaron.log" || fail "the logged link lost more than its secret"

# "Quit Tessaron" in the tray menu ends the program cleanly.
kill -USR2 "$peer_pid"
wait_until 20 peer_recorded '"event":"menu-' || fail "the tray host never reached the menu"
peer_recorded '"event":"menu-clicked"' || fail "the tray menu: $(grep menu- "$work/peer.jsonl")"
wait_until 20 process_gone "$pid" || fail "Quit in the tray did not end the program"
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || fail "the program ended with status $status after Quit"
[ ! -e "$work/cache/error-reports/running" ] || fail "Quit left the running marker behind"
python3 -c '
import json, sys
s = json.load(open(sys.argv[1]))
if s.get("window") is None:
    sys.exit("no window geometry saved: %r" % s)' "$work/config/settings.json" || fail "Quit saved no settings"

echo "PASS: title bar drag, maximise and resize; notification and click; opener and redaction; tray Quit"
