#!/usr/bin/env bash
# One profile through several runs: the log and the running marker of a
# run, a clean end on SIGTERM, a crash line for a fatal signal after the
# web engine has started, the report of an unclean end at the next start,
# the offline page while the service is away and the app once it is back,
# and the system frame of the native title bar.
# Usage: lifecycle_test.sh <tessaron-local> <source dir> <artefact dir>
set -euo pipefail
source "$2/tests/e2e/lib.sh"
e2e_begin lifecycle "$0" "$@"

start_display
start_desktop_peer
# Uploads are refused, so the report files stay for us to read.
standin_args=(--app-errors-status 503)
start_standin "${standin_args[@]}"

cache="$work/cache"
reports="$cache/error-reports"
mkdir -p "$work/home" "$work/config" "$cache"
# A umask that lets the group write: the folders that the program and its
# engine make must still pass the check of the next start.
umask 002
instance_port=$(free_port)
run=0
start_program() {
  run=$((run + 1))
  HOME="$work/home" XDG_CONFIG_HOME= XDG_CACHE_HOME= TESSARON_CONFIG_DIR="$work/config" \
    TESSARON_CACHE_DIR="$cache" TESSARON_INSTANCE_PORT=$instance_port "$program" >"$work/program.$run.log" 2>&1 &
  pid=$!
  pids+=($pid)
}
end_status() {  # waits for the program's end; its exit status in $status
  wait_until 20 process_gone "$pid" || fail "run $run did not end"
  status=0
  wait "$pid" || status=$?
}
marker_is_ours() { grep -qx "pid=$pid" "$reports/running" 2>/dev/null; }
# Report files whose message is exactly $1.
reports_with_message() {
  python3 -c '
import glob, json, os, sys
n = 0
for path in glob.glob(os.path.join(sys.argv[1], "*.json")):
    try:
        n += json.load(open(path)).get("message") == sys.argv[2]
    except ValueError:
        pass
print(n)' "$reports" "$1"
}
has_report() { [ "$(reports_with_message "$1")" -ge 1 ]; }
main_window() { xdotool search --onlyvisible --name '^Tessaron$' | head -1; }

# Run 1: the log and the marker while running; SIGTERM acts as Quit.
start_program
wait_until 60 reports_at_least 1 loaded || fail "run 1: the app page never reported"
marker_is_ours || fail "run 1: no running marker of this process: $(cat "$reports/running" 2>&1)"
start_line="INFO  tessaron_native: window open, loading $standin_url/app"
grep -Eq "^[0-9T:-]+Z ${start_line//./\\.}\$" "$cache/tessaron.log" \
  || fail "run 1: the log has no start line: $(cat "$cache/tessaron.log")"
[ "$(stat -c %a "$cache/tessaron.log")" = 600 ] || fail "run 1: the log can be read by others"
if grep -Ev '^[0-9T:-]+Z (ERROR|WARN |INFO |DEBUG|TRACE) tessaron_' "$cache/tessaron.log"; then
  fail "run 1: the log holds records that are not the program's own"
fi
kill -TERM "$pid"
end_status
[ "$status" -eq 0 ] || fail "run 1 ended with status $status on SIGTERM"
[ ! -e "$reports/running" ] || fail "run 1 left its running marker behind"

# Run 2: a clean previous end is no crash; a fatal signal after the web
# engine's start is caught by our filter.
start_program
wait_until 60 reports_at_least 2 loaded || fail "run 2: the app page never reported"
wait_until 10 marker_is_ours || fail "run 2: no running marker"
[ "$(reports_with_message "Tessaron closed unexpectedly")" -eq 0 ] || fail "a clean end was reported as a crash"
kill -SEGV "$pid"
end_status
[ "$status" -eq $((128 + 11)) ] || fail "run 2 ended with status $status, not by SIGSEGV"
crash_line=$(head -1 "$reports/last-crash.txt" 2>/dev/null || true)
[[ "$crash_line" =~ ^signal\ 11\ \(SIGSEGV\)\ in\ [^\ ]+\ at\ \+0x[0-9a-f]+$ ]] \
  || fail "run 2: not our crash line: '$crash_line' ($(cat "$work/program.$run.log"))"
