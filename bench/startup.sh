#!/usr/bin/env bash
# Start-up and memory of tessaron-local against a bare web engine on the
# same page (bench/startup.py has the method), under a private Xvfb in a
# network namespace of its own, so that the page's server can take the
# program's compiled loopback origin.
# Usage: bench/startup.sh [runs] [bench/startup.py options] (default 15
# runs); needs a built tree in build/ (TESSARON_BUILD_DIR names another).
# To set an older build beside it: --also before=/path/to/tessaron-local.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${TESSARON_BUILD_DIR:-build}")
program=$build/shell/tessaron-local
bare=$build/bench/bare_engine
[ -x "$program" ] && [ -x "$bare" ] || { echo "build tessaron-local and bare_engine first" >&2; exit 1; }
if [ -z "${TESSARON_E2E_NETNS:-}" ]; then
  export TESSARON_E2E_NETNS=1
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(--map-root-user)
  # bash stays the namespace's first process and reaps its orphans quietly.
  exec unshare "${as_root[@]}" --net --pid --fork --kill-child --mount-proc -- \
    bash -c 'ip link set lo up || exit; "$@"; exit $?' bench bash "$0" "$@"
fi
if [ -z "${TESSARON_E2E_INNER:-}" ]; then
  export TESSARON_E2E_INNER=1
  exec dbus-run-session -- bash "$0" "$@"
fi
runs=${1:-15}
shift || true
source_dir=$PWD
artefacts=$build/e2e
work=$(mktemp -d)
source tests/e2e/lib.sh
origin=$(build_origin loopback)
export XDG_RUNTIME_DIR="$work/run"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
export QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu"
[ "$(id -u)" -ne 0 ] || export QTWEBENGINE_DISABLE_SANDBOX=1
start_display
echo "logs in $work"
python3 bench/startup.py --program "$program" --bare "$bare" --origin "$origin" --work "$work" --runs "$runs" "$@"
