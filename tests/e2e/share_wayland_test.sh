#!/usr/bin/env bash
# A screen share on a Wayland desktop: the program runs on the desktop's
# Xwayland, the picker offers the desktop's own chooser in place of X11's
# screens, and the page gets a live picture of what the compositor shows
# (its background and a Wayland window) through the portal and PipeWire.
# Then the portal goes: the next picker lists what X11 can.
# Usage: share_wayland_test.sh <tessaron-local> <source dir> <artefact dir> <shim>
set -euo pipefail
source "$2/tests/e2e/lib.sh"
source "$2/tests/e2e/share_lib.sh"
source "$2/tests/e2e/wayland_lib.sh"
shim=$4
e2e_begin share_wayland "$0" "$@"

start_wayland_desktop "$shim"
grim "$artefacts/share-wayland-desktop.png" || true
start_standin
start_app TESSARON_LOG=debug
wait_until 30 grep -q "screen-cast portal version 4: screens yes, windows no" "$work/cache/tessaron.log" ||
  fail "the program didn't find the portal: $(tail -5 "$work/cache/tessaron.log")"

# No window manager on this display: the keyboard goes where xdotool puts
# the focus. The stand-in's "Share screen" button has it once drawn.
wait_until 30 reports_at_least 1 painted || fail "the page never drew"
xdotool windowfocus --sync "$win" key Return
wait_until 30 windows_at_least 1 '^Screen Share$' || fail "the picker did not open"
picker=$(xdotool search --onlyvisible --name '^Screen Share$' | head -1)
# Windows of this display reach no screen, so no picture of them can be
# taken: the picker's page is up once its first list was made for it.
lists_made() { [ "$(grep -c ' capture sources in ' "$work/cache/tessaron.log")" -ge 2 ]; }
wait_until 30 lists_made || fail "the picker's page never asked for its lists"
# "Entire Screen" (Tab to the chosen tab, the arrow to the next), where the
# desktop's tile is the only one.
xdotool windowfocus --sync "$picker" key Tab Right
# Past the close button to the tile, which a press picks.
xdotool key Tab Tab Return
wait_until 30 reports_at_least 1 share || fail "the page never reported the share: $(tail -5 "$work/cache/tessaron.log")"
wait_until 10 no_window '^Screen Share$' || fail "the picker stayed open"
standin_reports | python3 -c '
import json, sys
share = [r["report"]["data"] for r in json.load(sys.stdin) if r["report"]["kind"] == "share"][0]
# The 640 x 480 output at the asked 720p keeps its size (never enlarged).
if "error" in share or share.get("frame") != [640, 480] or share["settings"].get("displaySurface") != "monitor":
    sys.exit("unexpected share: %r" % share)
' || fail "the page did not get the compositor's screen"

# Its pixels: the window's colour at the top left, the background elsewhere;
# and it stays live.
pixels_shown() {
  standin_command '{"do":"sharePixels","points":[[0.1,0.1],[0.4,0.4],[0.8,0.2],[0.3,0.9],[0.9,0.9]]}' >/dev/null
  reports_of sharePixels | tail -1 | python3 -c '
import json, sys
got = json.loads(sys.stdin.readline() or "{}")
want = [sys.argv[1]] * 2 + [sys.argv[2]] * 3
def near(a, b):
    return all(abs(int(a[i:i + 2], 16) - int(b[i:i + 2], 16)) <= 12 for i in (0, 2, 4))
ok = got.get("size") == [640, 480] and all(near(a, b) for a, b in zip(got.get("colours", []), want))
sys.exit(0 if ok else 1)' "$wl_window_colour" "$wl_background"
}
wait_until 20 pixels_shown || fail "the share doesn't show the compositor: $(reports_of sharePixels | tail -1)"
wait_until 20 share_live 30 0 0 || fail "the share is not live: $(reports_of shareStats | tail -1)"
grim "$artefacts/share-wayland-screen.png" || true
# What the page got, beside what the compositor shows.
standin_command '{"do":"sharePixels","points":[],"image":true}' >/dev/null
page_picture() {
  reports_of sharePixels | tail -1 | python3 -c '
import base64, json, sys
image = json.loads(sys.stdin.readline() or "{}").get("image")
if not image:
    sys.exit(1)
open(sys.argv[1], "wb").write(base64.b64decode(image.split(",", 1)[1]))' "$artefacts/share-wayland-page.png"
}
wait_until 10 page_picture || fail "the page gave no picture of its share"

# The first picture's delay after the portal's Start answered (logged figure, not a check).
start_at=$(sed -n 's/.*screen-cast portal: Start answered at \([0-9]*\).*/\1/p' "$work/cache/tessaron.log" | head -1)
first_at=$(reports_of share | head -1 | python3 -c 'import json, sys; print(json.load(sys.stdin)["firstFrameAt"])')
[ -z "$start_at" ] || echo "first picture in the page $((first_at - start_at)) ms after Start answered"
echo "PASS: the desktop's chooser, the compositor's pixels, live; screenshots in $artefacts/share-wayland-*.png"
