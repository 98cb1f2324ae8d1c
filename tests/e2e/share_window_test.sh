#!/usr/bin/env bash
# A window share with sound: the window of a program that plays a tone
# reaches the page as a live video track and a sound track carrying the
# tone; the share outlives a page that is busy for longer than any send
# takes; closing the window ends the page's track; a page process that dies
# during a share ends the stream at once.
# Usage: share_window_test.sh <tessaron-local> <source dir> <artefact dir>
set -euo pipefail
source "$2/tests/e2e/lib.sh"
source "$2/tests/e2e/share_lib.sh"
e2e_begin share_window "$0" "$@"

start_display
start_standin

# A private sound server for the program and the tone.
pulse_socket="$work/pulse.sock"
HOME="$work" XDG_RUNTIME_DIR="$work" pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit \
  --system=false --use-pid-file=no --disable-shm=yes -L module-null-sink \
  -L "module-native-protocol-unix auth-anonymous=1 socket=$pulse_socket" >"$work/pulse.log" 2>&1 &
pids+=($!)
wait_until 10 test -S "$pulse_socket" || fail "pulseaudio did not start: $(tail -3 "$work/pulse.log")"
export PULSE_SERVER="unix:$pulse_socket"

# Sound already chosen in the picker's settings.
mkdir -p "$work/config"
printf '{"share_audio":true,"share_chosen":true}' >"$work/config/settings.json"
start_app

/usr/bin/python3 "$source_dir/tests/e2e/tone_window.py" "Tone" "$work" >"$work/tone.log" 2>&1 &
tone_pid=$!
pids+=($tone_pid)
wait_until 30 windows_at_least 1 '^Tone$' || fail "the tone window did not open: $(tail -3 "$work/tone.log")"

# The page's "Share screen" button has the focus; the tone window is the
# topmost one that can be shared, so it is the first tile of "Applications".
xdotool windowactivate --sync "$win" key Return
wait_until 30 windows_at_least 1 '^Screen Share$' || fail "the picker did not open"
picker=$(xdotool search --onlyvisible --name '^Screen Share$' | head -1)
sleep 2  # the source lists and thumbnails arrive
import -window root "$artefacts/share-window-picker.png" || fail "no screenshot"
xdotool mousemove --window "$picker" 127 125 click 1
wait_until 30 reports_at_least 1 share || fail "the page never reported the share"
reports_of share | python3 -c '
import json, sys
share = json.loads(sys.stdin.readline())
if share.get("label") != "Tone" or share.get("tracks") != 2 or share["settings"].get("displaySurface") != "window":
    sys.exit("unexpected share: %r" % share)
' || fail "the page did not get the window with sound"

# The tone (amplitude 0.5) comes through; a second of it at least.
wait_until 30 share_live 10 48000 0.3 || fail "no picture or no tone: $(reports_of shareStats | tail -1)"
import -window root "$artefacts/share-window-result.png" || fail "no screenshot"

# Busy for 12 s: the page reads nothing meanwhile, and the share goes on after.
standin_command '{"do":"shareStats"}' >/dev/null
wait_until 10 reports_at_least 2 shareStats || fail "no figures"
before=$(reports_of shareStats | tail -1 | python3 -c 'import json,sys; print(json.loads(sys.stdin.readline())["frames"])')
standin_command '{"do":"busy","ms":12000}' >/dev/null
wait_until 60 reports_at_least 1 busyDone || fail "the page never came back from being busy"
wait_until 30 share_live $((before + 30)) 0 0 || fail "the share did not go on after the busy page: $(reports_of shareStats | tail -1)"
[ "$(count_reports shareEnded)" -eq 0 ] || fail "the share ended while the page was busy"

# The window closes: the page's track ends.
kill -TERM "$tone_pid"
wait_until 30 reports_at_least 1 shareEnded || fail "the track did not end when the window closed"
grep -q "stopped sharing window:" "$work/cache/tessaron.log" || fail "no 'stopped sharing' line in the log"

# A second share, whose page process dies: the stream ends long before a
# stalled send would give up on it.
/usr/bin/python3 "$source_dir/tests/e2e/tone_window.py" "Tone 2" "$work" >"$work/tone2.log" 2>&1 &
pids+=($!)
wait_until 30 windows_at_least 1 '^Tone 2$' || fail "the second tone window did not open"
xdotool windowactivate --sync "$win" key Return
wait_until 30 windows_at_least 1 '^Screen Share$' || fail "the picker did not open again"
picker=$(xdotool search --onlyvisible --name '^Screen Share$' | head -1)
sleep 1  # the source list arrives
xdotool mousemove --window "$picker" 127 125 click 1
wait_until 30 reports_at_least 2 share || fail "the page never reported the second share"
[ "$(reports_of share | tail -1 | python3 -c 'import json,sys; print(json.loads(sys.stdin.readline())["label"])')" = "Tone 2" ] ||
  fail "the second share is not the second window: $(reports_of share | tail -1)"
[ "$(grep -c "stopped sharing window:" "$work/cache/tessaron.log")" -eq 1 ] || fail "the second stream ended early"
renderer=$(page_process)
[ -n "$renderer" ] || fail "no page process found"
kill -KILL "$renderer"
stopped() { [ "$(grep -c "stopped sharing window:" "$work/cache/tessaron.log")" -ge 2 ]; }
wait_until 15 stopped || fail "the stream went on after its page process died"
echo "PASS: window share with sound, a busy page, the window closing, a dying page; screenshots in $artefacts/share-window-*.png"
