# Helpers for the end-to-end scripts: a private X display with a window
# manager, the stand-in service, and clean-up of exactly what we started.
# Sourced by a script called with <tessaron-local> <source dir> <artefact
# dir>, which then calls e2e_begin.

pids=()
cleanup() {
  local pid i
  # Newest first: the programs end before their display goes.
  local reversed=()
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do reversed+=("${pids[i]}"); done
  for pid in "${reversed[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${reversed[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# The build's origins, as CMake wrote them into the artefact folder: the
# stand-in's is compiled into tessaron-local, so both always agree.
build_origin() { sed -n "s/^$1 //p" "$artefacts/origins" 2>/dev/null || true; }

# e2e_begin <name> <script> <program> <source dir> <artefact dir>: runs the
# script again in a network namespace of its own (a private loopback, so
# every test has the stand-in's port to itself and tests run side by side)
# and a process namespace of its own (the program's process scans see only
# what this test started, not another test's game), inside a private D-Bus
# session, then sets $program, $source_dir,
# $artefacts, a private folder $work, the engine's test flags, and the
# stand-in's $standin_url and $standin_port.
e2e_begin() {
  local name=$1 script=$2
  shift 2
  artefacts=$3
  standin_url=$(build_origin loopback)
  standin_port=${standin_url##*:}
  [[ "$standin_url" =~ ^http://127\.0\.0\.1:[0-9]+$ ]] ||
    fail "$artefacts/origins names no loopback origin http://127.0.0.1:<port> (got '$standin_url')"
  if [ -z "${TESSARON_E2E_NETNS:-}" ]; then
    export TESSARON_E2E_NETNS=1
    local as_root=()
    # A developer who isn't root maps themselves to root in a user namespace.
    [ "$(id -u)" -eq 0 ] || as_root=(--map-root-user)
    exec unshare "${as_root[@]}" --net --pid --fork --kill-child --mount-proc -- bash -c 'ip link set lo up && exec "$@"' e2e bash "$script" "$@"
  fi
  if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] || [ -z "${TESSARON_E2E_INNER:-}" ]; then
    export TESSARON_E2E_INNER=1
    exec dbus-run-session -- bash "$script" "$@"
  fi
  program=$1
  source_dir=$2
  mkdir -p "$artefacts"
  work=$(mktemp -d "$artefacts/$name.XXXXXX")
  # Rich-presence sockets and the like live here: the tests share /tmp, and
  # one test's programs could take every socket name another one needs.
  export XDG_RUNTIME_DIR="$work/run"
  mkdir -m 0700 "$XDG_RUNTIME_DIR"
  export QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu"
  [ "$(id -u)" -ne 0 ] || export QTWEBENGINE_DISABLE_SANDBOX=1
}

# Polls `"$@"` every 100 ms until it succeeds or `limit` seconds pass.
wait_until() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}

# A display of the test's own: Xvfb listens on an abstract socket only,
# which lives in the test's network namespace, so no other test's display
# can answer in its place. It never resets when its last client leaves (a
# reset compiles the keymap again, which can fail under load), and one that
# dies while it starts is started again. $xvfb_size, when set, is its size
# (1600x1000 by default).
start_display() {
  local attempt
  for attempt in 1 2 3; do
    start_xvfb && break
    [ "$attempt" -lt 3 ] || fail "Xvfb did not start: $(tail -5 "$work/xvfb.log")"
  done
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  pids+=($!)
  wait_until 10 xprop -root _NET_SUPPORTING_WM_CHECK >/dev/null 2>&1 || fail "openbox did not start"
}
start_xvfb() {
  local fd_file="$work/display"
  rm -f "$fd_file"
  Xvfb -displayfd 3 -screen 0 "${xvfb_size:-1600x1000}x24" -nolisten tcp -nolisten unix -noreset 3>"$fd_file" >>"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  pids+=($xvfb_pid)
  wait_until 10 xvfb_settled || return 1
  ! process_gone "$xvfb_pid" || return 1
  export DISPLAY=":$(cat "$fd_file")"
}
# The server answers, or it has ended.
xvfb_settled() {
  process_gone "$xvfb_pid" ||
    { [ -s "$work/display" ] && DISPLAY=":$(cat "$work/display")" xprop -root >/dev/null 2>&1; }
}

standin_reports() { curl -fsS --max-time 2 "$standin_url/standin/reports"; }

# Starts the stand-in (extra arguments go to it); its pid in $standin_pid.
start_standin() {
  python3 "$source_dir/tools/standin/server.py" --port "$standin_port" "$@" >>"$work/standin.log" 2>&1 &
  standin_pid=$!
  pids+=($standin_pid)
  wait_until 10 standin_listening || fail "the stand-in did not start: $(tail -3 "$work/standin.log")"
}
# Ours answers: the one that was just started is the one listening.
standin_listening() {
  kill -0 "$standin_pid" 2>/dev/null || fail "the stand-in could not listen: $(tail -3 "$work/standin.log")"
  curl -fs -o /dev/null --max-time 1 "$standin_url/api/ping"
}

stop_standin() {
  kill -TERM "$standin_pid"
  wait "$standin_pid" 2>/dev/null || true
  wait_until 10 port_closed "$standin_port" || fail "the stand-in did not stop"
}
port_closed() { ! curl -fsS -o /dev/null --max-time 1 "http://127.0.0.1:$1/api/ping" 2>/dev/null; }

# Hands the stand-in page one command (JSON), e.g. '{"do":"notify",...}'.
standin_command() {
  curl -fsS --max-time 2 -H 'Content-Type: application/json' -d "$1" "$standin_url/standin/command"
}

# Waits until the page has drawn what it shows now (before a screenshot).
wait_painted() {
  local before
  before=$(count_reports painted)
  standin_command '{"do":"paint"}' || fail "the stand-in took no command"
  wait_until 30 reports_at_least $((before + 1)) painted || fail "the page never drew"
}

# Fields of the stand-in's reports of `kind`, one JSON text a line.
reports_of() {
  standin_reports | python3 -c '
import json, sys
for r in json.load(sys.stdin):
    if r["report"].get("kind") == sys.argv[1]:
        print(json.dumps(r["report"].get("data")))' "$1"
}

# A free TCP port on 127.0.0.1.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Number of stand-in reports of `kind`.
count_reports() {
  standin_reports | python3 -c '
import json, sys
kind = sys.argv[1]
print(sum(1 for r in json.load(sys.stdin) if r["report"].get("kind") == kind))' "$1"
}

visible_windows() { xdotool search --onlyvisible --name "$1" 2>/dev/null | wc -l; }

# Conditions for wait_until, evaluated afresh at every poll.
windows_at_least() { [ "$(visible_windows "$2")" -ge "$1" ]; }
no_window() { [ "$(visible_windows "$1")" -eq 0 ]; }
process_gone() { ! kill -0 "$1" 2>/dev/null || [ "$(ps -o stat= -p "$1" 2>/dev/null | cut -c1)" = Z ]; }
reports_at_least() { [ "$(count_reports "$2" 2>/dev/null || echo 0)" -ge "$1" ]; }

# The notification server and tray host of tests/e2e/desktop_peer.py on the
# session bus; its record in $work/peer.jsonl, its pid in $peer_pid.
start_desktop_peer() {
  /usr/bin/python3 "$source_dir/tests/e2e/desktop_peer.py" "$work/peer.jsonl" >"$work/peer.log" 2>&1 &
  peer_pid=$!
  pids+=($peer_pid)
  wait_until 10 peer_recorded '"event":"ready"' || fail "the desktop peer did not start: $(cat "$work/peer.log")"
}
peer_recorded() { grep -q -- "$1" "$work/peer.jsonl" 2>/dev/null; }

# Nobody holds the pointer: no press is under way and the window manager has
# ended any move or resize of its own, so the next press reaches the page.
pointer_free() {
  python3 -c '
import ctypes, ctypes.util, sys
x = ctypes.CDLL(ctypes.util.find_library("X11"))
x.XOpenDisplay.restype = ctypes.c_void_p
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XGrabPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_uint, ctypes.c_int,
                           ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
x.XUngrabPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XCloseDisplay.argtypes = [ctypes.c_void_p]
d = x.XOpenDisplay(None)
if not d:
    sys.exit(2)
GRAB_MODE_ASYNC, GRAB_SUCCESS = 1, 0
status = x.XGrabPointer(d, x.XDefaultRootWindow(d), 0, 0, GRAB_MODE_ASYNC, GRAB_MODE_ASYNC, 0, 0, 0)
x.XUngrabPointer(d, 0)
x.XCloseDisplay(d)
sys.exit(0 if status == GRAB_SUCCESS else 1)'
}

# "x y width height" of a window, from the window manager's view.
window_geometry() {
  xdotool getwindowgeometry --shell "$1" | python3 -c '
import sys
v = dict(l.strip().split("=", 1) for l in sys.stdin if "=" in l)
print(v["X"], v["Y"], v["WIDTH"], v["HEIGHT"])'
}

# "x y width height" of the pixels of `colour` in a picture; nothing when
# there are none.
colour_box() {
  convert "$1" -fill black -fuzz 2% +opaque "$2" -format '%@' info: 2>/dev/null | python3 -c '
import re, sys
m = re.fullmatch(r"(\d+)x(\d+)\+(\d+)\+(\d+)", sys.stdin.read().strip())
if m and int(m[1]) > 4 and int(m[2]) > 4:
    print(m[3], m[4], m[1], m[2])'
}
