#!/usr/bin/env bash
# A screen share on the headless Wayland desktop of the end-to-end test:
# the time from the portal's Start answer (the program's log) to the first
# picture in the page (the page's clock), median and largest of the runs.
# Usage: bench/wayland_first_frame.sh [runs] (default 5); needs a built tree in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
build=${TESSARON_BUILD_DIR:-build}
program=$build/shell/tessaron-local
shim=$build/tests/e2e/libtessaron_test_screencopy_shim.so
[ -x "$program" ] && [ -f "$shim" ] || { echo "build tessaron-local and the test shim first" >&2; exit 1; }
delays=()
for i in $(seq "$runs"); do
  line=$(bash tests/e2e/share_wayland_test.sh "$PWD/$program" "$PWD" "$PWD/$build/e2e" "$PWD/$shim" 2>/dev/null |
    sed -n 's/^first picture in the page \(-\{0,1\}[0-9]*\) ms after Start answered$/\1/p')
  [ -n "$line" ] || { echo "run $i: no figure (the e2e test failed?)" >&2; exit 1; }
  delays+=("$line")
done
printf '%s\n' "${delays[@]}" | sort -n | awk '{a[NR] = $1} END {
  printf "first picture after Start: median %d ms, largest %d ms over %d runs\n", a[int((NR + 1) / 2)], a[NR], NR }'
