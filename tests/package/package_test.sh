#!/usr/bin/env bash
# The Debian package as a new user meets it. scripts/package makes it from a
# Release build, named and versioned after the program, and lintian finds
# no error or warning in it. A fresh Debian 12 root, made from the package source that
# apt uses here, takes it with `apt-get install ./tessaron_<version>_amd64.deb`
# and nothing else. There the program prints its version and origin, its
# desktop entry validates and takes tessaron: links, and a tessaron: link
# starts it through the entry on an X display, where it shows the offline
# page for the shipped origin (a network namespace keeps it off the
# network) and ends on SIGTERM with status 0.
# `apt-get remove` then takes every file of the package and leaves the
# user's own.
# The test's own tools (the X server, window manager, screenshots, session
# bus, desktop-file-validate, lintian) run outside the root, so the root
# holds only what the package brought: the program reaches the display
# through the namespace's abstract socket and the bus through a socket
# placed in the root. The root is made anew and thrown away by each run;
# only the packages already in apt's cache here are lent to it.
# Usage: package_test.sh <source dir> <scratch dir>
set -euo pipefail
if [ "${1:-}" = --run-program ]; then source_dir=$2; else source_dir=$1 scratch=$2; fi
source "$source_dir/tests/e2e/lib.sh"

# Runs a command in the root as a fresh login would, with /dev, /proc and
# /sys mounted in a mount namespace of its own, which takes them away again.
in_root() {
  unshare --mount --fork -- bash -c 'root=$1; shift
    mount --rbind /dev "$root/dev" && mount -t proc proc "$root/proc" && mount --rbind /sys "$root/sys" &&
      exec chroot "$root" env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"' in_root "$root" "$@"
}

# The program's run, in the network, process and mount namespaces that the
# test made (below): display and bus outside, program inside the root.
if [ "${1:-}" = --run-program ]; then
  root=$3 work=$4 origin=$5
  export QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu"
  ip link set lo up
  mount --rbind /dev "$root/dev"
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys"
  start_display
  dbus-daemon --session --nofork --address="unix:path=$root/tmp/session-bus" >"$work/bus.log" 2>&1 &
  pids+=($!)
  wait_until 10 test -S "$root/tmp/session-bus" || fail "the session bus did not start: $(cat "$work/bus.log")"
  mkdir -p -m 0700 "$root/run/user/0"
  # Started as a browser hands on a link: xdg-open finds the entry and runs
  # its Exec, and ends with the program, failing when the program fails.
  chroot "$root" env -i HOME=/root PATH=/usr/bin:/bin LANG=C.UTF-8 DISPLAY="$DISPLAY" \
    DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/session-bus XDG_RUNTIME_DIR=/run/user/0 \
    QTWEBENGINE_CHROMIUM_FLAGS="$QTWEBENGINE_CHROMIUM_FLAGS" QTWEBENGINE_DISABLE_SANDBOX=1 \
    xdg-open tessaron://app >"$work/program.log" 2>&1 &
  opener=$!
  pids+=($opener)
  # The namespace's own processes only.
  program_started() { pid=$(pgrep -x tessaron | head -1) && [ -n "$pid" ]; }
  wait_until 30 program_started || fail "xdg-open tessaron://app started no program: $(cat "$work/program.log")"
  pids+=($pid)
  [ "$(readlink "/proc/$pid/exe")" = "$root/usr/bin/tessaron" ] ||
    fail "xdg-open started $(readlink "/proc/$pid/exe"), not the package's program"
  log="$root/root/.cache/Tessaron/native-cache/tessaron.log"
  log_has() { grep -qF -- "$1" "$log" 2>/dev/null; }
  wait_until 90 log_has "tessaron_native: window open, loading $origin/app" ||
    fail "the installed program did not open its window on $origin: $(cat "$work/program.log" "$log" 2>&1 | tail -20)"
  wait_until 60 windows_at_least 1 '^Tessaron$' || fail "no window titled Tessaron was mapped"
  win=$(xdotool search --onlyvisible --name '^Tessaron$' | head -1)
  retry_box() { import -window "$win" "$work/offline.png" 2>/dev/null && [ -n "$(colour_box "$work/offline.png" '#5865f2')" ]; }
  wait_until 60 retry_box || fail "the offline page's retry button never showed"
  kill -TERM "$pid"
  wait_until 20 process_gone "$pid" || fail "the installed program did not end on SIGTERM"
  wait_until 10 process_gone "$opener" || fail "xdg-open did not end with the program"
  status=0
  wait "$opener" || status=$?
  [ "$status" -eq 0 ] || fail "the installed program failed on SIGTERM (xdg-open's status $status): $(tail -5 "$work/program.log")"
  [ ! -e "$root/root/.cache/Tessaron/native-cache/error-reports/running" ] ||
    fail "the installed program left its running marker behind"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: making a Debian root and entering it takes root" >&2
  exit 77
