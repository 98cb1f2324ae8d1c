#!/usr/bin/env bash
# The whole update cycle against the stand-in's published release: a copy
# run from an AppImage finds the update, downloads and verifies it, shows
# the updater window centred on the main window at a fixed size, counts
# down, installs and ends, and the new file starts with the restart mark
# and no descriptor above 2; a hidden start with the update already
# verified shows the "ready" banner in the loaded page and installs when
# the page asks; a wrong digest installs nothing; a manual-download copy
# shows the "out" banner although the manifest answered before the page
# had loaded.
# The release is served with range requests, and run A resumes it.
# Usage: update_test.sh <tessaron-local> <source dir> <artefact dir>
set -euo pipefail
source "$2/tests/e2e/lib.sh"
e2e_begin update "$0" "$@"

start_display
start_desktop_peer

# The release: a small program of ours that records how it was started.
release="$work/release/Tessaron-3.1.0.AppImage"
mkdir -p "$work/release"
cat >"$release" <<'EOF'
#!/usr/bin/env python3
import json, os
fds = []
for fd in range(3, 1024):
    try:
        os.fstat(fd)
        fds.append(fd)
    except OSError:
        pass
record = {"restarted": os.environ.get("TESSARON_RESTARTED"), "fds": fds}
path = os.environ["UPDATE_TEST_RECORD"]
with open(path + ".tmp", "w") as f:
    json.dump(record, f)
os.rename(path + ".tmp", path)
EOF
chmod 755 "$release"

# The installed AppImage, and the image the runtime would have mounted: the
# folder of the program that runs.
apps="$work/apps"
mkdir -p "$apps"
chmod 755 "$apps"
appimage="$apps/Tessaron.AppImage"
appdir=$(dirname "$(readlink -f "$program")")
put_old_release() { printf '#!/bin/sh\necho old release\n' >"$appimage"; chmod 755 "$appimage"; }

mkdir -p "$work/home" "$work/config"
instance_port=$(free_port)
# start_program <run> <cache> <AppImage: yes|no> [program arguments...]
start_program() {
  local run=$1 cache=$2 kind=$3
  shift 3
  local as_appimage=()
  [ "$kind" = no ] || as_appimage=(APPIMAGE="$appimage" APPDIR="$appdir")
  env HOME="$work/home" XDG_CONFIG_HOME= XDG_CACHE_HOME= TESSARON_CONFIG_DIR="$work/config" \
    TESSARON_CACHE_DIR="$cache" TESSARON_INSTANCE_PORT=$instance_port UPDATE_TEST_RECORD="$work/restarted.$run.json" \
    "${as_appimage[@]}" "$program" "$@" >"$work/program.$run.log" 2>&1 &
  pid=$!
  pids+=($pid)
}
end_of_run() {  # <run>: waits for the program's end; its exit status in $status
  wait_until 30 process_gone "$pid" || fail "run $1 did not end"
  status=0
  wait "$pid" || status=$?
}
# The new file ran with the restart mark and descriptors 0-2 only.
check_restarted() {
  local record="$work/restarted.$1.json"
  wait_until 20 test -s "$record" || fail "run $1: the new release did not start"
  python3 - "$record" <<'EOF' || fail "run $1: the new release started wrongly: $(cat "$record")"
import json, sys
r = json.load(open(sys.argv[1]))
sys.exit(0 if r["restarted"] == "1" and r["fds"] == [] else 1)
EOF
  cmp -s "$appimage" "$release" || fail "run $1: the AppImage was not replaced"
  [ "$(stat -c %a "$appimage")" = 755 ] || fail "run $1: the new AppImage is not executable"
}
file_requests() {
  curl -fsS --max-time 2 "$standin_url/standin/update-requests" | python3 -c '
import json, sys
print(sum(1 for r in json.load(sys.stdin) if r["path"].startswith("/download/linux/")))'
}
updater_window() { xdotool search --onlyvisible --name '^Tessaron Updater$' 2>/dev/null | head -1; }
main_window() { xdotool search --onlyvisible --name '^Tessaron$' 2>/dev/null | head -1; }
# The updater is centred on the main window (to a pixel) and 380 x 470.
updater_centred() {
  local m u
  m=$(main_window) && u=$(updater_window) && [ -n "$m" ] && [ -n "$u" ] || return 1
  read -r mx my mw mh < <(window_geometry "$m")
  read -r ux uy uw uh < <(window_geometry "$u")
  seen_geometry="main $mx $my $mw $mh, updater $ux $uy $uw $uh"
  [ "$uw" -eq 380 ] && [ "$uh" -eq 470 ] || return 1
  local dx=$(((ux + uw / 2) - (mx + mw / 2))) dy=$(((uy + uh / 2) - (my + mh / 2)))
  [ "${dx#-}" -le 1 ] && [ "${dy#-}" -le 1 ]
}
# Asks the page what its update banner shows; true once a report since
# `banner_mark` reports had the parts $1.
banner_mark=0
banner_shows() {
  standin_command '{"do":"banner"}' >/dev/null || return 1
  reports_of banner | tail -n +$((banner_mark + 1)) | grep -qF "\"parts\": $1"
}
loaded_before=0
page_loaded() { reports_at_least $((loaded_before + 1)) loaded; }
next_page() {
  loaded_before=$(count_reports loaded)
  banner_mark=$(reports_of banner | wc -l)
}

