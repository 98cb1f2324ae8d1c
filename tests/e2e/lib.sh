# Helpers for the end-to-end scripts: a private X display with a window
# manager, the stand-in service, and clean-up of exactly what we started.
# Sourced; expects $work (a private folder) to be set.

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

# Polls `"$@"` every 100 ms until it succeeds or `limit` seconds pass.
wait_until() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}

start_display() {
  local fd_file="$work/display"
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$fd_file" >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  wait_until 10 test -s "$fd_file" || fail "Xvfb did not start"
  export DISPLAY=":$(cat "$fd_file")"
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  pids+=($!)
  wait_until 10 xprop -root _NET_SUPPORTING_WM_CHECK >/dev/null 2>&1 || fail "openbox did not start"
}

standin_reports() { curl -fsS --max-time 2 "http://127.0.0.1:47613/standin/reports"; }

start_standin() {
  if curl -fsS -o /dev/null --max-time 1 http://127.0.0.1:47613/api/ping 2>/dev/null; then
    fail "something already listens on 127.0.0.1:47613 (a stand-in from scripts/run?)"
  fi
  python3 "$source_dir/tools/standin/server.py" --port 47613 >"$work/standin.log" 2>&1 &
  pids+=($!)
  wait_until 10 curl -fs -o /dev/null --max-time 1 http://127.0.0.1:47613/api/ping || fail "the stand-in did not start"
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
