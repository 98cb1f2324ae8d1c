#!/usr/bin/env bash
# The installed program as the desktop starts it: the stand-in build
# installed (component "local") into a private prefix that is the XDG
# data folder, its entry the handler of tessaron: links. xdg-open of a
# link with no program running starts one on that page; a second link
# brings the running window forward and loads its page there; the window's
# class is the entry's. The tray's start at login then writes an entry
# that starts this installed copy hidden.
# Usage: deep_link_test.sh <tessaron-local> <source dir> <artefact dir> <build dir> <cmake>
set -euo pipefail
source "$2/tests/e2e/lib.sh"
e2e_begin deep_link "$0" "$@"
build_dir=$4
cmake_command=$5

start_display
start_desktop_peer
start_standin

prefix="$work/prefix"
"$cmake_command" --install "$build_dir" --component local --prefix "$prefix" >"$work/install.log" 2>&1 \
  || fail "the install step failed: $(tail -5 "$work/install.log")"
installed="$prefix/bin/tessaron-local"
entry="$prefix/share/applications/tessaron-local.desktop"
desktop-file-validate "$entry" || fail "the installed entry does not validate"

# A private desktop: data, config and home of our own, no desktop
# environment (xdg-open's own generic path) and no browser to fall back on.
mkdir -p "$work/home" "$work/xdg-config" "$work/config" "$work/cache"
export HOME="$work/home" XDG_DATA_HOME="$prefix/share" XDG_CONFIG_HOME="$work/xdg-config"
export TESSARON_CONFIG_DIR="$work/config" TESSARON_CACHE_DIR="$work/cache" TESSARON_INSTANCE_PORT=$(free_port)
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION GNOME_DESKTOP_SESSION_ID BROWSER

# The install step registered the handler; the user's choice keeps it.
handler() { xdg-mime query default x-scheme-handler/tessaron; }
[ "$(handler)" = tessaron-local.desktop ] || fail "the install did not register the handler: '$(handler)'"
xdg-mime default tessaron-local.desktop x-scheme-handler/tessaron
[ "$(handler)" = tessaron-local.desktop ] || fail "xdg-mime default did not keep the handler: '$(handler)'"

children_of() { ps -o pid= --ppid "$1" | tr -d ' ' || true; }
# Processes of the installed program (its web engine helpers run another file).
installed_pids() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$installed" ] && echo "${p#/proc/}"
  done
  return 0
}
installed_running() { [ -n "$(installed_pids)" ]; }
loaded_pages() {
  standin_reports | python3 -c '
import json, sys
print(" ".join(r["report"]["page"] for r in json.load(sys.stdin) if r["report"]["kind"] == "loaded"))'
}
main_window() { xdotool search --onlyvisible --name '^Tessaron$' | head -1; }

# No program running: xdg-open starts the installed one on the link's page
# (xdg-open waits for what it started).
xdg-open "tessaron://channels/some/where" >"$work/open.1.log" 2>&1 &
opener=$!
pids+=($opener)
# xdg-open runs helpers of its own first: wait for the child that is the program.
started_installed() {
  local child
  for child in $(children_of "$opener"); do
    [ "$(readlink "/proc/$child/exe" 2>/dev/null)" = "$installed" ] && pid=$child && return 0
  done
  return 1
}
wait_until 30 started_installed || fail "xdg-open did not start $installed: $(cat "$work/open.1.log")"
pids+=($pid)
wait_until 60 reports_at_least 1 loaded || fail "the linked page never reported"
[ "$(loaded_pages)" = "/channels/some/where" ] || fail "the first start loaded: $(loaded_pages)"
grep -qF "loading $standin_url/channels/some/where" "$work/cache/tessaron.log" \
  || fail "the log names another first page: $(cat "$work/cache/tessaron.log")"
wait_until 30 windows_at_least 1 '^Tessaron$' || fail "no window"
win=$(main_window)
# The window's class is the entry's StartupWMClass; its instance the entry's name.
wm_class=$(xprop -id "$win" WM_CLASS)
[ "$wm_class" = 'WM_CLASS(STRING) = "tessaron-local", "Tessaron"' ] || fail "the window's class: $wm_class"
grep -qx 'StartupWMClass=Tessaron' "$entry" || fail "the entry's StartupWMClass is not the window's class"

# Program running, window minimised: a second link is handed over; the new
# process ends, the window comes forward and loads the page.
xdotool windowminimize "$win"
wait_until 10 no_window '^Tessaron$' || fail "the window did not minimise"
xdg-open "tessaron://channels/@me/42" >"$work/open.2.log" 2>&1 &
opener2=$!
pids+=($opener2)
if ! wait_until 20 process_gone "$opener2"; then
  for child in $(children_of "$opener2"); do kill -KILL "$child"; done
  fail "the second start did not hand over and end"
fi
wait "$opener2" || fail "xdg-open failed on the running program: $(cat "$work/open.2.log")"
wait_until 10 windows_at_least 1 '^Tessaron$' || fail "the window did not come forward"
wait_until 60 reports_at_least 2 loaded || fail "the handed-over page never reported"
[ "$(loaded_pages)" = "/channels/some/where /channels/@me/42" ] || fail "pages loaded: $(loaded_pages)"
[ "$(installed_pids)" = "$pid" ] || fail "not one program: $(installed_pids)"
wait_painted
import -window root "$artefacts/deep-link.png" || fail "no screenshot"

# Start at login from the tray: the entry names this installed copy and
# starts it hidden.
wait_until 20 peer_recorded '"event":"tray-registered"' || fail "the tray never registered"
kill -HUP "$peer_pid"
autostart="$XDG_CONFIG_HOME/autostart/tessaron-native.desktop"
wait_until 10 test -f "$autostart" || fail "no startup entry: $(grep menu- "$work/peer.jsonl")"
desktop-file-validate "$autostart" || fail "the startup entry does not validate"
kill -TERM "$pid"
wait_until 20 process_gone "$pid" || fail "the program did not end on SIGTERM"
# As the session starts it at login (GLib's launcher, as desktops use).
gio launch "$autostart" >"$work/launch.log" 2>&1 || fail "gio launch failed: $(cat "$work/launch.log")"
wait_until 30 installed_running || fail "the startup entry started nothing: $(cat "$autostart")"
pid=$(installed_pids)
pids+=($pid)
wait_until 60 reports_at_least 3 loaded || fail "the start at login loaded no page"
tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q -- ' --hidden ' || fail "started without --hidden: $(tr '\0' ' ' <"/proc/$pid/cmdline")"
# Its tray is up and its page loaded: long after it chose whether to show.
trays_registered() { [ "$(grep -c '"event":"tray-registered"' "$work/peer.jsonl")" -ge 2 ]; }
wait_until 20 trays_registered || fail "the start at login's tray never registered"
[ "$(visible_windows '^Tessaron$')" -eq 0 ] || fail "the start at login mapped a window"

echo "PASS: installed entry handles tessaron: links, start on a link, hand-over, window class, start at login"
