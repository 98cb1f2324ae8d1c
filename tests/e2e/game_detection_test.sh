#!/usr/bin/env bash
# Game detection seen from the page: a program started under a name from
# the stand-in's detectable list shows as the game's activity; when it
# ends (and its parent has not reaped it) the activity is cleared within
# 16 s; a streaming program running shows in the page's streaming list and
# leaves it when it ends.
# Usage: game_detection_test.sh <tessaron-local> <source dir> <artefact dir> <idle program>
set -euo pipefail
idle_program=$4
source "$2/tests/e2e/lib.sh"
e2e_begin game-detection "$0" "$@"

start_display
start_standin

mkdir -p "$work/config" "$work/cache" "$work/games" "$work/tools"
TESSARON_CONFIG_DIR="$work/config" TESSARON_CACHE_DIR="$work/cache" TESSARON_INSTANCE_PORT=$(free_port) \
  "$program" >"$work/program.log" 2>&1 &
pids+=($!)
program_pid=$!
wait_until 60 reports_at_least 1 loaded || fail "the app page never reported"

# Checks the page's reports with Python code on `reports`, the stand-in's
# records of one kind in order, and `got`, their data; the code exits 1
# while its condition does not hold yet.
reports_hold() {  # kind, python code
  standin_reports | python3 -c '
import json, os, sys
reports = [r for r in json.load(sys.stdin) if r["report"]["kind"] == sys.argv[1]]
got = [r["report"]["data"] for r in reports]
exec(sys.argv[2])' "$1" "$2"
}

# The game runs under its listed path, from a parent that never reaps it:
# once the game ends it stays in the process table as a zombie until the
# parent goes, with a name that the list still matches.
game="$work/games/standin/demo64.exe"
mkdir -p "$work/games/standin"
cp "$idle_program" "$game"
started_ms=$(date +%s%3N)
python3 -c '
import os, signal, sys
pid = os.posix_spawn(sys.argv[1], [sys.argv[1]], dict(os.environ),
                     file_actions=[(os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0)])
print(pid, flush=True)
while True:
    signal.pause()' "$game" >"$work/game.pid" &
pids+=($!)
wait_until 10 test -s "$work/game.pid" || fail "the game did not start"
game_pid=$(cat "$work/game.pid")
pids+=("$game_pid")
export game_pid started_ms

game_shown='
key = "game-1000000000000000002"
shown = [m for m in got if m["socketId"] == key and m["activity"]]
if not shown:
    sys.exit(1)
m = shown[0]
start = m["activity"]["timestamps"]["start"]
want = {"activity": {"application_id": "1000000000000000002", "name": "Standin Windows Game",
                     "timestamps": {"start": start}, "type": 0},
        "pid": int(os.environ["game_pid"]), "socketId": key}
if m != want or not int(os.environ["started_ms"]) - 1000 <= start:
    sys.exit("unexpected game activity: %r" % m)
'
wait_until 30 reports_hold activity "$game_shown" || fail "the page did not get the game's activity: $(standin_reports)"
wait_painted
import -window root "$artefacts/game-detection.png" || fail "no screenshot"

killed_at=$(date +%s.%N)
kill -KILL "$game_pid"
game_is_zombie() { [ "$(ps -o stat= -p "$game_pid" 2>/dev/null | cut -c1)" = Z ]; }
wait_until 5 game_is_zombie || fail "the ended game is not left unreaped"
# The second scan that misses the game clears it: 8 to 16 s after its end,
# plus the scan's own time and the way to the page (given 1 s here).
export killed_at
game_cleared='
key = "game-1000000000000000002"
shown = [i for i, m in enumerate(got) if m["socketId"] == key and m["activity"]]
gone = {"activity": None, "pid": int(os.environ["game_pid"]), "socketId": key}
after = [i for i in range(shown[0] + 1, len(got)) if got[i] == gone] if shown else []
if not after:
    sys.exit(1)
print("%.1f" % (reports[after[0]]["at"] - float(os.environ["killed_at"])))
'
wait_until 25 reports_hold activity "$game_cleared" >"$work/cleared_after" ||
  fail "the page got no clearing after the game's end: $(standin_reports)"
cleared_after=$(cat "$work/cleared_after")
python3 -c 'import sys; sys.exit(float(sys.argv[1]) > 17.0)' "$cleared_after" ||
  fail "the page got the clearing ${cleared_after} s after the game's end, not within 16 s"

# A streaming program: its name is in the list while it runs, and gone after.
streamer="$work/tools/meld studio"
cp "$idle_program" "$streamer"
"$streamer" </dev/null >/dev/null 2>&1 &
streamer_pid=$!
pids+=($streamer_pid)
streaming_listed='
listed = [i for i, d in enumerate(got) if "Meld Studio" in d["value"]["names"]]
if not listed:
    sys.exit(1)
v = got[listed[0]]["value"]
if v["count"] != len(v["names"]) or v["names"] != sorted(v["names"]):
    sys.exit("unexpected streaming list: %r" % v)
if os.environ.get("want_dropped") and not any("Meld Studio" not in d["value"]["names"] for d in got[listed[0] + 1:]):
    sys.exit(1)
'
wait_until 30 reports_hold streamerTools "$streaming_listed" ||
  fail "the page's streaming list never named the program: $(reports_of streamerTools)"
kill -KILL "$streamer_pid"
export want_dropped=1
wait_until 30 reports_hold streamerTools "$streaming_listed" ||
  fail "the page's streaming list kept the ended program: $(reports_of streamerTools)"

kill -0 "$program_pid" || fail "the program died"
echo "PASS: game shown, cleared ${cleared_after} s after its end, streaming program listed and dropped;" \
  "screenshot in $artefacts/game-detection.png"
