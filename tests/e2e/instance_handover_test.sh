#!/usr/bin/env bash
# A second launch hands its deep link to the running instance, which opens
# the linked page; behind idle peers on the instance port, and with a link
# too long for the instance line, the launch still hands over and ends.
# Usage: instance_handover_test.sh <tessaron-local> <source dir> <artefact dir>
set -euo pipefail
source "$2/tests/e2e/lib.sh"
e2e_begin instance-handover "$0" "$@"

start_display
start_standin

instance_port=$(free_port)
launch() {  # name, args...: one start on the shared profile; its pid in $last_pid
  local name=$1; shift
  TESSARON_CONFIG_DIR="$work/config" TESSARON_CACHE_DIR="$work/cache" TESSARON_INSTANCE_PORT=$instance_port \
    "$program" "$@" >"$work/$name.log" 2>&1 &
  last_pid=$!
  pids+=($last_pid)
}
# A launch that must hand over: it ends by itself, with status 0.
handed_over() {
  local name=$1; shift
  launch "$name" "$@"
  wait_until 10 process_gone "$last_pid" || fail "$name: the launch did not end (a second instance?)"
  wait "$last_pid" || fail "$name: the launch failed: $(tail -3 "$work/$name.log")"
}
loaded_pages() {
  standin_reports | python3 -c '
import json, sys
print(" ".join(r["report"]["page"] for r in json.load(sys.stdin) if r["report"]["kind"] == "loaded"))'
}
page_loaded() { [[ " $(loaded_pages) " == *" $1 "* ]]; }

mkdir -p "$work/config" "$work/cache"
launch first
first_pid=$last_pid
wait_until 60 reports_at_least 1 loaded || fail "the first instance's page never reported"

# Peers of the same user that connect and never speak.
python3 -c '
import socket, sys, time
held = [socket.create_connection(("127.0.0.1", int(sys.argv[1]))) for _ in range(3)]
print("held", flush=True)
time.sleep(120)' "$instance_port" >"$work/idle.log" 2>&1 &
pids+=($!)
wait_until 10 grep -q held "$work/idle.log" || fail "the idle peers did not connect"

handed_over link tessaron://channels/123/456
wait_until 30 page_loaded /channels/123/456 || fail "the linked page was not opened: $(loaded_pages)"

long_link="tessaron://channels/123/$(printf '7%.0s' $(seq 6000))"
handed_over long-link "$long_link"
kill -0 "$first_pid" || fail "the first instance died"
[ "$(xdotool search --onlyvisible --name '^Tessaron' 2>/dev/null | wc -l)" -eq 1 ] || fail "more than one window"
[ "$(count_reports loaded)" -eq 2 ] || fail "pages loaded: $(loaded_pages)"
echo "PASS: deep link handed over and opened, behind idle peers and with an over-long link"