fi
# A mount namespace of the run's own: the root lives in a memory file
# system mounted there, so it goes with the run however the run ends.
if [ -z "${TESSARON_PACKAGE_NS:-}" ]; then
  export TESSARON_PACKAGE_NS=1
  exec unshare --mount --fork -- bash "$0" "$@"
fi
mkdir -p "$scratch"
work=$(mktemp -d "$scratch/run.XXXXXX")
root="$work/root"
mkdir "$root"
mount -t tmpfs -o mode=0755,size=6g package-root "$root"
# The packages already in apt's cache here are lent to the root, beneath a
# layer that takes what it downloads (apt checks each against the index as
# it would a download).
mkdir -p "$root/var/cache/apt/archives" "$work/cache-layer"
mount -t tmpfs cache-layer "$work/cache-layer"
mkdir "$work/cache-layer/upper" "$work/cache-layer/work"
mount -t overlay -o "lowerdir=/var/cache/apt/archives,upperdir=$work/cache-layer/upper,workdir=$work/cache-layer/work" \
  apt-cache "$root/var/cache/apt/archives"
started=$SECONDS
step_start=$SECONDS
step_done() {
  echo "package test: $1 took $((SECONDS - step_start)) s"
  step_start=$SECONDS
}

# The package, made as the README says, in a build folder of the test's.
deb=$(TESSARON_PACKAGE_BUILD_DIR="$scratch/build" TESSARON_PACKAGE_JOBS=8 \
  bash "$source_dir/scripts/package" "$work" 2>"$work/package.log") ||
  fail "scripts/package failed: $(tail -20 "$work/package.log")"
cache="$scratch/build/CMakeCache.txt"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$cache")
origin=$(sed -n 's/^TESSARON_ORIGIN:[A-Z]*=//p' "$cache")
[ "$deb" = "$work/tessaron_${version}_amd64.deb" ] || fail "the package is $deb, not tessaron_${version}_amd64.deb"
[ "$(dpkg-deb -f "$deb" Package Version Architecture | tr '\n' ' ')" = "Package: tessaron Version: $version Architecture: amd64 " ] ||
  fail "the package's control fields: $(dpkg-deb -f "$deb")"
# What the install step puts under /usr, no file more or less.
DESTDIR="$work/staged" cmake --install "$scratch/build" --prefix /usr >"$work/staged.log" 2>&1 ||
  fail "the install step failed: $(tail -5 "$work/staged.log")"
package_files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print substr($6, 2) }' | sort)
staged_files=$(cd "$work/staged" && find . ! -type d | cut -c2- | sort)
[ "$package_files" = "$staged_files" ] ||
  fail "the package holds other files than the install step: $(diff <(echo "$staged_files") <(echo "$package_files"))"
step_done "making the package"
lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 || fail "lintian finds faults: $(cat "$work/lintian.log")"
step_done "lintian"