start_standin --update-file "$release"

# Run A: an AppImage copy, shown at start, with part of the release left
# by an earlier attempt. The download resumes, the updater window follows it
# and counts down to the install.
put_old_release
mkdir -p "$work/cache.A/updates"
head -c 100 "$release" >"$work/cache.A/updates/Tessaron-3.1.0.AppImage.part"
start_program A "$work/cache.A" yes
wait_until 60 windows_at_least 1 '^Tessaron Updater$' || fail "run A: no updater window ($(tail -5 "$work/program.A.log"))"
seen_geometry=none
wait_until 10 updater_centred || fail "run A: the updater is not centred on the main window: $seen_geometry"
# The page has drawn once its emblem (the light box under the arrow) shows.
updater_drawn() {
  local w
  import -window "$(updater_window)" "$work/updater.png" 2>/dev/null || return 1
  read -r _ _ w _ < <(colour_box "$work/updater.png" '#f2f3f5') && [ "${w:-0}" -ge 20 ]
}
wait_until 30 updater_drawn || fail "run A: the updater page never drew"
import -window root "$artefacts/update-window.png" || fail "no screenshot"
hints=$(xprop -id "$(updater_window)" WM_NORMAL_HINTS)
grep -q 'minimum size: 380 by 470' <<<"$hints" && grep -q 'maximum size: 380 by 470' <<<"$hints" \
  || fail "run A: the updater window can be resized: $hints"
[ "$(file_requests)" -eq 1 ] || fail "run A: the release was fetched $(file_requests) times"
curl -fsS --max-time 2 "$standin_url/standin/update-requests" | grep -qF '"range": "bytes=100-"' \
  || fail "run A: the download did not resume: $(curl -fsS --max-time 2 "$standin_url/standin/update-requests")"
end_of_run A
[ "$status" -eq 0 ] || fail "run A ended with status $status"
check_restarted A
grep -q 'update download' "$work/cache.A/tessaron.log" && fail "run A: $(grep 'update download' "$work/cache.A/tessaron.log")"

# Run B: hidden, with the update already verified in the cache: the
# "ready" banner shows in the loaded page and installs from there.
put_old_release
next_page
start_program B "$work/cache.A" yes --hidden
wait_until 60 page_loaded || fail "run B: the app page never reported"
wait_until 30 banner_shows '["Tessaron 3.1.0 is ready.", "Restart to update", "\u2715"]' \
  || fail "run B: no ready banner in the page: $(reports_of banner | tail -1)"
[ "$(file_requests)" -eq 1 ] || fail "run B: the verified release was fetched again"
[ "$(visible_windows '^Tessaron')" -eq 0 ] || fail "run B: a hidden start showed a window"
standin_command '{"do":"banner","click":true}' >/dev/null
end_of_run B
[ "$status" -eq 0 ] || fail "run B ended with status $status"
check_restarted B

# Run C: the manifest's digest is not the file's: nothing is installed.
stop_standin
start_standin --update-file "$release" --update-wrong-digest
put_old_release
start_program C "$work/cache.C" yes
wait_until 60 grep -q 'WARN  tessaron_native: update download: The downloaded update is damaged and was deleted$' \
  "$work/cache.C/tessaron.log" 2>/dev/null || fail "run C: no damaged download in the log"
grep -q 'echo old release' "$appimage" || fail "run C: the AppImage was changed"
[ -z "$(ls -A "$work/cache.C/updates")" ] || fail "run C: left in the updates folder: $(ls -A "$work/cache.C/updates")"
kill -0 "$pid" 2>/dev/null || fail "run C: the program ended"
kill -TERM "$pid"
end_of_run C
[ ! -e "$work/restarted.C.json" ] || fail "run C: a release started"

# Run D: a copy that is not an AppImage, with the manifest answered before
# the app page has loaded: the page still shows the "out" banner.
stop_standin
start_standin --update-file "$release" --hold-app-until-manifest
next_page
start_program D "$work/cache.D" no
wait_until 60 page_loaded || fail "run D: the app page never reported"
wait_until 30 banner_shows '["Tessaron 3.1.0 is out.", "Download", "\u2715"]' \
  || fail "run D: no out banner in the page: $(reports_of banner | tail -1)"
[ "$(file_requests)" -eq 0 ] || fail "run D: a manual-download copy fetched the release"
kill -TERM "$pid"
end_of_run D
[ ! -e "$work/restarted.D.json" ] || fail "run D: a release started"

echo "PASS: update, install and restart, ready and out banners, wrong digest; screenshot in $artefacts/update-window.png"
