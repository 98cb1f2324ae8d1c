#!/usr/bin/env bash
# The fixed browser switch reaches the page's renderer whether or not the
# user sets QTWEBENGINE_CHROMIUM_FLAGS (the engine then reads only that
# variable); a run without the variable uses the engine's defaults. Only
# the UI thread is named "main".
# Usage: engine_switch_test.sh <tessaron-local> <source dir> <artefact dir>
set -euo pipefail
source "$2/tests/e2e/lib.sh"
e2e_begin engine-switch "$0" "$@"

start_display
start_standin

ours="msWebOOUI msPdfOOUI msSmartScreenProtection LocalNetworkAccessChecks BlockInsecurePrivateNetworkRequests PrivateNetworkAccessSendPreflights"
# The --disable-features list of a renderer process that descends from $pid,
# one feature a line; nothing while there is none.
renderer_features() {
  python3 - "$pid" <<'PY'
import os, sys
root = int(sys.argv[1])
def parent(p):
    try:
        return int(open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return 0
for entry in os.listdir("/proc"):
    if not entry.isdigit():
        continue
    try:
        # The engine rewrites its argv in place: blanks, not NULs, part it.
        args = open(f"/proc/{entry}/cmdline", "rb").read().decode(errors="replace").replace("\0", " ").split()
    except OSError:
        continue
    if "--type=renderer" not in args:
        continue
    p = int(entry)
    while p > 1 and p != root:
        p = parent(p)
    if p != root:
        continue
    for a in args:
        if a.startswith("--disable-features="):
            print("\n".join(a.split("=", 1)[1].split(",")))
    sys.exit(0)
PY
}
has_renderer() { [ -n "$(renderer_features)" ]; }
# The ids of the program's threads named "main".
threads_named_main() {
  local task
  for task in /proc/"$pid"/task/*; do
    [ "$(cat "$task/comm" 2>/dev/null)" != main ] || basename "$task"
  done
}

run=0
check_run() {  # name, then the features besides ours that must be there
  run=$((run + 1))
  local name=$1; shift
  local dir="$work/$run-$name"
  mkdir -p "$dir/config" "$dir/cache"
  TESSARON_CONFIG_DIR="$dir/config" TESSARON_CACHE_DIR="$dir/cache" TESSARON_ALLOW_MULTIPLE=1 \
    TESSARON_INSTANCE_PORT=$(free_port) "$program" >"$dir/program.log" 2>&1 &
  pid=$!
  pids+=($pid)
  wait_until 60 reports_at_least "$run" loaded || fail "$name: the app page never reported"
  wait_until 20 has_renderer || fail "$name: no renderer with a feature list"
  local features feature
  features=$(renderer_features)
  for feature in $ours "$@"; do
    grep -qx "$feature" <<<"$features" || fail "$name: the renderer lacks $feature: $(tr '\n' , <<<"$features")"
  done
  # Only the UI thread is "main": the engine's and the toolkit's threads
  # don't inherit its name.
  [ "$(threads_named_main)" = "$pid" ] || fail "$name: threads named main: $(threads_named_main | wc -l)"
  kill -TERM "$pid"
  wait_until 20 process_gone "$pid" || fail "$name: did not end"
}

QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu --disable-features=UserChosenFeature" check_run with-user-flags UserChosenFeature
# Software rendering is the engine's own choice here.
(unset QTWEBENGINE_CHROMIUM_FLAGS; check_run without-the-variable)
echo "PASS: the fixed switch reaches the renderer with and without QTWEBENGINE_CHROMIUM_FLAGS"