# A fresh Debian 12 root from apt's Debian sources here.
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && grep -Eq '^[^#]*https?://[^[:space:]]+/debian(-security)?/?([[:space:]]|$)' "$f" && sources+=("$f")
done
[ ${#sources[@]} -gt 0 ] || fail "apt here has no Debian package source in /etc/apt/sources.list*"
# The root is not empty: it holds the lent cache already.
mmdebstrap --variant=apt --mode=root --skip=cleanup/apt,check/empty --quiet \
  bookworm "$root" "${sources[@]}" >"$work/mmdebstrap.log" 2>&1 ||
  fail "mmdebstrap failed: $(tail -20 "$work/mmdebstrap.log")"
cp /etc/resolv.conf "$root/etc/resolv.conf"
step_done "making the root"

# The install, as a user would type it; apt pulls in the dependencies.
cp "$deb" "$root/root/"
in_root DEBIAN_FRONTEND=noninteractive bash -c "cd /root && apt-get install -y ./$(basename "$deb")" \
  >"$work/install.log" 2>&1 || fail "apt-get install failed: $(tail -20 "$work/install.log")"
step_done "installing the package"
in_root dpkg -L tessaron >"$work/files" || fail "dpkg knows no files of tessaron"
answer=$(in_root tessaron --version) || fail "the installed program does not run: $answer"
[ "$answer" = "Tessaron $version ($origin)" ] || fail "tessaron --version prints '$answer'"
entry="$root/usr/share/applications/tessaron.desktop"
desktop-file-validate "$entry" || fail "the installed entry does not validate: $(cat "$entry")"
grep -qx 'Exec=/usr/bin/tessaron %u' "$entry" || fail "the installed entry's Exec: $(grep Exec "$entry")"
handler=$(in_root xdg-mime query default x-scheme-handler/tessaron)
[ "$handler" = tessaron.desktop ] || fail "xdg-mime names '$handler' as the handler of tessaron: links"
# Debian's trigger drew the icon theme's cache again, with the icon in it.
icon_cache="$root/usr/share/icons/hicolor/icon-theme.cache"
grep -qa tessaron "$icon_cache" || fail "the icon cache does not hold the icon"

unshare --net --pid --fork --kill-child --mount --mount-proc -- \
  bash "$0" --run-program "$source_dir" "$root" "$work" "$origin" ||
  fail "the installed program's run failed"
cp "$work/offline.png" "$scratch/installed-offline.png"
step_done "running the installed program"

in_root DEBIAN_FRONTEND=noninteractive apt-get remove -y tessaron >"$work/remove.log" 2>&1 ||
  fail "apt-get remove failed: $(tail -20 "$work/remove.log")"
# A folder of the package may stay only while it holds others' files or
# another package has it too (hicolor's size folders).
empty_folders=()
while IFS= read -r path; do
  if [ -d "$root$path" ] && [ ! -L "$root$path" ]; then
    [ -n "$(ls -A "$root$path")" ] || empty_folders+=("$path")
  elif [ -e "$root$path" ] || [ -L "$root$path" ]; then
    fail "the removal left $path"
  fi
done <"$work/files"
for path in "${empty_folders[@]}"; do
  in_root dpkg-query -S "$path" >/dev/null 2>&1 || fail "the removal left the empty folder $path"
done
handler=$(in_root xdg-mime query default x-scheme-handler/tessaron)
[ -z "$handler" ] || fail "after the removal xdg-mime still names '$handler' for tessaron: links"
! grep -qa tessaron "$icon_cache" || fail "after the removal the icon cache still holds the icon"
[ -s "$root/root/.cache/Tessaron/native-cache/tessaron.log" ] && [ -d "$root/root/.config/Tessaron" ] ||
  fail "the removal took the user's own files"
step_done "removing the package"
echo "PASS: the package installs on a fresh Debian 12 root, runs there and removes cleanly ($((SECONDS - started)) s)"
