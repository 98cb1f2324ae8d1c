#!/usr/bin/env bash
# The picker on a Wayland session, seen on an X display: with the desktop's
# portal on the bus it offers a tile for the desktop's own chooser in each
# tab; a dialog the person cancels rejects the page's request as a closed
# picker does, and the picker opens again after it. Without the portal the
# picker lists what X11 sees, after one log line. Screenshots are kept.
# Usage: share_portal_test.sh <tessaron-local> <source dir> <artefact dir>
set -euo pipefail
source "$2/tests/e2e/lib.sh"
source "$2/tests/e2e/share_lib.sh"
source "$2/tests/e2e/wayland_lib.sh"
e2e_begin share_portal "$0" "$@"

start_display
start_private_bus
# A colour that no window shows, as the screen's background: X11's screen
# tile shows it.
marker='#FF00FF'
convert -size 8x8 "xc:$marker" "$work/background.png"
display -window root "$work/background.png" || true  # it sets the background, then answers 1
start_standin
/usr/bin/python3 "$source_dir/tests/e2e/portal_peer.py" "$work/portal.jsonl" >"$work/portal.log" 2>&1 &
portal_pid=$!
pids+=($portal_pid)
portal_recorded() { grep -q -- "$1" "$work/portal.jsonl" 2>/dev/null; }
wait_until 10 portal_recorded '"event":"ready"' || fail "the portal peer did not start: $(cat "$work/portal.log")"
# Wayland as the program sees it; its display stays this X one.
wayland=(XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY=wayland-e2e)
start_app "${wayland[@]}"
log="$work/cache/tessaron.log"
wait_until 30 grep -q "screen-cast portal version 4: screens yes, windows yes" "$log" ||
  fail "the program didn't find the portal: $(tail -5 "$log")"

wait_until 30 reports_at_least 1 painted || fail "the page never drew"
picker_shot() { import -window "$picker" "$work/picker.png" 2>/dev/null; }
picker_drawn() {
  picker_shot || return 1
  local w
  read -r _ _ w _ < <(colour_box "$work/picker.png" '#313338') && [ "${w:-0}" -ge 700 ]
}
# open_picker: the page asks for a share and the picker has drawn itself.
open_picker() {
  xdotool windowactivate --sync "$win" key Return
  wait_until 30 windows_at_least 1 '^Screen Share$' || fail "the picker did not open"
  picker=$(xdotool search --onlyvisible --name '^Screen Share$' | head -1)
  wait_until 30 picker_drawn || fail "the picker never drew itself"
}
open_picker
sleep 1  # the windows' list and its thumbnails
picker_shot && cp "$work/picker.png" "$artefacts/share-portal-applications.png"
xdotool windowactivate --sync "$picker" key Tab Right
sleep 0.5
picker_shot && cp "$work/picker.png" "$artefacts/share-portal-screen.png"
# X11's screen isn't offered: the desktop's tile is alone there.
[ -z "$(colour_box "$work/picker.png" "$marker")" ] || fail "the picker offers XWayland's screen"

# The desktop's tile opens its dialog, which the person cancels.
xdotool key Tab Tab Return
wait_until 30 reports_at_least 1 share || fail "the page never heard of its share"
wait_until 10 no_window '^Screen Share$' || fail "the picker stayed open"
reports_of share | head -1 | grep -q '"error": "NotAllowedError"' ||
  fail "a cancelled dialog didn't reject as a closed picker: $(reports_of share | head -1)"
grep -q '"event":"SelectSources","types":1' "$work/portal.jsonl" || fail "the dialog asked for no screen"
wait_until 10 portal_recorded '"event":"close"' || fail "the cancelled dialog's session stayed open"

# The picker serves the next request.
open_picker
xdotool key Escape
wait_until 30 reports_at_least 2 share || fail "the closed picker's request never ended"
wait_until 10 no_window '^Screen Share$' || fail "the picker stayed open"

# Without a portal: one line, and X11's screen is offered as before.
kill -TERM "$app_pid"
wait_until 30 process_gone "$app_pid" || fail "the program did not end"
kill -TERM "$portal_pid"
wait_until 10 process_gone "$portal_pid" || fail "the portal peer did not end"
rm -f "$log"
painted=$(count_reports painted)
start_app "${wayland[@]}"
wait_until 30 grep -q "screen share: no desktop portal (" "$log" || fail "no line about the missing portal"
[ "$(grep -c "screen share: " "$log")" -eq 1 ] || fail "more than one line: $(grep "screen share: " "$log")"
wait_until 30 reports_at_least $((painted + 1)) painted || fail "the page never drew"
open_picker
xdotool windowactivate --sync "$picker" key Tab Right
screen_tile_shown() { picker_shot && [ -n "$(colour_box "$work/picker.png" "$marker")" ]; }
wait_until 30 screen_tile_shown || fail "without a portal the picker doesn't list X11's screen"
cp "$work/picker.png" "$artefacts/share-portal-none.png"
echo "PASS: the desktop's tiles, a cancelled dialog, no portal; screenshots in $artefacts/share-portal-*.png"
