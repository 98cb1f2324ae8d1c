#!/usr/bin/env bash
# A screen share from the app page: the picker opens over the main window,
# lists the screen, and the page gets a live picture from the stream
# service at the picked size. Screenshots of the picker and the result are kept.
# Usage: share_test.sh <tessaron-local> <source dir> <artefact dir>
set -euo pipefail
source "$2/tests/e2e/lib.sh"
source "$2/tests/e2e/share_lib.sh"
e2e_begin share "$0" "$@"

start_display
# A colour that no window shows, as the screen's background: the screen's
# tile in the picker is where its picture shows that colour.
marker='#FF00FF'
convert -size 8x8 "xc:$marker" "$work/background.png"
display -window root "$work/background.png" || true  # it sets the background, then answers 1
screen_marked() {
  import -window root "$work/screen.png" 2>/dev/null &&
    [ "$(convert "$work/screen.png" -format '%[hex:p{0,0}]' info:)" = "${marker#\#}" ] 2>/dev/null
}
wait_until 10 screen_marked || fail "couldn't colour the screen's background"
start_standin
start_app

# The stand-in's "Share screen" button has the focus once the page is drawn.
wait_until 30 reports_at_least 1 painted || fail "the page never drew"
# What only a share needs is not loaded before the first one.
maps_library() { grep -q "/$1" "/proc/$app_pid/maps"; }
for lib in libturbojpeg.so libpulse.so libpipewire-0.3.so; do
  ! maps_library "$lib" || fail "$lib was loaded before any share"
done
xdotool windowactivate --sync "$win" key Return
wait_until 30 windows_at_least 1 '^Screen Share$' || fail "the picker did not open"
picker=$(xdotool search --onlyvisible --name '^Screen Share$' | head -1)
xdotool getwindowgeometry "$picker" | grep -q "Geometry: 732x592" || fail "the picker is not 732x592"

# Once the picker has drawn itself, the keyboard takes it to "Entire
# Screen" (Tab to the chosen tab, then the arrow to the next one).
picker_shot() { import -window "$picker" "$work/picker.png" 2>/dev/null; }
picker_drawn() {
  picker_shot || return 1
  local w
  read -r _ _ w _ < <(colour_box "$work/picker.png" '#313338') && [ "${w:-0}" -ge 700 ]
}
wait_until 30 picker_drawn || fail "the picker never drew itself"
xdotool windowactivate --sync "$picker" key Tab Right
screen_tile_shown() { picker_shot && [ -n "$(colour_box "$work/picker.png" "$marker")" ]; }
wait_until 30 screen_tile_shown || fail "the picker never showed the screen's picture"
cp "$work/picker.png" "$artefacts/share-picker.png"

# A press on the screen's picture picks it.
read -r tx ty tw th < <(colour_box "$work/picker.png" "$marker")
xdotool mousemove --window "$picker" $((tx + tw / 2)) $((ty + th / 2)) click 1
wait_until 30 reports_at_least 1 share || fail "the page never reported the share"
wait_until 10 no_window '^Screen Share$' || fail "the picker stayed open"
standin_reports | python3 -c '
import json, sys
share = [r["report"]["data"] for r in json.load(sys.stdin) if r["report"]["kind"] == "share"][0]
# A 1600 x 1000 screen picked at 720p arrives as 1152 x 720.
want = {"label": "Screen 1", "tracks": 1, "frame": [1152, 720]}
got = {k: share.get(k) for k in want}
if got != want or share["settings"].get("displaySurface") != "monitor":
    sys.exit("unexpected share: %r" % share)
' || fail "the page did not get the screen"
import -window root "$artefacts/share-result.png" || fail "no screenshot"
maps_library libturbojpeg.so || fail "the share's pictures came without the JPEG encoder"
echo "PASS: picker, pick, stream; screenshots in $artefacts/share-*.png"