grep -qx "thread: main" "$reports/last-crash.txt" || fail "run 2: the crash line names no thread"
marker_is_ours || fail "run 2: the crash removed the running marker"

# Run 3, with the service away: the crash is reported, and the offline
# page shows until the service answers again and "Try again now" is pressed.
stop_standin
start_program
wait_until 30 has_report "Tessaron closed unexpectedly: $crash_line" \
  || fail "run 3: the crash was not reported: $(cat "$reports"/*.json 2>&1)"
[ ! -e "$reports/last-crash.txt" ] || fail "run 3: last-crash.txt was kept after the report"
wait_until 60 windows_at_least 1 '^Tessaron$' || fail "run 3: no window"
win=$(main_window)
retry_box() { import -window "$win" "$work/offline.png" 2>/dev/null && [ -n "$(colour_box "$work/offline.png" '#5865f2')" ]; }
wait_until 30 retry_box || fail "run 3: the offline page's retry button never showed"
# The countdown's line changes what the page shows within its first second.
cp "$work/offline.png" "$work/offline-first.png"
offline_counts_down() {
  import -window "$win" "$work/offline-now.png" 2>/dev/null &&
    [ "$(compare -metric AE "$work/offline-first.png" "$work/offline-now.png" null: 2>&1)" != 0 ]
}
wait_until 30 offline_counts_down || fail "run 3: the offline page never counted down"
import -window root "$artefacts/offline.png" || fail "no screenshot"
start_standin "${standin_args[@]}"
import -window "$win" "$work/offline.png"
read -r bx by bw bh < <(colour_box "$work/offline.png" '#5865f2')
read -r wx wy _ _ < <(window_geometry "$win")
xdotool mousemove $((wx + bx + bw / 2)) $((wy + by + bh / 2)) click 1
wait_until 30 reports_at_least 1 loaded || fail "run 3: the app did not come back after the retry"
standin_reports | python3 -c '
import json, sys
pages = [r["report"]["page"] for r in json.load(sys.stdin) if r["report"]["kind"] == "loaded"]
sys.exit(0 if pages == ["/app"] else "loaded pages: %r" % pages)' || fail "run 3: the start URL was not loaded again"
kill -KILL "$pid"
end_status

# Run 4, with the native title bar: the killed run is reported without a
# crash line, and the window manager draws the frame.
python3 -c '
import json, sys
path = sys.argv[1]
s = json.load(open(path))
s["native_title_bar"] = True
json.dump(s, open(path, "w"))' "$work/config/settings.json"
start_program
wait_until 30 has_report "Tessaron closed unexpectedly" || fail "run 4: the killed run was not reported"
# A refused upload keeps its file and ends the pass, so the oldest crash
# report is the one offered.
uploaded() {
  curl -fsS --max-time 2 "$standin_url/standin/app-errors" |
    grep -qF '"level": "crash", "message": "Tessaron closed unexpectedly: signal 11 (SIGSEGV)'
}
wait_until 30 uploaded || fail "run 4: the crash report was never offered to the service"
wait_until 60 reports_at_least 2 loaded || fail "run 4: the app page never reported"
win=$(main_window)
system_frame() { [[ "$(xprop -id "$win" _NET_FRAME_EXTENTS 2>/dev/null)" =~ =\ [1-9] ]]; }
wait_until 10 system_frame || fail "run 4: the native title bar has no system frame"
wait_until 30 reports_at_least 2 painted || fail "run 4: the page never drew"
import -window root "$artefacts/titlebar-native.png" || fail "no screenshot"
kill -TERM "$pid"
end_status
[ "$status" -eq 0 ] || fail "run 4 ended with status $status on SIGTERM"
[ ! -e "$reports/running" ] || fail "run 4 left its running marker behind"

echo "PASS: log and marker, SIGTERM, crash line, unclean-exit reports, offline page and retry, native frame"
