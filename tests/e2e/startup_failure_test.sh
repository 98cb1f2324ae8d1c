#!/usr/bin/env bash
# A start that can't get its window or its web view says why: exit status
# 70, one line on stderr, and a crash report with the reason, in debug mode
# too (which writes no file). So does one whose data folders aren't the
# user's own, without a report, since reports are kept in them.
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

# run_refused <name> <folder, relative to the run's> <why> <command that spoils it...>
# A data folder that isn't the user's own is never used: status 70 and one
# line that names it, and nothing is read or written in either folder.
run_refused() {
  run=$((run + 1))
  local name=$1 folder=$2 why=$3
  shift 3
  dir="$work/$run-$name"
  mkdir -p "$dir/config" "$dir/cache"
  chmod 700 "$dir/config" "$dir/cache"
  printf '{"zoom": 2}' >"$dir/config/settings.json"
  (cd "$dir" && "$@")
  local before
  before=$(cd "$dir" && find config cache | sort)
  local status=0
  env TESSARON_CONFIG_DIR="$dir/config" TESSARON_CACHE_DIR="$dir/cache" TESSARON_ALLOW_MULTIPLE=1 \
    TESSARON_INSTANCE_PORT="$(free_port)" timeout 60 "$program" >"$dir/stdout" 2>"$dir/stderr" || status=$?
  [ "$status" -eq 70 ] || fail "$name: exit status $status, not 70 ($(tail -3 "$dir/stderr"))"
  local reason="Tessaron won't use the folder $dir/$folder: $why"
  grep -qxF -- "$reason" "$dir/stderr" || fail "$name: stderr does not say why: $(cat "$dir/stderr")"
  [ "$(grep -c . "$dir/stderr")" -eq 1 ] || fail "$name: stderr is not one line: $(cat "$dir/stderr")"
  [ "$(cd "$dir" && find config cache | sort)" = "$before" ] ||
    fail "$name: the run made files in its folders: $(cd "$dir" && find config cache)"
}

run_refused open-config config "other users can write to it" chmod 0777 config
run_refused others-cache cache "it belongs to another user (uid 54321)" chown 54321:54321 cache
run_refused open-webview config/webview "other users can write to it" install -d -m 0777 config/webview

echo "PASS: no display, an unreachable display, a missing engine process and another user's data folder end with status 70 and say why"
