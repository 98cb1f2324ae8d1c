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
start_standin
start_app

# The stand-in's "Share screen" button has the focus.
sleep 1
xdotool windowactivate --sync "$win" key Return
wait_until 30 windows_at_least 1 '^Screen Share$' || fail "the picker did not open"
picker=$(xdotool search --onlyvisible --name '^Screen Share$' | head -1)
xdotool getwindowgeometry "$picker" | grep -q "Geometry: 732x592" || fail "the picker is not 732x592"
sleep 2  # the source lists and thumbnails arrive
import -window root "$artefacts/share-picker.png" || fail "no screenshot"

# "Entire Screen", then its first tile.
xdotool mousemove --window "$picker" 207 27 click 1
sleep 1
xdotool mousemove --window "$picker" 127 125 click 1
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
sleep 1
import -window root "$artefacts/share-result.png" || fail "no screenshot"
echo "PASS: picker, pick, stream; screenshots in $artefacts/share-*.png"
