#!/usr/bin/env bash
# A start that can't get its window or its web view says why: exit status
# 70, one line on stderr, and a crash report with the reason, in debug mode
# too (which writes no file).
# Usage: startup_failure_test.sh <tessaron-local> <source dir> <artefact dir>
set -euo pipefail
source "$2/tests/e2e/lib.sh"
e2e_begin startup-failure "$0" "$@"

start_display
# Uploads are refused, so the report files stay for us to read.
start_standin --app-errors-status 503

run=0
# run_failing <name> <expected reason> <env assignments...>
run_failing() {
  run=$((run + 1))
  local name=$1 reason=$2
  shift 2
  dir="$work/$run-$name"
  mkdir -p "$dir/config" "$dir/cache"
  local status=0
  env TESSARON_CONFIG_DIR="$dir/config" TESSARON_CACHE_DIR="$dir/cache" TESSARON_ALLOW_MULTIPLE=1 \
    TESSARON_INSTANCE_PORT="$(free_port)" "$@" timeout 60 "$program" >"$dir/stdout" 2>"$dir/stderr" || status=$?
  [ "$status" -eq 70 ] || fail "$name: exit status $status, not 70 ($(tail -3 "$dir/stderr"))"
  grep -qF -- "$reason" "$dir/stderr" || fail "$name: stderr does not say why: $(cat "$dir/stderr")"
  [ "$(grep -c . "$dir/stderr")" -eq 1 ] || fail "$name: stderr is not one line: $(cat "$dir/stderr")"
  if [[ " $* " != *" TESSARON_DEBUG=1 "* ]]; then
    python3 -c '
import glob, json, os, sys
messages = [json.load(open(p))["message"] for p in glob.glob(os.path.join(sys.argv[1], "*.json"))]
sys.exit(0 if any(m.startswith("Native app panicked: " + sys.argv[2]) for m in messages) else "reports: %r" % messages)' \
      "$dir/cache/error-reports" "$reason" || fail "$name: no crash report with the reason"
  fi
}

run_failing no-display "the window: no display is set (DISPLAY is empty)" DISPLAY=
run_failing no-display-debug "the window: no display is set (DISPLAY is empty)" DISPLAY= TESSARON_DEBUG=1
run_failing display-gone "the window: couldn't connect to the display :4095" DISPLAY=:4095
run_failing no-engine-process "the web view: The following paths were searched for Qt WebEngine Process:" \
  QTWEBENGINEPROCESS_PATH="$work/missing/QtWebEngineProcess"

echo "PASS: no display, an unreachable display and a missing engine process end with status 70 and say why"
