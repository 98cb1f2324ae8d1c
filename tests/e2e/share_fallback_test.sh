#!/usr/bin/env bash
# With our picker on, a share whose stream the page can't open (the app's
# content-security policy keeps it from the local stream socket) falls back
# to the web view's own capture: the page's request still resolves, with a
# live track of the whole X screen.
# Usage: share_fallback_test.sh <tessaron-local> <source dir> <artefact dir>
set -euo pipefail
source "$2/tests/e2e/lib.sh"
source "$2/tests/e2e/share_lib.sh"
e2e_begin share_fallback "$0" "$@"

start_display
start_standin --csp "connect-src 'self'"
start_app

# "Entire Screen", then its first tile, until the picker takes the pick
# (its tiles come with the first source list).
pick_screen() {
  xdotool mousemove --window "$picker" 207 27 click 1 mousemove --window "$picker" 127 125 click 1 2>/dev/null || true
  wait_until 1 no_window '^Screen Share$'
}

# The stand-in's "Share screen" button has the focus.
xdotool windowactivate --sync "$win" key Return
wait_until 30 windows_at_least 1 '^Screen Share$' || fail "the picker did not open"
picker=$(xdotool search --onlyvisible --name '^Screen Share$' | head -1)
wait_until 30 pick_screen || fail "the picker did not take the pick"
wait_until 30 reports_at_least 1 share || fail "the page never reported the share"
grep -q "screen share through the app failed" "$work/cache/tessaron.log" ||
  fail "the share did not fall back: $(tail -5 "$work/cache/tessaron.log")"
whole_screen_shared || fail "the page did not get the whole screen"

wait_until 30 share_live 10 0 0 || fail "the screen track is not live: $(reports_of shareStats | tail -1)"
import -window root "$artefacts/share-fallback.png" || fail "no screenshot"
echo "PASS: a share that can't open its stream falls back to the web view's capture; screenshot in $artefacts/share-fallback.png"
