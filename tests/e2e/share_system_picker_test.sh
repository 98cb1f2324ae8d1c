#!/usr/bin/env bash
# With the own picker off (TESSARON_SYSTEM_PICKER=1) a screen share from the
# app page goes through the web view's own capture: no picker window opens
# and the page's request resolves with a live track of the whole X screen.
# Usage: share_system_picker_test.sh <tessaron-local> <source dir> <artefact dir>
set -euo pipefail
source "$2/tests/e2e/lib.sh"
source "$2/tests/e2e/share_lib.sh"
e2e_begin share_system_picker "$0" "$@"

start_display
start_standin
start_app TESSARON_SYSTEM_PICKER=1

# The stand-in's "Share screen" button has the focus.
xdotool windowactivate --sync "$win" key Return
wait_until 30 reports_at_least 1 share || fail "the page never reported the share"
no_window '^Screen Share$' || fail "the own picker opened"
whole_screen_shared || fail "the page did not get the whole screen"

wait_until 30 share_live 10 0 0 || fail "the screen track is not live: $(reports_of shareStats | tail -1)"
import -window root "$artefacts/share-system-picker.png" || fail "no screenshot"
echo "PASS: the web view's own capture shares the screen; screenshot in $artefacts/share-system-picker.png"
