#!/usr/bin/env bash
# A game shows its activity through a public rich-presence client library:
# the program takes the first free socket of a private runtime folder, the
# page gets the sanitised activity on "activity", and gets it cleared when
# the game quits. Exit 77 (skipped) without node or the library.
# Usage: rich_presence_test.sh <tessaron-local> <source dir> <artefact dir>
set -euo pipefail
peers="$2/tests/peers"
if ! command -v node >/dev/null 2>&1 || [ ! -d "$peers/node_modules/@xhayper/discord-rpc" ]; then
  echo "SKIP: node or the rich-presence client library (npm ci in tests/peers) is missing"
  exit 77
fi
source "$2/tests/e2e/lib.sh"
e2e_begin rich-presence "$0" "$@"

start_display
start_standin

# The program and the game look in the same private runtime folder; a
# stale socket left by an ended server is taken over.
python3 -c 'import socket, sys; s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1])' "$XDG_RUNTIME_DIR/discord-ipc-0"

mkdir -p "$work/config" "$work/cache"
TESSARON_CONFIG_DIR="$work/config" TESSARON_CACHE_DIR="$work/cache" TESSARON_INSTANCE_PORT=$(free_port) \
  "$program" >"$work/program.log" 2>&1 &
pids+=($!)
program_pid=$!
wait_until 60 reports_at_least 1 loaded || fail "the app page never reported"
grep -rqF "Rich Presence on $XDG_RUNTIME_DIR/discord-ipc-0" "$work/program.log" "$work/cache" ||
  fail "start-up did not log the socket it took"

(cd "$peers" && node rich_presence_peer.mjs 12345678901234567) >"$work/peer.log" 2>&1 || fail "the peer failed: $(cat "$work/peer.log")"
grep -q '"step":"closed"' "$work/peer.log" || fail "the peer did not finish: $(cat "$work/peer.log")"

shown_then_cleared() {
  standin_reports | python3 -c '
import json, sys
got = [r["report"]["data"] for r in json.load(sys.stdin) if r["report"]["kind"] == "activity"]
shown = [m for m in got if m["activity"] and m["activity"].get("details") == "Ranked"]
if not shown:
    sys.exit(1)
m = shown[0]
want = {"application_id": "12345678901234567", "assets": {"large_image": "map"}, "buttons": ["Watch"],
        "details": "Ranked", "flags": 0, "metadata": {"button_urls": ["https://example.test/"]},
        "party": {"id": "party-1", "size": [2, 5]}, "state": "In a match",
        "timestamps": {"start": 1700000000000}, "type": 0}
if m["activity"] != want or m["pid"] != 4242 or not m["socketId"].startswith("rpc-"):
    sys.exit("unexpected activity: %r" % m)
after = got[got.index(m) + 1:]
if {"activity": None, "pid": 4242, "socketId": m["socketId"]} not in after:
    sys.exit(1)
'
}
wait_until 30 shown_then_cleared || fail "the page did not get the activity and its clearing: $(standin_reports)"
import -window root "$artefacts/rich-presence.png" || fail "no screenshot"

kill -0 "$program_pid" || fail "the program died"
echo "PASS: activity shown and cleared through the client library; screenshot in $artefacts/rich-presence.png"
